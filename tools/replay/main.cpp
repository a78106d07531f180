// rtstat-replay: the reference host of the rtstat library. Plays a scenario
// (JSON Lines) through the library and prints what it produces.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "scenario/Replay.h"
#include "scenario/Scenario.h"

#ifndef RTSTAT_VERSION
// The --version text when the build does not define RTSTAT_VERSION.
#define RTSTAT_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: rtstat-replay [--trace LEVEL] [--echo] [--live] [--root DIR] [SCENARIO | -]\n"
    "\n"
    "Plays a scenario of JSON lines through the rtstat library and prints, as JSON\n"
    "Lines, everything the library produces. Reads standard input without SCENARIO\n"
    "or with -.\n"
    "\n"
    "  --trace LEVEL  also print the library's trace lines of LEVEL (2 to 5) and above\n"
    "  --echo         print {\"out\":\"op\",\"line\":N,\"op\":NAME} before each op's output\n"
    "  --live         real clock and the real 3-second publishing pause\n"
    "  --root DIR     installation root for the dump files (sets QUILM_ROOT)\n"
    "  --help         this text\n"
    "  --version      the program's version\n";

// The op names, wrapped, and where the language is described.
std::string helpText() {
  std::string text = std::string(kUsage) + "\nOps: ";
  // Column 5 is the width of "Ops: " and of the continuation indent, so wrapped names line up
  // under the first one.
  size_t column = 5;
  const std::string names = rtstat::scenario::opNames();
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find(", ", start);
    // Each word keeps its trailing ", ", so a separator never starts a line; the last name runs to
    // the end of the list.
    end = end == std::string::npos ? names.size() : end + 2;
    std::string word = names.substr(start, end - start);
    // A word that would pass column 80 starts a new line, and the spaces left before it are
    // trimmed: at column 76, a 7-byte word wraps.
    if (column + word.size() > 80) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      text += "\n     ";
      column = 5;
    }
    text += word;
    column += word.size();
    start = end;
  }
  text +=
      "\n\nEvery op, its keys and defaults, the output lines and the result codes are\n"
      "described in docs/scenario-format.md (installed as\n"
      "share/doc/rtstat/scenario-format.md).\n";
  return text;
}

int usageError(const std::string& message) {
  std::cerr << "rtstat-replay: " << message << "\n" << kUsage;
  // Exit status 2 is used for every bad command line, as for unreadable input and rejected lines.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  rtstat::scenario::Options options;
  std::string path = "-";
  bool havePath = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --help and --version answer at once, ignoring whatever arguments follow them.
    if (arg == "--help" || arg == "-h") {
      std::cout << helpText();
      return 0;
    } else if (arg == "--version") {
      std::cout << "rtstat-replay " << RTSTAT_VERSION << "\n";
      return 0;
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--live") {
      options.realClock = true;
    } else if (arg == "--trace" || arg == "--root") {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      const std::string error =
          rtstat::scenario::takeHostOption(arg, argv[++i], options.root, options.traceLevel);
      // takeHostOption returns an empty string when it takes the value, otherwise the message to
      // show.
      if (!error.empty()) return usageError(error);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else if (havePath) {
      return usageError("only one SCENARIO may be given");
    } else {
      path = arg;
      havePath = true;
    }
  }

  std::ifstream file;
  std::istream* in = &std::cin;
  std::string name = "<stdin>";
  if (path != "-") {
    struct stat st;
    // A directory is refused here by name rather than left to fail later as a read.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::cerr << "rtstat-replay: " << path << " is a directory, not a scenario file\n";
      return 2;
    }
    file.open(path);
    if (!file) {
      std::cerr << "rtstat-replay: cannot open " << path << ": " << std::strerror(errno) << "\n";
      return 2;
    }
    in = &file;
    name = path;
  }

  int status = 0;
  {
    rtstat::scenario::Replay host(options, std::cout);
    std::string text;
    long line = 0;
    for (;;) {
      const rtstat::scenario::LineRead read = rtstat::scenario::readLine(*in, text);
      if (read == rtstat::scenario::LineRead::END) break;
      // Every line read is counted, skipped and too-long lines included, so the reported line
      // matches the file.
      ++line;
      try {
        if (read == rtstat::scenario::LineRead::TOO_LONG)
          throw rtstat::scenario::ScenarioError(rtstat::scenario::lineTooLong());
        // Editors may start a UTF-8 file with a byte-order mark.
        const size_t start = rtstat::scenario::checkLineBytes(text, line);
        // checkLineBytes returns how many leading bytes to drop, which is nonzero when a
        // byte-order mark is present.
        if (start > 0) text.erase(0, start);
        if (rtstat::scenario::isSkipped(text)) continue;
        host.run(rtstat::scenario::parseLine(text), line);
      } catch (const rtstat::scenario::ScenarioError& e) {
        // Flushing first puts the output of the ops already run before the message when both
        // streams share a terminal.
        std::cout.flush();
        std::cerr << name << ":" << line << ": " << e.what() << "\n";
        status = 2;
        // The first rejected line ends the play; the ops before it have already run.
        break;
      }
    }
    // A stream error, unlike end of input, is reported, but only when no line was rejected.
    if (status == 0 && in->bad()) {
      std::cout.flush();
      std::cerr << "rtstat-replay: cannot read " << name << ": " << std::strerror(errno) << "\n";
      status = 2;
    }
  }
  return status;
}
