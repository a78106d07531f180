// A program's options as one table: each option's long name, the name of
// its value in the help, its help text, and how a value is checked and
// applied. The command line is parsed from the table and the help lists it;
// a configuration file (live/ConfigFile.h, --config FILE) applies the same
// entries by name.
//
// On the command line:
// - An argument that starts with -ORB goes to the ORB together with the
//   argument after it (its value), wherever it stands.
// - --help or -h, and --version, end the parse with that request.
// - --config FILE names the configuration file (once).
// - An option of the table takes the next argument as its value, unless it
//   is a flag.
// - Any other argument is an operand when the table accepts operands and it
//   is not an option (it does not start with '-', or it is "-"); otherwise
//   it is a usage error.
// Arguments are taken in order: the first error ends the parse.
//
// In the configuration file, a key is an option's long name without its
// dashes ("naming" for --naming), the value as on the command line; a flag
// takes "true" (set) or "false" (unset, as when not given); a repeatable
// option (OptionSpec::repeatable) is given once a line, any other key at
// most once ("KEY is given twice, first on line N"); Rules::operandKey names
// the operand (rtstatd's "feed"). The
// command line wins: every key that it gives is left out of the file's
// settings (all of the file's lines of a repeatable one), but still
// checked. An unknown key or a bad value is "FILE:LINE: message".
//
// Thread safety: a table is fixed after construction; parse() and help()
// only read it. The apply functions do what their caller made them do.
#ifndef RTSTAT_LIVE_OPTIONTABLE_H
#define RTSTAT_LIVE_OPTIONTABLE_H

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "live/Log.h"
#include "live/OrbSsl.h"

namespace rtstat::live {

// Checks a value and applies it: "" when taken, otherwise the usage error.
using ApplyValue = std::function<std::string(const std::string& value)>;

struct OptionSpec {
  std::string name;        // "--naming"
  std::string value;       // the value's name in the help ("URI"); empty for a flag
  std::string help;        // the help text; '\n' goes on at the help column
  ApplyValue apply;        // a flag is applied with ""; null: a row of the help only
  std::string label = {};  // the help row's left side when not "NAME VALUE"
  bool repeatable = false;  // a configuration file may give it on several lines
};

struct ParsedArgs {
  enum Action { RUN, HELP, VERSION, USAGE_ERROR };
  Action action = RUN;
  std::string error;             // the usage error
  std::vector<std::string> orb;  // -ORB options and their values, in order
  std::string config;            // --config FILE
  std::set<std::string> given;   // the keys the command line gave ("naming", the operand's)
};

class OptionTable {
 public:
  struct Rules {
    // A value that is empty is missing ("NAME needs a value"); otherwise
    // the option's apply judges it.
    bool emptyIsMissing = false;
    // The start of the message for an argument that is neither an option
    // nor an operand: "unknown option ".
    std::string unknown = "unknown option ";
    // Takes an operand (a usage error, or ""); null: the program has none.
    ApplyValue operand;
    // The configuration file's key for the operand; empty: none.
    std::string operandKey;
  };

  OptionTable(std::vector<OptionSpec> options, Rules rules);

  ParsedArgs parse(int argc, const char* const* argv) const;

  // Applies one setting of a configuration file: "" when taken, otherwise
  // the error (without the file and line).
  std::string applySetting(const std::string& key, const std::string& value) const;

  // The option of that name that takes settings, or null.
  const OptionSpec* find(const std::string& name) const;
  const std::vector<OptionSpec>& options() const { return m_options; }

  // One row per option with help text: two spaces, the label, the help from
  // column `column` on.
  std::string help(size_t column) const;

 private:
  std::vector<OptionSpec> m_options;
  Rules m_rules;
};

// A value that is a number of seconds (a decimal number from 0 to a year)
// into field; otherwise "OPTION needs a number of seconds, not VALUE".
ApplyValue secondsInto(const std::string& option, double& field);
// The command line over the configuration file it names. target's entries
// set the program's options; scan's and check's set two throwaway copies
// (the command line is read once to find the file and the keys it gives,
// and every setting of the file is checked, also those it gives).
ParsedArgs parseWithConfig(const OptionTable& target, const OptionTable& scan,
                           const OptionTable& check, int argc, const char* const* argv);

// What a program does with a parse that does not run it: --help prints
// usage and --version the text `version` (live/BuildInfo.h's versionText)
// on out (exit status 0); a usage error is written as plain lines
// "PROGRAM: ERROR" and "PROGRAM: run PROGRAM --help for the options", without time or
// level (exit status 2). Returns that status, or -1 when the program runs.
int answerParse(const ParsedArgs& parsed, const std::string& version, const std::string& usage,
                std::ostream& out, Log& log);

// The --log-format row of a program's table.
OptionSpec logFormatOption(LogFormat& format);
// The --log-level row of a program's table.
OptionSpec logLevelOption(LogLevel& level);
// The help row of --config (the table handles the option itself).
OptionSpec configOptionHelp();

// The rows of --orb-ssl-cert, --orb-ssl-key and --orb-ssl-ca (the ORB's SSL
// transport, live/OrbSsl.h), for a server (serves) or a client.
std::vector<OptionSpec> orbSslOptions(OrbSslFiles& files, bool serves);
// "" when the three files are given together, or none of them; otherwise
// the usage error ("--orb-ssl-cert needs --orb-ssl-key and --orb-ssl-ca").
std::string orbSslTogether(const OrbSslFiles& files);

}  // namespace rtstat::live

#endif
