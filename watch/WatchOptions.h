// rtstat-watch's options: their values, their table (live/OptionTable.h),
// the rules between them, and the help text built around the table.
#ifndef RTSTAT_WATCH_WATCHOPTIONS_H
#define RTSTAT_WATCH_WATCHOPTIONS_H

#include <string>
#include <vector>

#include "live/OptionTable.h"

namespace rtstat::watch {

struct WatchOptions {
  std::string naming = "corbaloc::127.0.0.1:2809/NameService";
  std::vector<std::string> servers;
  std::string channel = "RtStatEvents";
  bool channelGiven = false;
  bool json = false;
  bool once = false;
  double untilQuiet = -1;  // < 0: not given
  double verifyEvery = 0;  // 0: no verify
  std::string recording;
  live::LogFormat logFormat = live::LogFormat::Text;
  std::string http;                      // --http ADDR:PORT; "" : none
  std::string httpHost;                  // parsed from http
  int httpPort = 0;
  std::string webConfig;         // --web-config FILE: TLS, users, headers for --http
  bool webOpenHealthz = false;   // --web-open-healthz
  std::vector<std::string> levelNames;   // --level-names
  live::OrbSslFiles orbSsl;      // the servers over the ORB's SSL transport; empty: none
  std::vector<std::string> orbArgs;
};

// The table whose entries set options' fields (options must outlive it).
live::OptionTable watchOptionTable(WatchOptions& options);

// rtstat-watch --help.
std::string watchUsage();

// Parses the command line, over the configuration file it names, into
// options, then checks the options together
// and fills in the default server (RtStat, when neither --server nor
// --channel is given and no recording is read).
live::ParsedArgs parseWatchOptions(int argc, const char* const* argv, WatchOptions& options);

}  // namespace rtstat::watch

#endif
