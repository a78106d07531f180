/*
 * Builds rtstat-watch's option table and uses it both to parse the command line and to write the
 * help text. Each row's apply function writes one field of a WatchOptions and returns an error
 * text, or an empty string when the value is accepted. watchUsage renders the table between the
 * fixed head and tail. parseWatchOptions passes three tables to live::parseWithConfig: one over
 * the caller's options and two over scratch objects. It then copies out the ORB arguments and,
 * only when the action is RUN, checks the options against each other and adds the default server.
 */
#include "watch/WatchOptions.h"

#include <cstdlib>
#include <utility>

#include "live/HttpHelp.h"
#include "live/OrbHelp.h"
#include "watch/PanelLayout.h"

namespace rtstat::watch {

using live::OptionSpec;
using live::OptionTable;

namespace {

const char kHead[] =
    "usage: rtstat-watch [--config FILE] [--naming URI] [--server NAME]... [--channel NAME]\n"
    "                    [--json] [--http ADDR:PORT [--web-config FILE [--web-open-healthz]]]\n"
    "                    [--level-names NAMES]\n"
    "                    [--once] [--until-quiet SECONDS] [--verify-every SECONDS]\n"
    "                    [--orb-ssl-cert FILE --orb-ssl-key FILE --orb-ssl-ca FILE]\n"
    "                    [--log-format FORMAT]\n"
    "       rtstat-watch --recording FILE [--json]\n"
    "\n"
    "Follows the NE status events of rtstatd servers on an event channel and\n"
    "shows every node's alarm counts: a terminal panel, or JSON Lines; with\n"
    "--http also a web view for browsers, scripts and Prometheus.\n"
    "\n";

const char kTail[] =
    "\n"
    "Options starting with -ORB go to the ORB.\n"
    "With --orb-ssl-cert the servers are called over the ORB's SSL transport when\n"
    "their references offer it (rtstatd --orb-ssl-cert); the naming and event\n"
    "services are still called in plain TCP.\n"
    "Each line on stderr carries the time (UTC), a level (error, warning, info, debug)\n"
    "and the program; under systemd (JOURNAL_STREAM) the journal's priority instead\n"
    "of the time. In the --config file, a flag is true or false, --server is one\n"
    "line each, and '#' starts a comment line.\n"
    "Exit status: 0 done; 1 a recording that cannot be read whole;\n"
    "2 a usage error or a bad --config file, a service or server that cannot be\n"
    "reached, an --http address that cannot be bound, or an --orb-ssl file that\n"
    "cannot be used.\n";

constexpr size_t kHelpColumn = 22;

// Apply function for a switch that takes no value: it ignores its argument, sets field to true and
// reports no error. The field is captured by reference, so its WatchOptions must outlive the
// table.
live::ApplyValue flag(bool& field) {
  return [&field](const std::string&) {
    field = true;
    return std::string();
  };
}

// Every lambda captures o by reference, which is why the options must outlive the table built from
// these rows. An empty returned string accepts the value; any other text is the error shown to the
// user.
std::vector<OptionSpec> specs(WatchOptions& o) {
  std::vector<OptionSpec> rows = {
      {"--naming", "URI", "the naming service [corbaloc::127.0.0.1:2809/NameService]",
       [&o](const std::string& v) {
         o.naming = v;
         return std::string();
       }},
      {"--server", "NAME",
       "a server whose service repairs the view (repeatable);\n"
       "RtStat when neither --server nor --channel is given",
       [&o](const std::string& v) -> std::string {
         // A rejected name leaves servers unchanged; accepted names are appended, so repeating
         // --server builds the list in command-line order.
         if (!live::validName(v)) return "--server " + v + ": a name has no dot and no slash";
         o.servers.push_back(v);
         return "";
       },
       {},
       true},
      {"--channel", "NAME", "the event channel to follow [RtStatEvents]",
       [&o](const std::string& v) -> std::string {
         if (!live::validName(v)) return "--channel " + v + ": a name has no dot and no slash";
         o.channel = v;
         // channel already holds a default, so channelGiven is the only record that the user named
         // one; the later checks rely on it, for example to skip the default RtStat server.
         o.channelGiven = true;
         return "";
       }},
      {"--json", "", "JSON Lines on standard output instead of the panel", flag(o.json)},
      {"--http", "ADDR:PORT",
       "also serve the view to browsers and Prometheus on this\n"
       "address (127.0.0.1:8080; port 0: a free port, logged)",
       [&o](const std::string& v) {
         std::string error;
         // On a bad address the parser's message is returned and http is not set, so the later
         // --web-config and --once checks see no --http.
         if (!live::parseHttpAddress(v, o.httpHost, o.httpPort, error)) return error;
         o.http = v;
         return std::string();
       }},
      {"--web-config", "FILE",
       "TLS, users (basic authentication) and headers for --http, in\n"
       "the exporters' web configuration format (YAML)",
       [&o](const std::string& v) {
         if (v.empty()) return std::string("--web-config needs a file");
         o.webConfig = v;
         return std::string();
       }},
      {"--web-open-healthz", "", "with --web-config's users, /healthz answers without credentials",
       flag(o.webOpenHealthz)},
      {"--level-names", "NAMES",
       "names of levels 1, 2, ... for the panel and the page,\n"
       "e.g. critical,major,minor,warning [L1, L2, ...]",
       [&o](const std::string& v) { return parseLevelNames(v, o.levelNames); }},
      {"--once", "", "ask each server for all its statuses, print the view, exit", flag(o.once)},
      {"--until-quiet", "S", "exit after S seconds without an event, printing the view",
       live::secondsInto("--until-quiet", o.untilQuiet)},
      {"--verify-every", "S",
       "every S seconds compare each --server's part of the view with\n"
       "its full query; resync a server whose view drifted",
       live::secondsInto("--verify-every", o.verifyEvery)},
      {"--recording", "FILE",
       "no services: build the view from a recording made by\n"
       "the event service's `events` tool, print it, exit",
       [&o](const std::string& v) {
         o.recording = v;
         return std::string();
       }},
  };
  // The SSL file options, the log format and the --config help row come from shared live helpers
  // and are appended after the program's own rows.
  for (OptionSpec& row : live::orbSslOptions(o.orbSsl, false)) rows.push_back(std::move(row));
  rows.push_back(live::logFormatOption(o.logFormat));
  rows.push_back(live::configOptionHelp());
  rows.push_back({"--help", "", "this text; the program's version", nullptr, "--help, --version"});
  return rows;
}

}  // namespace

OptionTable watchOptionTable(WatchOptions& options) {
  // Each call builds a fresh table over the given options; these rules govern empty values and the
  // prefix of the message for an unknown argument.
  OptionTable::Rules rules;
  rules.emptyIsMissing = true;
  rules.unknown = "unknown argument ";
  return OptionTable(specs(options), rules);
}

std::string watchUsage() {
  // A scratch target: the help text needs only the rows' names and descriptions, and this object
  // is dropped with the table at the end of the expression.
  WatchOptions unused;
  return kHead + watchOptionTable(unused).help(kHelpColumn) + kTail;
}

live::ParsedArgs parseWatchOptions(int argc, const char* const* argv, WatchOptions& o) {
  WatchOptions scan;
  WatchOptions check;
  // Only the first table writes into the caller's options; scan and check are scratch targets
  // whose contents are discarded when this function returns.
  live::ParsedArgs parsed = live::parseWithConfig(
      watchOptionTable(o), watchOptionTable(scan), watchOptionTable(check), argc, argv);
  // Copied before the action test, so the ORB arguments reach o even when parsing ends in help or
  // an error.
  o.orbArgs = parsed.orb;
  if (parsed.action != live::ParsedArgs::RUN) return parsed;
  auto fail = [&parsed](const std::string& error) {
    parsed.action = live::ParsedArgs::USAGE_ERROR;
    parsed.error = error;
    return parsed;
  };
  // With a recording the view is rebuilt offline, so every option that reaches servers, the
  // channel or HTTP is refused. untilQuiet >= 0 and verifyEvery > 0 are the "given" tests that
  // match their defaults of -1 and 0.
  const bool live = o.recording.empty();
  if (!live && (o.once || o.untilQuiet >= 0 || o.verifyEvery > 0 || !o.servers.empty() ||
                o.channelGiven || !o.http.empty())) {
    return fail("--recording takes no service options");
  }
  // The default server applies only to live runs with neither --server nor --channel. For example,
  // `--channel X --once` adds no server here, so the next check fails.
  if (live && o.servers.empty() && !o.channelGiven) o.servers.push_back("RtStat");
  if (o.once && o.servers.empty()) return fail("--once needs a --server to ask");
  if (o.once && !o.http.empty()) return fail("--once prints one view and serves nothing: no --http");
  // An empty text means the --orb-ssl options passed the helper's joint check; otherwise the text
  // is the usage error.
  const std::string apart = live::orbSslTogether(o.orbSsl);
  if (!apart.empty()) return fail(apart);
  // When both web options are given without --http, the message names --web-config.
  if (o.http.empty() && (!o.webConfig.empty() || o.webOpenHealthz)) {
    return fail(std::string(o.webConfig.empty() ? "--web-open-healthz" : "--web-config") +
                " needs --http");
  }
  return parsed;
}

}  // namespace rtstat::watch
