/*
 * Parses a program's command line against a table of OptionSpec entries, each carrying an apply
 * callback that stores its value and returns an error text or "". Arguments starting with -ORB are
 * set aside with their values first; --help, --version and --config are handled before the table
 * is consulted. parseWithConfig adds a settings file: one table finds the file and the options
 * given, a check table validates and detects repeated keys, and the target table takes each
 * setting not given on the command line before the command line itself is parsed into it. The
 * remaining functions build common options, lay out the help text and turn a parse into an exit
 * status.
 */
#include "live/OptionTable.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "live/ConfigFile.h"

namespace rtstat::live {

namespace {

const char kConfig[] = "--config";

// "naming" for "--naming".
std::string keyOf(const std::string& name) { return name.substr(name.find_first_not_of('-')); }

}  // namespace

OptionTable::OptionTable(std::vector<OptionSpec> options, Rules rules)
    : m_options(std::move(options)), m_rules(std::move(rules)) {}

// Entries without apply (help-only rows such as configOptionHelp's) are never found, so the first
// entry with that name and a callback wins.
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
    // Any -ORB argument takes the following one as its value whatever it is, e.g. "-ORBtraceLevel
    // 25".
    if (arg.rfind("-ORB", 0) == 0) {
      out.orb.push_back(arg);
      if (i + 1 < argc) out.orb.push_back(argv[++i]);
    } else {
      ours.push_back(arg);
    }
  }
  // Returns a copy of out marked as a usage error, so each caller can return it directly.
  auto fail = [&out](const std::string& error) {
    out.action = ParsedArgs::USAGE_ERROR;
    out.error = error;
    return out;
  };
  for (size_t i = 0; i < ours.size(); ++i) {
    const std::string& arg = ours[i];
    // Returns at once: later arguments are not looked at, though an error in an earlier one
    // already ended the parse.
    if (arg == "--help" || arg == "-h") {
      out.action = ParsedArgs::HELP;
      return out;
    }
    if (arg == "--version") {
      out.action = ParsedArgs::VERSION;
      return out;
    }
    if (arg == kConfig) {
      // The file name must be a non-empty next argument, and a second --config is refused.
      if (i + 1 >= ours.size() || ours[i + 1].empty()) return fail(arg + " needs a file");
      if (!out.config.empty()) return fail("only one --config may be given");
      out.config = ours[++i];
      continue;
    }
    const OptionSpec* option = find(arg);
    if (option == nullptr) {
      // An operand is an empty argument, "-" alone, or one not starting with '-'; without an
      // operand rule every unmatched argument gets the unknown message.
      const bool operand = m_rules.operand && (arg.empty() || arg[0] != '-' || arg == "-");
      const std::string error = operand ? m_rules.operand(arg) : m_rules.unknown + arg;
      if (!error.empty()) return fail(error);
      // Recording the operand's key makes parseWithConfig skip that key in the file.
      if (operand && !m_rules.operandKey.empty()) out.given.insert(m_rules.operandKey);
      continue;
    }
    // Recorded as the name without its dashes, e.g. "naming" for "--naming", the form the file's
    // keys take.
    out.given.insert(keyOf(option->name));
    std::string value;
    // An option with a value label takes the next argument whatever it looks like, even "--port".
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

// Applies one file setting "key = value" through the same callbacks the command line uses.
std::string OptionTable::applySetting(const std::string& key, const std::string& value) const {
  if (!m_rules.operandKey.empty() && key == m_rules.operandKey) {
    if (value.empty()) return key + " needs a value";
    return m_rules.operand(value);
  }
  // A key written with dashes, such as "--port", is refused as unknown.
  const OptionSpec* option = key.empty() || key[0] == '-' ? nullptr : find("--" + key);
  if (option == nullptr) return "unknown key \"" + key + "\"";
  // Flags take true or false: "false" applies nothing, "true" applies with an empty value as on
  // the command line.
  if (option->value.empty()) {
    if (value == "false") return "";
    if (value != "true") return key + " is a flag: true or false, got \"" + value + "\"";
    return option->apply("");
  }
  if (value.empty() && m_rules.emptyIsMissing) return key + " needs a value";
  return option->apply(value);
}

// scan finds --config and the options given, check validates every setting, target receives the
// settings; the command line is parsed into target last, so its values overwrite the file's.
ParsedArgs parseWithConfig(const OptionTable& target, const OptionTable& scan,
                           const OptionTable& check, int argc, const char* const* argv) {
  const ParsedArgs first = scan.parse(argc, argv);
  // Without a file, or for help, version or a usage error, the command line alone decides.
  if (first.action != ParsedArgs::RUN || first.config.empty()) return target.parse(argc, argv);
  std::vector<ConfigEntry> entries;
  std::string error;
  // A file that cannot be read leaves ok false and returns its own error without a line prefix.
  bool ok = readConfigFile(first.config, entries, error);
  std::map<std::string, size_t> seen;  // a key given once, and its line
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    const ConfigEntry& e = entries[i];
    const OptionSpec* option =
        e.key.empty() || e.key[0] == '-' ? nullptr : check.find("--" + e.key);
    const auto [at, fresh] = seen.emplace(e.key, e.line);
    if (!fresh && !(option != nullptr && option->repeatable)) {
      error = e.key + " is given twice, first on line " + std::to_string(at->second);
    } else {
      error = check.applySetting(e.key, e.value);
    }
    // target gets the setting only when check accepted it and the command line did not give the
    // key.
    if (error.empty() && first.given.count(e.key) == 0) error = target.applySetting(e.key, e.value);
    if (!error.empty()) {
      // Becomes "FILE:LINE: MESSAGE"; ok turning false ends the loop at this first error.
      error = first.config + ":" + std::to_string(e.line) + ": " + error;
      ok = false;
    }
  }
  if (!ok) {
    // Copied from first so the ORB arguments, file and given keys still go with the error.
    ParsedArgs failed = first;
    failed.action = ParsedArgs::USAGE_ERROR;
    failed.error = error;
    return failed;
  }
  return target.parse(argc, argv);
}

// The callback holds a reference: format must outlive the table.
OptionSpec logFormatOption(LogFormat& format) {
  return {"--log-format", "FORMAT",
          "standard error's lines: text (time, level, program, message)\nor json (one object a line)",
          [&format](const std::string& value) { return takeLogFormat(value, format); }};
}

OptionSpec logLevelOption(LogLevel& level) {
  return {"--log-level", "LEVEL",
          "the lines of LEVEL and above on stderr: error, warning, info\nor debug [info]",
          [&level](const std::string& value) { return takeLogLevel(value, level); }};
}

// Only for the help text: with no apply, find never returns it and parse handles --config itself.
OptionSpec configOptionHelp() {
  return {kConfig, "FILE",
          "read settings from FILE first: key = value lines, keys the\n"
          "long option names; the command line wins",
          nullptr};
}

// Each file option refuses an empty value whatever emptyIsMissing says; serves changes the help
// wording only.
std::vector<OptionSpec> orbSslOptions(OrbSslFiles& files, bool serves) {
  auto into = [](const std::string& option, std::string& field) -> ApplyValue {
    return [option, &field](const std::string& value) -> std::string {
      if (value.empty()) return option + " needs a file";
      field = value;
      return "";
    };
  };
  return {
      {"--orb-ssl-cert", "FILE",
       serves ? "offer the service over the ORB's SSL transport alone, with\n"
                "this certificate (PEM, then its chain)"
              : "call the servers over the ORB's SSL transport with this\n"
                "certificate (PEM, then its chain)",
       into("--orb-ssl-cert", files.certFile)},
      {"--orb-ssl-key", "FILE", "the certificate's key (PEM, unencrypted, its owner's only)",
       into("--orb-ssl-key", files.keyFile)},
      {"--orb-ssl-ca", "FILE",
       serves ? "the CA whose certificates the callers must show"
              : "the CA whose certificates the servers must show",
       into("--orb-ssl-ca", files.caFile)},
  };
}

// All three or none: cert alone gives "--orb-ssl-cert needs --orb-ssl-key and --orb-ssl-ca", key
// and CA give "--orb-ssl-key needs --orb-ssl-cert".
std::string orbSslTogether(const OrbSslFiles& files) {
  const bool cert = !files.certFile.empty();
  const bool key = !files.keyFile.empty();
  const bool ca = !files.caFile.empty();
  if (cert == key && key == ca) return "";
  const char* given = cert ? "--orb-ssl-cert" : key ? "--orb-ssl-key" : "--orb-ssl-ca";
  std::string missing;
  for (const auto& [has, name] : {std::pair<bool, const char*>{cert, "--orb-ssl-cert"},
                                  {key, "--orb-ssl-key"},
                                  {ca, "--orb-ssl-ca"}}) {
    if (has) continue;
    missing += (missing.empty() ? "" : " and ") + std::string(name);
  }
  return std::string(given) + " needs " + missing;
}

// Options without help text are left out.
std::string OptionTable::help(size_t column) const {
  std::string out;
  for (const OptionSpec& o : m_options) {
    if (o.help.empty()) continue;
    std::string row =
        "  " + (o.label.empty() ? o.name + (o.value.empty() ? "" : " " + o.value) : o.label);
    // A label too long for the column (two blanks at least after it): the
    // help starts on the next line.
    if (row.size() + 2 > column) row += "\n";
    // Pads the row to column, or, after a newline, by column blanks on the next line; with column
    // 30 "  --port N" (10 characters) is padded to 30.
    row.resize(row.back() == '\n' ? row.size() + column : column, ' ');
    for (char c : o.help) {
      row += c;
      // Each further line of the help is indented to the same column.
      if (c == '\n') row += std::string(column, ' ');
    }
    out += row + "\n";
  }
  return out;
}

// The exit status: 0 after help or version, 2 after a usage error, -1 when the program is to run.
int answerParse(const ParsedArgs& parsed, const std::string& version, const std::string& usage,
                std::ostream& out, Log& log) {
  switch (parsed.action) {
    case ParsedArgs::HELP:
      out << usage;
      return 0;
    case ParsedArgs::VERSION:
      out << version;
      return 0;
    case ParsedArgs::USAGE_ERROR:
      // Before the program runs: plain lines, as command-line tools write.
      log.plain(parsed.error);
      log.plain("run " + log.program() + " --help for the options");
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
    // Refuses an empty value, trailing text ("5s"), NaN (which fails seconds >= 0), a negative
    // number and more than 365 days; "1.5" is taken, and on refusal field is left unchanged.
    if (end == value.c_str() || *end != '\0' || !(seconds >= 0) || seconds > 86400.0 * 365) {
      return option + " needs a number of seconds, not " + value;
    }
    field = seconds;
    return "";
  };
}

}  // namespace rtstat::live
