/*
 * Builds rtstatd's option table, parses the command line over its configuration file, and renders
 * the help text around that table. Each row pairs an option with a function that checks the value
 * and writes it into a field of a ServerOptions. Each function returns "" to accept the value or a
 * message to reject it. After the table's own parse, parseServerOptions checks options that depend
 * on each other, turning RUN into USAGE_ERROR at the first conflict. leaseTimingOf turns the HA
 * seconds into the millisecond timings of the lease.
 */
#include "server/ServerOptions.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "live/HttpHelp.h"
#include "live/OrbHelp.h"
#include "scenario/Replay.h"
#include "server/HaLease.h"

namespace rtstat::server {

using live::OptionSpec;
using live::OptionTable;

namespace {

// The usage text placed before the generated option list; kTail follows the list, and serverUsage
// joins the three.
const char kHead[] =
    "usage: rtstatd [--config FILE] [--naming URI] [--name NAME] [--channel NAME | --no-channel]\n"
    "               [--store FILE|URI [--ha-node NAME [--ha-lease SECONDS] [--ha-renew SECONDS]]]\n"
    "               [--audit-every SECONDS] [--audit-repair] [--trace LEVEL]\n"
    "               [--root DIR] [--log-format FORMAT] [--log-level LEVEL]\n"
    "               [--http ADDR:PORT [--http-token-file FILE] [--metrics-per-ne N]\n"
    "                [--web-config FILE [--web-open-healthz]]]\n"
    "               [--orb-ssl-cert FILE --orb-ssl-key FILE --orb-ssl-ca FILE\n"
    "                [--orb-ssl-endpoint ADDR:PORT]]\n"
    "               [FEED | -] [-ORB... options]\n"
    "\n"
    "Plays an alarm feed through the rtstat library with the real clock, serves its\n"
    "statistics as a CORBA service bound in the naming service, and pushes every event\n"
    "the library sends onto a CORBA event channel. Reads the feed from standard input\n"
    "without FEED or with -. Keeps serving after the feed until SIGINT or SIGTERM;\n"
    "SIGHUP reloads the --config file's log format and level, audit period and\n"
    "token file, and names any other change as needing a restart.\n"
    "\n";

const char kTail[] =
    "\n"
    "The feed has the scenario format of rtstat-replay without the virtual-clock ops\n"
    "(cycle, advance, clock) and with one more op, {\"op\":\"wait\",\"ms\":N}, which pauses\n"
    "the feed for N milliseconds. A bad line is reported as FILE:LINE: message on\n"
    "stderr and skipped. Standard output: {\"out\":\"ready\",...} once the service is\n"
    "bound, the query ops' lines, {\"out\":\"fed\",\"lines\":N} after the feed,\n"
    "{\"out\":\"audit\",...} after each audit.\n"
    "With --http: GET /metrics, /healthz, /readyz, /api/v1/statuses?since=TS,\n"
    "/api/v1/node?fdn=F, /api/v1/nes?limit=N&offset=M, POST /api/v1/feed (feed lines)\n"
    "and POST /api/v1/audit (one audit now); these two from loopback peers only unless\n"
    "--http-token-file asks for a bearer token.\n"
    "Each line on stderr carries the time (UTC), a level (error, warning, info, debug)\n"
    "and the program; under systemd (JOURNAL_STREAM) the journal's priority instead\n"
    "of the time. Started by systemd (NOTIFY_SOCKET), it tells it READY=1 once the\n"
    "service is bound and STOPPING=1 when it shuts down.\n"
    "In the --config file, FEED is the key feed, a flag is true or false, and '#'\n"
    "starts a comment line.\n"
    "ORB options (-ORBname value) go to the ORB; by default it listens on\n"
    "giop:tcp:127.0.0.1: (a free port of the loopback address), gives up on a call\n"
    "after 5 s and takes messages of up to 256 MiB. With --orb-ssl-cert it listens on\n"
    "giop:ssl at --orb-ssl-endpoint alone: only callers with a certificate of\n"
    "--orb-ssl-ca reach the service; the naming and event services are still\n"
    "called in plain TCP.\n"
    "With --ha-node, rtstatd is one node of a cluster sharing a PostgreSQL store,\n"
    "--name and --channel: the node holding the database's lease is active and\n"
    "serves; the others are standbys (nothing bound or published, /readyz 503, the\n"
    "feed and audit 503 naming the active node) until the lease expires, then one\n"
    "takes over. The active plays FEED only on a database that never held a table.\n"
    "Exit: 0 after SIGINT or SIGTERM; 1 when the store refused feed lines while it\n"
    "ran; 2 on a usage error, a bad --config file, a store that cannot be opened\n"
    "(unreachable, not an alarm store, a newer layout, not writable, held by\n"
    "another server), an HTTP address that cannot be bound, a token file or an\n"
    "--orb-ssl file that cannot be used, or a naming service that does not answer\n"
    "within 10 s; 3 when an HA node lost its lease to another node (start it\n"
    "again: it comes back as a standby).\n";

// The column passed to help() for the option descriptions.
constexpr size_t kHelpColumn = 18;
// The upper bound for --metrics-per-ne; the rejection message quotes the same constant.
constexpr long kMostPerNe = 10000;

// --name and --channel: one component of a naming-service name.
live::ApplyValue nameInto(const std::string& option, std::string& field) {
  // The lambda keeps a reference to the field, so the ServerOptions must outlive the table that
  // holds it.
  return [option, &field](const std::string& value) -> std::string {
    if (!live::validName(value)) {
      return option + " takes a non-empty name without '.' or '/', got \"" + value + "\"";
    }
    field = value;
    return "";
  };
}

// A value that may not be empty; empty is `missing`.
live::ApplyValue nonEmptyInto(const std::string& missing, std::string& field) {
  return [missing, &field](const std::string& value) -> std::string {
    if (value.empty()) return missing;
    field = value;
    return "";
  };
}

// Binds every option to a field of o; the rows from the live helpers (ORB SSL, log format and
// level, config) and the flags without an apply function come after the server's own rows.
std::vector<OptionSpec> specs(ServerOptions& o) {
  std::vector<OptionSpec> rows = {
      {"--naming", "URI",
       "the naming service (corbaloc, corbaname or IOR)\n[corbaloc::127.0.0.1:2809/NameService]",
       nonEmptyInto("--naming needs a URI", o.naming)},
      {"--name", "NAME", "the name the service is bound under, rebound at start [RtStat]",
       nameInto("--name", o.name)},
      {"--channel", "NAME", "the event channel's name in the naming service [RtStatEvents]",
       nameInto("--channel", o.channel)},
      {"--no-channel", "", "publish on the in-process channel only",
       [&o](const std::string&) {
         o.noChannel = true;
         return std::string();
       }},
      {"--store", "FILE|URI",
       "keep the current alarm table in this SQLite file (created when\nmissing, loaded at "
       "start), or in the PostgreSQL database of a\npostgresql:// or postgres:// URI (password "
       "from a passfile)",
       nonEmptyInto("--store needs a file or a URI", o.store)},
      {"--ha-node", "NAME",
       "be the node NAME of an HA cluster on the PostgreSQL --store\n(1 to 63 bytes, unique in "
       "the cluster)",
       [&o](const std::string& value) {
         // Each byte is taken as unsigned char, so UTF-8 bytes (0x80 and up) pass and only bytes
         // below 0x20 and 0x7f count as control characters.
         const bool control = std::any_of(value.begin(), value.end(), [](unsigned char c) {
           return c < 0x20 || c == 0x7f;
         });
         // The length is counted in bytes, not characters: "node-a" is 6 bytes and passes, and 64
         // ASCII letters fail.
         if (value.empty() || value.size() > 63 || control)
           return "--ha-node takes a name of 1 to 63 bytes without control characters, got \"" +
                  value + "\"";
         o.haNode = value;
         return std::string();
       }},
      {"--ha-lease", "SECONDS",
       "how long a renewal keeps the HA lease; a standby takes over\nthis long after the active "
       "node's last renewal [3]",
       live::secondsInto("--ha-lease", o.haLease)},
      {"--ha-renew", "SECONDS", "how often the active node renews the HA lease [1]",
       live::secondsInto("--ha-renew", o.haRenew)},
      {"--audit-every", "SECONDS",
       "count the statistics again from the alarm list this often and\n"
       "compare (0: never) [600]",
       live::secondsInto("--audit-every", o.auditEvery)},
      {"--audit-repair", "", "rebuild the statistics from the alarm list when an audit\nfinds drift",
       [&o](const std::string&) {
         o.auditRepair = true;
         return std::string();
       }},
      {"--trace", "LEVEL",
       "the library's trace lines of LEVEL (2 to 5) and above, on stderr\n"
       "(level 2 lines are debug lines: with --log-level debug)",
       [&o](const std::string& value) {
         // --trace and --root both hand the same two fields to scenario::takeHostOption, each with
         // its own option name.
         return scenario::takeHostOption("--trace", value, o.root, o.traceLevel);
       }},
      {"--root", "DIR", "installation root for the dump files (sets QUILM_ROOT)",
       [&o](const std::string& value) {
         return scenario::takeHostOption("--root", value, o.root, o.traceLevel);
       }},
      {"--http", "ADDR:PORT",
       "serve metrics, health and the JSON API over HTTP on ADDR (IPv4, or\nIPv6 in []); "
       "port 0: a free one",
       [&o](const std::string& value) {
         // host and port are parsed only to validate the value; o.http keeps the text as given.
         std::string host;
         int port = 0;
         std::string error;
         if (!live::parseHttpAddress(value, host, port, error)) return error;
         o.http = value;
         return std::string();
       }},
      {"--http-token-file", "FILE",
       "POST /api/v1/feed needs this bearer token (a file only its owner\nmay read)",
       nonEmptyInto("--http-token-file needs a file", o.httpTokenFile)},
      {"--web-config", "FILE",
       "TLS, users (basic authentication) and headers for --http, in the\n"
       "exporters' web configuration format (YAML)",
       nonEmptyInto("--web-config needs a file", o.webConfig)},
      {"--web-open-healthz", "",
       "with --web-config's users, /healthz answers without credentials",
       [&o](const std::string&) {
         o.webOpenHealthz = true;
         return std::string();
       }},
      {"--metrics-per-ne", "N",
       "series of their own in the metrics for the N most severe NEs\n(0 to 10000) [0]",
       [&o](const std::string& value) {
         // At most five digits and nothing else, so std::stol cannot overflow and signs are
         // refused: "-1" and "+5" fail the digit test, "10001" fails the bound, and "010000" has
         // six characters and fails even though it equals the bound.
         const bool digits = !value.empty() && value.size() <= 5 &&
                             value.find_first_not_of("0123456789") == std::string::npos;
         if (!digits || std::stol(value) > kMostPerNe) {
           return "--metrics-per-ne takes a number from 0 to " + std::to_string(kMostPerNe) +
                  ", got \"" + value + "\"";
         }
         o.metricsPerNe = std::stol(value);
         return std::string();
       }},
  };
  // The ORB SSL rows are moved to the end of the server's own rows.
  for (OptionSpec& row : live::orbSslOptions(o.orbSsl, true)) rows.push_back(std::move(row));
  rows.push_back({"--orb-ssl-endpoint", "ADDR:PORT",
                  "the SSL endpoint's IPv4 address and port (0: a free one)\n[127.0.0.1:0]",
                  nonEmptyInto("--orb-ssl-endpoint needs ADDR:PORT", o.orbSslEndpoint)});
  rows.push_back(live::logFormatOption(o.logFormat));
  rows.push_back(live::logLevelOption(o.logLevel));
  rows.push_back(live::configOptionHelp());
  // --help and --version have no apply function and set no field.
  rows.push_back({"--help", "", "this text", nullptr});
  rows.push_back({"--version", "", "the program's version", nullptr});
  return rows;
}

}  // namespace

bool isPgStore(const std::string& store) {
  return store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0;
}

LeaseTiming leaseTimingOf(const ServerOptions& options) {
  using std::chrono::milliseconds;
  LeaseTiming t;
  // Seconds become milliseconds rounded to the nearest: 2.9996 s gives 2999.6 + 0.5 = 3000.1,
  // truncated to 3000 ms.
  t.leaseTime = milliseconds(static_cast<long>(options.haLease * 1000 + 0.5));
  t.renewInterval = milliseconds(static_cast<long>(options.haRenew * 1000 + 0.5));
  // Half the renewal interval, never below 1 ms: a 1 s renewal gives 500 ms, and a 1 ms renewal
  // gives 1 / 2 = 0, raised to 1.
  t.checkInterval = milliseconds(std::max<long>(1, t.renewInterval.count() / 2));
  // A sixth of the lease, at least 1 ms: the default 3000 ms lease gives 500 ms.
  t.margin = milliseconds(std::max<long>(1, t.leaseTime.count() / 6));
  return t;
}

OptionTable serverOptionTable(ServerOptions& options) {
  OptionTable::Rules rules;
  // The flag lives on the heap so that it outlives this function and every copy of the operand
  // lambda shares it; a second FEED operand is refused.
  auto haveFeed = std::make_shared<bool>(false);
  rules.operand = [&options, haveFeed](const std::string& arg) -> std::string {
    if (*haveFeed) return "only one FEED may be given";
    options.feed = arg;
    *haveFeed = true;
    return "";
  };
  // The key under which the configuration file gives FEED.
  rules.operandKey = "feed";
  return OptionTable(specs(options), rules);
}

std::string serverUsage() {
  // A throwaway ServerOptions: the table exists only to render its help, and none of its apply
  // functions run.
  ServerOptions unused;
  return kHead + serverOptionTable(unused).help(kHelpColumn) + kTail;
}

live::ParsedArgs parseServerOptions(int argc, const char* const* argv,
                                         ServerOptions& options) {
  // scan and check receive the values of the two extra tables and are discarded, so only options
  // carries the result out.
  ServerOptions scan;
  ServerOptions check;
  live::ParsedArgs parsed = live::parseWithConfig(
      serverOptionTable(options), serverOptionTable(scan), serverOptionTable(check), argc, argv);
  // The ORB arguments are copied whatever the parse decided.
  options.orbArgs = parsed.orb;
  if (parsed.action == live::ParsedArgs::RUN) {
    std::string error;
    // HA needs a PostgreSQL store; the lease timing is checked only once that holds, and its
    // message is prefixed with the two options it comes from.
    if (!options.haNode.empty() && !isPgStore(options.store)) {
      error = "--ha-node needs a PostgreSQL --store (postgresql://... or postgres://...)";
    } else if (!options.haNode.empty()) {
      error = leaseTimingOf(options).check();
      if (!error.empty()) error = "--ha-lease and --ha-renew: " + error;
    }
    if (!error.empty()) {
      parsed.action = live::ParsedArgs::USAGE_ERROR;
      parsed.error = error;
      return parsed;
    }
  }
  // Each check below runs only while the action is still RUN, so the first error found is the one
  // reported. Only one lone HTTP option is named, in this order: --http-token-file together with
  // --web-config names --http-token-file. --metrics-per-ne 0 without --http is accepted.
  if (parsed.action == live::ParsedArgs::RUN && options.http.empty()) {
    const char* alone = !options.httpTokenFile.empty() ? "--http-token-file"
                        : options.metricsPerNe > 0      ? "--metrics-per-ne"
                        : !options.webConfig.empty()    ? "--web-config"
                        : options.webOpenHealthz        ? "--web-open-healthz"
                                                        : nullptr;
    if (alone != nullptr) {
      parsed.action = live::ParsedArgs::USAGE_ERROR;
      parsed.error = std::string(alone) + " needs --http";
    }
  }
  // A non-empty result of orbSslTogether is taken as the usage error. An SSL endpoint without a
  // certificate is checked only when that result is empty.
  if (parsed.action == live::ParsedArgs::RUN) {
    std::string apart = live::orbSslTogether(options.orbSsl);
    if (apart.empty() && !options.orbSslEndpoint.empty() && options.orbSsl.certFile.empty()) {
      apart = "--orb-ssl-endpoint needs --orb-ssl-cert, --orb-ssl-key and --orb-ssl-ca";
    }
    if (!apart.empty()) {
      parsed.action = live::ParsedArgs::USAGE_ERROR;
      parsed.error = apart;
    }
  }
  return parsed;
}

}  // namespace rtstat::server
