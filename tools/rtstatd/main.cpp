// rtstatd: the reference host as a server (server/Daemon.h). This file
// reads the options and hands them to the daemon.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "live/BuildInfo.h"
#include "live/Log.h"
#include "live/OptionTable.h"
#include "live/OrbSsl.h"
#include "server/Daemon.h"
#include "server/ServerOptions.h"

int main(int argc, char** argv) {
  rtstat::live::Log log("rtstatd", std::cerr);
  log.setJournal(rtstat::live::isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));

  rtstat::server::ServerOptions options;
  const rtstat::live::ParsedArgs parsed = rtstat::server::parseServerOptions(argc, argv, options);
  log.setFormat(options.logFormat);
  log.setLevel(options.logLevel);
  const int answered = rtstat::live::answerParse(parsed, rtstat::live::versionText("rtstatd"),
                                                 rtstat::server::serverUsage(), std::cout, log);
  if (answered >= 0) return answered;

  // The service over the ORB's SSL transport alone: the files checked and
  // handed to the transport before the ORB starts, and an SSL endpoint in
  // place of the plain one.
  if (!options.orbSsl.certFile.empty()) {
    std::string error;
    std::vector<std::string> endpoint;
    const std::string address =
        options.orbSslEndpoint.empty() ? "127.0.0.1:0" : options.orbSslEndpoint;
    if (!rtstat::live::orbSslEndpointOptions(address, endpoint, error) ||
        !rtstat::live::useOrbSsl(options.orbSsl, error)) {
      log.error(error);
      return 2;
    }
    options.orbSslArgs = endpoint;
  }

  rtstat::server::Daemon daemon(std::move(options), log, argv[0], rtstat::live::buildVersion());
  daemon.setCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  return daemon.run();
}
