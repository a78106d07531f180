// rtstatd as an object: the reference host as a server. It plays an alarm
// feed through the library with the real clock, serves the query facade as
// the CORBA object quilmfm::StatisticService bound in the naming service,
// and pushes every event the library sends onto a CORBA event channel.
//
// The daemon owns every part of server/ and the order they depend on each
// other in: the feed file, the alarm store, the stop request and the feed's
// token come first (each may refuse the start); the HTTP endpoint is bound
// before the ORB, so that health and readiness answer during the start-up;
// then the ORB and the naming service, the host that plays the feed, the
// service bound and the channel joined, the ready line, the auditor and the
// feed player. At shutdown, requests in progress end (or are cut) and an
// audit in progress ends before the library stops; the runtime's shutdown
// stops the library under the gate, leaves the channel and shuts the ORB
// down; the store closes last. Its members are declared in the order they
// are built, so that whatever a failed start built is destroyed in reverse.
//
// As a node of an HA cluster (--ha-node): the HTTP endpoint, the ORB and
// the naming service start as above, and the node waits as a standby
// (HaNode.h) until it holds the lease; it then loads the table from the
// database, binds the service, joins the channel, starts the statistics
// (or plays the feed file on a database that never held a table) and says
// it is ready. It stops when asked, or when it has lost the lease (exit
// status kLostLeaseStatus); a clean stop releases the lease.
//
// Its log tells what it does: one line at the start (version, revision,
// naming service, name, channel, HTTP address, store), "feed finished" with
// the feed's counts, a line for each signal received, "stopped" with the
// exit status. SIGHUP reloads the settings that can change while it runs
// (server/Reload.h): the log's level and format, the audit period and the
// HTTP token file; a part that can reload more adds a hook to
// reloadHooks() while the daemon starts.
//
// Threads: the caller's thread runs run(): it plays the feed and then waits
// for SIGINT or SIGTERM; the signal thread logs each signal and runs the
// reloads; the ORB's threads run the servant; the library's
// publishing thread pushes events through the channel's back end and keeps
// the alarm gauges; the channel supplier's own thread rejoins after an
// outage; the HTTP server's threads answer HTTP requests; the auditor's
// thread runs the periodic audits.
#ifndef RTSTAT_SERVER_DAEMON_H
#define RTSTAT_SERVER_DAEMON_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/AlmRecord.h"
#include "live/Log.h"
#include "live/WebGuard.h"
#include "scenario/Replay.h"
#include "server/AlarmGauges.h"
#include "server/AlarmStore.h"
#include "server/Auditor.h"
#include "server/FeedAccess.h"
#include "server/FeedFile.h"
#include "server/FeedPlayer.h"
#include "server/HaLease.h"
#include "server/HaNode.h"
#include "server/HttpEndpoint.h"
#include "server/LibraryGate.h"
#include "server/Reload.h"
#include "server/RuntimeState.h"
#include "server/ServerOptions.h"
#include "server/ServerRuntime.h"
#include "server/StopSignal.h"

namespace rtstat::server {

class Daemon {
 public:
  // program: argv[0], for the ORB; log must outlive the daemon.
  Daemon(ServerOptions options, live::Log& log, std::string program, const std::string& version);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The command line the options came from (argv[1] on), read again with
  // its --config file at each reload. Without it a reload changes nothing.
  void setCommandLine(std::vector<std::string> args);
  ReloadHooks& reloadHooks() { return m_reloadHooks; }

  // Starts every part, plays the feed, waits for a stop when the feed has
  // ended, and shuts down. rtstatd's exit status: 0; 1 when the stop request
  // cannot be installed or lines were refused because the store could not
  // keep them; 2 when a part cannot start (the reason is logged);
  // kLostLeaseStatus when an HA node lost its lease to another node.
  int run();
  // Reads the web configuration again (SIGHUP); false when it failed (the
  // one in force stays, and the log says why) or there is none.
  bool reloadWebConfig() { return m_web.reload(); }

 private:
  // The steps of run(), in order. The start-up's steps answer 0, or the
  // exit status after logging why the part cannot start.
  int openInputs();
  int openStore();
  int startServing();
  // startServing's first part: HTTP, the ORB and the naming service.
  int startEndpoints();
  // startServing's second part: the host, the service bound, the channel.
  int serve();
  // An HA node: waits as a standby, then serves from the stored table; 0
  // when it serves, -1 when stopped first, else the exit status.
  int takeOver();
  void startStatistics();
  void startHost();
  void joinChannel();
  void announceReady();
  void startAuditor();
  void playFeed();
  int shutDown();
  int finish(int status);

  // The start's line, once the HTTP address is bound.
  void logStart();
  // The hooks of the daemon's own parts.
  void addReloadHooks();
  void addWebReloadHook();
  // The signal thread: logs each signal and reloads on SIGHUP, until
  // endSignalThread(), which logs the signals noted by then.
  void startSignalThread();
  void endSignalThread();
  void noteSignal(int number);
  void reload();

  const ServerOptions m_options;
  live::Log& m_log;
  const std::string m_program;
  // Before the runtime: the ORB's messages reach the log until the ORB is gone.
  live::OrbMessagesToLog m_orbMessages;
  FeedFile m_feed;
  std::unique_ptr<HaLease> m_lease;  // an HA node's; before the store, which fences by it
  std::unique_ptr<AlarmStore> m_store;
  std::vector<quilmfm::AlmRecord_t> m_stored;  // the store's alarms, until the host has them
  StopSignal m_stop;
  FeedAccess m_access;
  RuntimeState m_state;
  std::unique_ptr<HaNode> m_ha;  // an HA node's driver of the lease
  bool m_playFeed = true;        // false: an HA node on a stored table skips FEED
  LibraryGate m_gate;
  AlarmGauges m_gauges;
  HttpEndpoint m_http;
  live::WebGuard m_web;  // --web-config on m_http
  // Destroyed after the host: a failed start destroys the ORB last.
  ServerRuntime m_runtime;
  std::unique_ptr<scenario::Replay> m_host;
  std::unique_ptr<Auditor> m_auditor;
  std::unique_ptr<FeedPlayer> m_player;

  ReloadHooks m_reloadHooks;
  std::vector<std::string> m_args;
  bool m_argsSet = false;
  ServerOptions m_current;  // the settings in use, as of the last reload; the signal thread's
  std::atomic<bool> m_signalsEnd{false};
  std::thread m_signals;
};

}  // namespace rtstat::server

#endif
