#include "live/OptionTable.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace quilmlive {

OptionTable::OptionTable(std::vector<OptionSpec> options, Rules rules)
    : m_options(std::move(options)), m_rules(std::move(rules)) {}

const OptionSpec* OptionTable::find(const std::string& name) const {
  for (const OptionSpec& o : m_options) {
    if (o.name == name && o.apply) return &o;
  }
  return nullptr;
}

ParsedArgs OptionTable::parse(int argc, const char* const* argv) const {
  ParsedArgs out;
  // ORB options first, wherever they stand: what is left is ours.
  std::vector<std::string> ours;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-ORB", 0) == 0) {
      out.orb.push_back(arg);
      if (i + 1 < argc) out.orb.push_back(argv[++i]);
    } else {
      ours.push_back(arg);
    }
  }
  auto fail = [&out](const std::string& error) {
    out.action = ParsedArgs::USAGE_ERROR;
    out.error = error;
    return out;
  };
  for (size_t i = 0; i < ours.size(); ++i) {
    const std::string& arg = ours[i];
    if (arg == "--help" || arg == "-h") {
      out.action = ParsedArgs::HELP;
      return out;
    }
    if (arg == "--version") {
      out.action = ParsedArgs::VERSION;
      return out;
    }
    const OptionSpec* option = find(arg);
    if (option == nullptr) {
      const bool operand = m_rules.operand && (arg.empty() || arg[0] != '-' || arg == "-");
      const std::string error = operand ? m_rules.operand(arg) : m_rules.unknown + arg;
      if (!error.empty()) return fail(error);
      continue;
    }
    std::string value;
    if (!option->value.empty()) {
      if (i + 1 >= ours.size()) return fail(arg + " needs a value");
      value = ours[++i];
      if (value.empty() && m_rules.emptyIsMissing) return fail(arg + " needs a value");
    }
    const std::string error = option->apply(value);
    if (!error.empty()) return fail(error);
  }
  return out;
}

std::string OptionTable::help(size_t column) const {
  std::string out;
  for (const OptionSpec& o : m_options) {
    if (o.help.empty()) continue;
    std::string row =
        "  " + (o.label.empty() ? o.name + (o.value.empty() ? "" : " " + o.value) : o.label);
    row.resize(std::max(column, row.size() + 1), ' ');
    for (char c : o.help) {
      row += c;
      if (c == '\n') row += std::string(column, ' ');
    }
    out += row + "\n";
  }
  return out;
}

int answerParse(const ParsedArgs& parsed, const std::string& version, const std::string& usage,
                std::ostream& out, Log& log) {
  switch (parsed.action) {
    case ParsedArgs::HELP:
      out << usage;
      return 0;
    case ParsedArgs::VERSION:
      out << log.program() << " " << version << "\n";
      return 0;
    case ParsedArgs::USAGE_ERROR:
      log.error(parsed.error);
      log.text(usage);
      return 2;
    case ParsedArgs::RUN:
      break;
  }
  return -1;
}

ApplyValue secondsInto(const std::string& option, double& field) {
  return [option, &field](const std::string& value) -> std::string {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0' || !(seconds >= 0) || seconds > 86400.0 * 365) {
      return option + " needs a number of seconds, not " + value;
    }
    field = seconds;
    return "";
  };
}

}  // namespace quilmlive
