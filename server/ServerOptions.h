// rtstatd's options: their values, their table (live/OptionTable.h) and the
// help text built around it.
#ifndef RTSTAT_SERVER_SERVEROPTIONS_H
#define RTSTAT_SERVER_SERVEROPTIONS_H

#include <string>
#include <vector>

#include "live/OptionTable.h"

namespace rtstat::server {

struct ServerOptions {
  std::string naming = "corbaloc::127.0.0.1:2809/NameService";
  std::string name = "RtStat";
  std::string channel = "RtStatEvents";
  bool noChannel = false;
  std::string store;  // a SQLite file, or a PostgreSQL URI (isPgStore)
  std::string haNode;  // the node's name in an HA cluster; empty: alone
  double haLease = 3;  // seconds a renewal keeps the lease
  double haRenew = 1;  // seconds between renewals
  int traceLevel = 0;  // 0: no trace lines
  std::string root;
  std::string feed = "-";
  std::string http;           // ADDR:PORT; empty: no HTTP endpoint
  std::string httpTokenFile;  // the feed's bearer token
  std::string webConfig;      // TLS, users and headers for --http
  bool webOpenHealthz = false;  // /healthz without the users' credentials
  long metricsPerNe = 0;      // NEs with series of their own in the metrics
  double auditEvery = 600;  // seconds between audits; 0: none
  bool auditRepair = false;
  live::LogFormat logFormat = live::LogFormat::Text;
  live::LogLevel logLevel = live::LogLevel::Info;
  live::OrbSslFiles orbSsl;    // the service over the ORB's SSL transport; empty: none
  std::string orbSslEndpoint;  // ADDR:PORT of the SSL endpoint; "": 127.0.0.1, a free port
  // The ORB options of the SSL endpoint (-ORBendPoint giop:ssl:...), set by
  // the program once the transport has its files; after orbArgs at the start.
  std::vector<std::string> orbSslArgs;
  std::vector<std::string> orbArgs;
};

// True for a store given as a PostgreSQL connection URI.
bool isPgStore(const std::string& store);

// The lease's timing from --ha-lease and --ha-renew: a standby checks twice
// per renewal interval, the active stops acting a sixth of the lease before
// it may expire.
struct LeaseTiming;
LeaseTiming leaseTimingOf(const ServerOptions& options);

// The table whose entries set options' fields (options must outlive it).
live::OptionTable serverOptionTable(ServerOptions& options);

// rtstatd --help.
std::string serverUsage();

// Parses the command line, over the configuration file it names, into
// options.
live::ParsedArgs parseServerOptions(int argc, const char* const* argv, ServerOptions& options);

}  // namespace rtstat::server

#endif
