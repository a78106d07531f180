// rtstatd: the reference host as a server (server/Daemon.h). This file
// reads the options and hands them to the daemon.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <utility>

#include "live/Log.h"
#include "live/OptionTable.h"
#include "server/Daemon.h"
#include "server/ServerOptions.h"

#ifndef RTSTAT_VERSION
#define RTSTAT_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  rtstat::live::Log log("rtstatd", std::cerr);
  log.setJournal(rtstat::live::isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));

  rtstat::server::ServerOptions options;
  const rtstat::live::ParsedArgs parsed = rtstat::server::parseServerOptions(argc, argv, options);
  log.setFormat(options.logFormat);
  const int answered = rtstat::live::answerParse(parsed, RTSTAT_VERSION,
                                                 rtstat::server::serverUsage(), std::cout, log);
  if (answered >= 0) return answered;

  rtstat::server::Daemon daemon(std::move(options), log, argv[0], RTSTAT_VERSION);
  return daemon.run();
}
