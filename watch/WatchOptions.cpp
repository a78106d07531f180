#include "watch/WatchOptions.h"

#include <cstdlib>

#include "live/OrbHelp.h"

namespace quilmwatch {

using quilmlive::OptionSpec;
using quilmlive::OptionTable;

namespace {

const char kHead[] =
    "usage: rtstat-watch [--naming URI] [--server NAME]... [--channel NAME]\n"
    "                    [--json] [--once] [--until-quiet SECONDS] [--verify-every SECONDS]\n"
    "       rtstat-watch --recording FILE [--json]\n"
    "\n"
    "Follows the NE status events of rtstatd servers on an event channel and\n"
    "shows every node's alarm counts: a terminal panel, or JSON Lines.\n"
    "\n";

const char kTail[] =
    "\n"
    "Options starting with -ORB go to the ORB.\n"
    "Exit status: 0 done; 1 a recording that cannot be read whole;\n"
    "2 a usage error, or a service or server that cannot be reached.\n";

constexpr size_t kHelpColumn = 22;

quilmlive::ApplyValue flag(bool& field) {
  return [&field](const std::string&) {
    field = true;
    return std::string();
  };
}

std::vector<OptionSpec> specs(WatchOptions& o) {
  return {
      {"--naming", "URI", "the naming service [corbaloc::127.0.0.1:2809/NameService]",
       [&o](const std::string& v) {
         o.naming = v;
         return std::string();
       }},
      {"--server", "NAME",
       "a server whose service repairs the view (repeatable);\n"
       "RtStat when neither --server nor --channel is given",
       [&o](const std::string& v) -> std::string {
         if (!quilmlive::validName(v)) return "--server " + v + ": a name has no dot and no slash";
         o.servers.push_back(v);
         return "";
       }},
      {"--channel", "NAME", "the event channel to follow [RtStatEvents]",
       [&o](const std::string& v) -> std::string {
         if (!quilmlive::validName(v)) return "--channel " + v + ": a name has no dot and no slash";
         o.channel = v;
         o.channelGiven = true;
         return "";
       }},
      {"--json", "", "JSON Lines on standard output instead of the panel", flag(o.json)},
      {"--once", "", "ask each server for all its statuses, print the view, exit", flag(o.once)},
      {"--until-quiet", "S", "exit after S seconds without an event, printing the view",
       quilmlive::secondsInto("--until-quiet", o.untilQuiet)},
      {"--verify-every", "S",
       "every S seconds compare each --server's part of the view with\n"
       "its full query; resync a server whose view drifted",
       quilmlive::secondsInto("--verify-every", o.verifyEvery)},
      {"--recording", "FILE",
       "no services: build the view from a recording made by\n"
       "the event service's `events` tool, print it, exit",
       [&o](const std::string& v) {
         o.recording = v;
         return std::string();
       }},
      {"--help", "", "this text; the program's version", nullptr, "--help, --version"},
  };
}

}  // namespace

OptionTable watchOptionTable(WatchOptions& options) {
  OptionTable::Rules rules;
  rules.emptyIsMissing = true;
  rules.unknown = "unknown argument ";
  return OptionTable(specs(options), rules);
}

std::string watchUsage() {
  WatchOptions unused;
  return kHead + watchOptionTable(unused).help(kHelpColumn) + kTail;
}

quilmlive::ParsedArgs parseWatchOptions(int argc, const char* const* argv, WatchOptions& o) {
  quilmlive::ParsedArgs parsed = watchOptionTable(o).parse(argc, argv);
  o.orbArgs = parsed.orb;
  if (parsed.action != quilmlive::ParsedArgs::RUN) return parsed;
  auto fail = [&parsed](const std::string& error) {
    parsed.action = quilmlive::ParsedArgs::USAGE_ERROR;
    parsed.error = error;
    return parsed;
  };
  const bool live = o.recording.empty();
  if (!live && (o.once || o.untilQuiet >= 0 || o.verifyEvery > 0 || !o.servers.empty() ||
                o.channelGiven)) {
    return fail("--recording takes no service options");
  }
  if (live && o.servers.empty() && !o.channelGiven) o.servers.push_back("RtStat");
  if (o.once && o.servers.empty()) return fail("--once needs a --server to ask");
  return parsed;
}

}  // namespace quilmwatch
