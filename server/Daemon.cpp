/*
 * Carries the daemon from start to exit. run() opens the feed, store, stop request, token file and
 * web configuration, then starts the endpoints. It either serves at once or, for an HA node, waits
 * in takeOver() for the lease first. Afterwards it plays the feed or waits for the stop, and
 * shutDown() takes the parts down before finish() logs the exit status. A signal thread, started
 * only after a successful start-up, drains the stop request's signals and sends SIGHUP to
 * reload(). reload() parses the saved command line again and runs the hooks against m_current.
 * Start-up steps answer 0 or an exit status, and -1 only when a standby was stopped before it
 * served.
 */
#include "server/Daemon.h"

#include <poll.h>
#include <signal.h>

#include <iostream>
#include <list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "host/HostServices.h"
#include "live/BuildInfo.h"
#include "live/HttpHelp.h"
#include "scenario/Scenario.h"
#include "server/HeapPolicy.h"
#include "server/PgAlarmStore.h"
#include "server/ServiceNotify.h"
#include "server/SqliteAlarmStore.h"

namespace rtstat::server {

using nlohmann::ordered_json;

// Each initializer uses only members declared above it in Daemon.h, such as m_state for m_gauges
// and m_gate and m_access for m_http, so a new member must keep that order. m_web's callback
// counts each failed HTTP authentication in the metrics.
Daemon::Daemon(ServerOptions options, live::Log& log, std::string program,
               const std::string& version)
    : m_options(std::move(options)),
      m_log(log),
      m_program(std::move(program)),
      m_orbMessages(log),
      m_state(version),
      m_gauges(m_state.metrics, static_cast<size_t>(m_options.metricsPerNe)),
      m_http(m_state, m_gate, m_access, log, !m_options.noChannel),
      m_web(log, [this] { m_state.metrics.httpAuthFailures.Increment(); }),
      m_runtime(log, m_state, m_stop) {
  // The gauges learn when the gate has stopped the library, so they stop following publishing
  // cycles from then on.
  m_gate.onStopped([this] { m_gauges.libraryStopped(); });
  // m_options stays const for the daemon's life; m_current starts from it so the first reload
  // compares against the settings actually running.
  m_current = m_options;
  addReloadHooks();
  addWebReloadHook();
}

// endSignalThread returns at once when the thread never started or finish() already joined it, so
// running it twice does no harm.
Daemon::~Daemon() { endSignalThread(); }

void Daemon::setCommandLine(std::vector<std::string> args) {
  m_args = std::move(args);
  // The flag tells an empty command line, which reload() still parses, from none set at all.
  m_argsSet = true;
}

int Daemon::run() {
  bindHeapThresholds();  // first: before any of the daemon's threads starts
  int status = openInputs();
  if (status == 0) status = startServing();
  // Only takeOver answers -1; the endpoints and the ORB are up by then, so the full shutDown still
  // runs and its status is the exit status.
  if (status < 0) return finish(shutDown());  // a standby stopped before it served
  // Other start-up failures skip shutDown: whatever was built is destroyed by the members'
  // destructors, in reverse order of declaration.
  if (status != 0) return finish(status);
  startSignalThread();
  // m_playFeed is false only for an HA node that started on a table the database already held.
  if (m_playFeed) {
    playFeed();
  } else {
    m_stop.wait();
  }
  return finish(shutDown());
}

int Daemon::finish(int status) {
  // The signal thread is joined before the final line, so signals noted during the stop are logged
  // before "stopped".
  endSignalThread();
  m_log.write(status == 0 ? live::LogLevel::Info : live::LogLevel::Error, "",
              {{"status", status}}, "stopped, exit status " + std::to_string(status));
  return status;
}

void Daemon::logStart() {
  const std::string channel = m_options.noChannel ? "" : m_options.channel;
  // m_http.address() is the address the endpoint bound, known only after startEndpoints; absent
  // values become JSON null in the fields and "none" or "off" in the text.
  const std::string http = m_options.http.empty() ? "" : m_http.address();
  const auto orNone = [](const std::string& value) {
    return value.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(value);
  };
  const nlohmann::ordered_json fields{
      {"version", live::buildVersion()}, {"revision", live::buildRevision()},
      {"naming", m_options.naming},      {"name", m_options.name},
      {"channel", orNone(channel)},      {"http", orNone(http)},
      {"store", orNone(m_options.store)}};
  m_log.write(live::LogLevel::Info, "", fields,
              std::string("rtstatd ") + live::buildVersion() + " (revision " +
                  live::buildRevision() + ") starting: naming " + m_options.naming + ", name " +
                  m_options.name + ", channel " + (channel.empty() ? "none" : channel) +
                  ", HTTP " + (http.empty() ? "off" : http) + ", store " +
                  (m_options.store.empty() ? "none" : m_options.store));
}

void Daemon::addReloadHooks() {
  // Each hook receives the start-up settings, the ones in use and the new ones, and reports to
  // outcome what it applied or could not apply.
  m_reloadHooks.add({"log-level", "log-format"},
                    [this](const ServerOptions& before, const ServerOptions& after,
                           ReloadOutcome& outcome) {
                      if (after.logLevel != before.logLevel) {
                        m_log.setLevel(after.logLevel);
                        outcome.reloaded.push_back(std::string("log level ") +
                                                   live::levelName(after.logLevel) + " (was " +
                                                   live::levelName(before.logLevel) + ")");
                      }
                      if (after.logFormat != before.logFormat) {
                        m_log.setFormat(after.logFormat);
                        outcome.reloaded.push_back(
                            std::string("log format ") +
                            (after.logFormat == live::LogFormat::Json ? "json" : "text"));
                      }
                    });
  m_reloadHooks.add({"audit-every"}, [this](const ServerOptions& before,
                                            const ServerOptions& after, ReloadOutcome& outcome) {
    // Without an auditor, as on a standby or before startAuditor, the new period is neither
    // applied nor reported.
    if (after.auditEvery == before.auditEvery || !m_auditor) return;
    m_auditor->setPeriod(after.auditEvery);
    // For example, 30 gives "every 30 s" and 0 gives "on demand only"; a negative period reads as
    // on demand too.
    const auto text = [](double seconds) {
      std::ostringstream out;
      out << seconds;
      return seconds > 0 ? "every " + out.str() + " s" : std::string("on demand only");
    };
    outcome.reloaded.push_back("audits " + text(after.auditEvery) + " (was " +
                               text(before.auditEvery) + ")");
  });
  // The file is read again even when its name is the same: the token in it
  // may have changed.
  m_reloadHooks.add({"http-token-file"}, [this](const ServerOptions& before,
                                                const ServerOptions& after,
                                                ReloadOutcome& outcome) {
    if (after.httpTokenFile.empty()) {
      // The token is cleared, and the change reported, only when a file was named before.
      if (before.httpTokenFile.empty()) return;
      m_access.clearToken();
      outcome.reloaded.push_back("no token file: the feed and audits take loopback peers only");
      return;
    }
    std::string error;
    // loadTokenFile assigns the token only after every check passes, so a failed read leaves the
    // previous token in force.
    if (!m_access.loadTokenFile(after.httpTokenFile, error)) {
      outcome.failed.push_back(error + "; the token in use stays");
      return;
    }
    outcome.reloaded.push_back("token file " + after.httpTokenFile + " read again");
  });
}

// The web configuration's files are read again (its file's name, like
// every other setting, needs a restart to change).
void Daemon::addWebReloadHook() {
  // Registered with no setting names; it checks m_options, not after, so the web configuration's
  // file is always the start-up one.
  m_reloadHooks.add({}, [this](const ServerOptions&, const ServerOptions&,
                               ReloadOutcome& outcome) {
    if (m_options.webConfig.empty()) return;
    if (m_web.reload()) {
      outcome.reloaded.push_back("web configuration " + m_options.webConfig + " read again");
    } else {
      outcome.failed.push_back("web configuration " + m_options.webConfig +
                               ": the one in force stays");
    }
  });
}

void Daemon::startSignalThread() {
  // Polling with a 200 ms timeout lets the loop see m_signalsEnd within about that time even when
  // no signal comes. Each wake drains every pending signal.
  m_signals = std::thread([this] {
    while (!m_signalsEnd.load()) {
      pollfd fd = {m_stop.noteFd(), POLLIN, 0};
      // A timeout, or a failed poll, goes back to check the end flag.
      if (::poll(&fd, 1, 200) <= 0) continue;
      for (int number = m_stop.nextSignal(); number != 0; number = m_stop.nextSignal()) {
        noteSignal(number);
      }
    }
  });
}

void Daemon::endSignalThread() {
  if (!m_signals.joinable()) return;
  // Set before the join, so the loop exits at its next poll timeout or wake.
  m_signalsEnd = true;
  m_signals.join();
  // Signals that came while the thread ended.
  for (int number = m_stop.nextSignal(); number != 0; number = m_stop.nextSignal()) {
    // A SIGHUP arriving this late is logged but not acted on, since the parts a reload touches are
    // being stopped.
    if (number != SIGHUP) noteSignal(number);
    else m_log.info("received SIGHUP while stopping: nothing reloaded");
  }
}

void Daemon::noteSignal(int number) {
  const std::string name = signalName(number);
  // Other signals are only logged here; the stop itself reaches run() through m_stop.wait().
  if (number == SIGHUP) {
    m_log.write(live::LogLevel::Info, "", {{"signal", name}},
                "received " + name + ": reloading the settings");
    reload();
  } else {
    m_log.write(live::LogLevel::Info, "", {{"signal", name}}, "received " + name + ": stopping");
  }
}

void Daemon::reload() {
  if (!m_argsSet) {
    m_log.warning("reload: the command line is not known; nothing changed");
    return;
  }
  // argv points into m_program and m_args, which outlive the parse; the program name takes argv[0]
  // as on the real command line.
  std::vector<const char*> argv = {m_program.c_str()};
  for (const std::string& arg : m_args) argv.push_back(arg.c_str());
  ServerOptions next;
  const live::ParsedArgs parsed =
      parseServerOptions(static_cast<int>(argv.size()), argv.data(), next);
  // Help, version or a usage error leaves m_current unchanged, so the next reload compares against
  // the same settings.
  if (parsed.action != live::ParsedArgs::RUN) {
    m_log.error("reload refused: " +
                (parsed.action == live::ParsedArgs::USAGE_ERROR ? parsed.error
                                                                : "--help or --version given") +
                "; every setting stays as it was");
    return;
  }
  // m_current takes the new settings even when hooks failed or a restart is needed, so a later
  // reload reports only changes made after this one.
  const ReloadOutcome outcome = m_reloadHooks.run(m_options, m_current, next);
  m_current = next;
  // For example, {"log level debug (was info)", "token file t read again"} joined with "; " gives
  // one line with both parts.
  const auto joined = [](const std::vector<std::string>& parts, const char* between) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : between) + part;
    return out;
  };
  for (const std::string& failure : outcome.failed) m_log.error("reload: " + failure);
  if (!outcome.restart.empty()) {
    m_log.write(live::LogLevel::Warning, "", {{"restart", outcome.restart}},
                "reload: " + joined(outcome.restart, ", ") +
                    " changed, which only a restart applies; the running values stay");
  }
  if (!outcome.reloaded.empty()) {
    m_log.write(live::LogLevel::Info, "", {{"reloaded", outcome.reloaded}},
                "reloaded: " + joined(outcome.reloaded, "; "));
  } else if (outcome.failed.empty()) {
    m_log.info("reloaded: nothing changed");
  }
}

int Daemon::openStore() {
  // No store named: the daemon runs without one and m_stored stays empty.
  if (m_options.store.empty()) return 0;
  try {
    if (!isPgStore(m_options.store)) {
      m_store = std::make_unique<SqliteAlarmStore>(m_options.store);
    } else if (m_options.haNode.empty()) {
      m_store = std::make_unique<PgAlarmStore>(m_options.store);
    } else {
      // A node loads the table when it takes the lease, not before.
      m_lease = std::make_unique<HaLease>(m_options.store, m_options.haNode,
                                          leaseTimingOf(m_options));
      m_store = std::make_unique<PgAlarmStore>(m_options.store, *m_lease);
      m_ha = std::make_unique<HaNode>(*m_lease, m_state, m_log, m_stop);
      return 0;
    }
    m_stored = m_store->load();
  } catch (const StoreError& e) {
    m_log.error(e.what());
    return 2;
  } catch (const std::invalid_argument& e) {
    m_log.error(std::string("--ha-node: ") + e.what());
    return 2;
  }
  return 0;
}

int Daemon::openInputs() {
  std::string error;
  // The feed opens first; a feed that cannot be opened ends the start with status 2 before
  // anything else is built.
  if (!m_feed.open(m_options.feed, error)) {
    m_log.error(error);
    return 2;
  }
  if (const int status = openStore(); status != 0) return status;
  // Failing to install the stop request is the one start-up failure with status 1.
  if (!m_stop.install(error)) {
    m_log.error(error);
    return 1;
  }
  if (!m_options.httpTokenFile.empty() && !m_access.loadTokenFile(m_options.httpTokenFile, error)) {
    m_log.error(error);
    return 2;
  }
  if (!m_web.load(m_options.webConfig, m_options.webOpenHealthz, error)) {
    m_log.error(error);
    return 2;
  }
  // The web configuration is applied to the HTTP server before startEndpoints binds it.
  m_web.apply(m_http.server());
  return 0;
}

int Daemon::startServing() {
  if (const int status = startEndpoints(); status != 0) return status;
  // An HA node's serving, ready line, auditor and player all come from takeOver, once it holds the
  // lease.
  if (m_ha) return takeOver();
  if (const int status = serve(); status != 0) return status;
  announceReady();
  startAuditor();
  m_player = std::make_unique<FeedPlayer>(*m_host, m_gate, m_store.get(), m_state);
  // The feed endpoint is given a player only after the auditor has started.
  m_http.serveFeed(m_player.get());
  return 0;
}

int Daemon::startEndpoints() {
  std::string error;
  if (m_ha) {
    HaNode* node = m_ha.get();
    // Installed before HTTP starts, so the endpoint reports the node's standing from its first
    // request; events are published only while the node is acting.
    m_http.serveStanding([node] { return node->standing(); });
    m_runtime.setPublishGate([node] { return node->acting(); });
  }
  // Bound first: health and readiness answer during the start-up.
  if (!m_options.http.empty() && !m_http.start(m_options.http, error)) {
    m_log.error(error);
    return 2;
  }
  if (!m_options.http.empty()) {
    std::string host;
    int port = 0;
    // The parsed host goes to m_web together with the address actually bound.
    live::parseHttpAddress(m_options.http, host, port, error);
    m_web.started(host, m_http.address());
  }
  if (m_ha) {
    // The driver starts once the address it gives is known.
    m_lease->setAddress(m_options.http.empty() ? "" : m_http.address());
    LibraryGate& gate = m_gate;
    // The driver is given a callback that makes the gate do a full refresh.
    m_ha->start({[&gate] { gate.fullRefresh(); }});
  }
  logStart();
  std::vector<std::string> orbArgs = m_options.orbArgs;
  // SSL arguments go after the ORB arguments in one list.
  orbArgs.insert(orbArgs.end(), m_options.orbSslArgs.begin(), m_options.orbSslArgs.end());
  if (!m_runtime.startOrb(m_program, orbArgs, error) ||
      !m_runtime.findNaming(m_options.naming, error)) {
    m_log.error(error);
    return 2;
  }
  return 0;
}

int Daemon::takeOver() {
  m_log.info("HA node " + m_options.haNode + ": standby on " + m_lease->where() +
             ", waiting for the lease");
  // A standby already reports ready to the service manager, while it has yet to serve.
  notifyReady("standby node " + m_options.haNode);
  // -1 tells run() to shut down cleanly; waitActive returns false when the node is stopped before
  // it holds the lease.
  if (!m_ha->waitActive()) return -1;
  m_log.warning("HA node " + m_options.haNode + ": took the lease over at epoch " +
                std::to_string(m_ha->epoch()) + " (previous epoch " +
                std::to_string(m_ha->previousEpoch()) + "); loading the table");
  // m_ha exists only when openStore built a PgAlarmStore, which this cast relies on.
  auto* store = static_cast<PgAlarmStore*>(m_store.get());
  try {
    // The feed file is played only when the database has never held a table.
    m_playFeed = !store->hasHeldTable();
    m_stored = store->load();
  } catch (const StoreError& e) {
    // Another node may take over meanwhile; this one starts again.
    m_log.error("HA node " + m_options.haNode + ": cannot load the table: " + e.what());
    return kLostLeaseStatus;
  }
  if (!m_playFeed) {
    m_log.info("HA node " + m_options.haNode +
               ": the database holds a table; starting on it, the feed " + m_options.feed +
               " is not played");
  }
  // The name is rebound only by a node that still holds the lease: one
  // fenced while it loaded would take the name from the node now active.
  if (!m_ha->acting()) {
    m_log.error("HA node " + m_options.haNode +
                ": lost the lease while loading the table; stopping (exit status " +
                std::to_string(kLostLeaseStatus) + ")");
    return kLostLeaseStatus;
  }
  if (const int status = serve(); status != 0) return status;
  m_player = std::make_unique<FeedPlayer>(*m_host, m_gate, m_store.get(), m_state);
  // On a held table no feed line starts the statistics, so a synthetic start does.
  if (!m_playFeed) startStatistics();
  m_ha->served();
  announceReady();
  startAuditor();
  m_http.serveFeed(m_player.get());
  return 0;
}

// As {"op":"start"} in a feed does after a restart on a stored table.
void Daemon::startStatistics() {
  const nlohmann::json start = scenario::parseLine("{\"op\":\"start\"}", scenario::Reader::FEED);
  // The start line's effects tell the gate what the host's run of it changes.
  m_gate.run(scenario::effectsOf(start), [this, &start] { m_host->run(start, 0); });
}

int Daemon::serve() {
  std::string error;
  startHost();
  if (!m_runtime.bindService(m_options.name, m_gate, error)) {
    m_log.error(error);
    // The host is dropped when the service cannot be bound, so a failed start leaves no host
    // behind.
    m_host.reset();
    return 2;
  }
  joinChannel();
  m_http.serveLibrary();
  return 0;
}

// The host that plays the feed, on the real clock, with the stored table.
void Daemon::startHost() {
  scenario::Options hostOptions;
  hostOptions.realClock = true;
  hostOptions.root = m_options.root;
  hostOptions.printPublished = false;  // events go to the channel, not to standard output
  hostOptions.traceLevel = m_options.traceLevel;
  hostOptions.traceSink = std::make_shared<live::LogTraceSink>(m_log);
  m_host = std::make_unique<scenario::Replay>(hostOptions, std::cout);
  if (!m_stored.empty()) {
    // The count is taken before the move, which leaves m_stored without the alarms.
    const size_t loaded = m_stored.size();
    m_host->loadTable(std::move(m_stored));
    m_log.info("loaded " + std::to_string(loaded) + " alarms from " + m_options.store);
  }
  // The alarm gauges follow each publishing cycle: its event on the way
  // out, then its list at the plug-in manager.
  m_runtime.setEventTap([this](const quilmem::EventBase& e) { m_gauges.eventSending(e); });
  // Each published status list marks the state as published and updates the gauges.
  quilmfm::PluginManager::Instance()->setSubscriber(
      [this](const std::list<quilmfm::NEStatus_t>& statuses) {
        m_state.published();
        m_gauges.published(statuses);
      });
}

void Daemon::joinChannel() {
  if (m_options.noChannel) {
    m_runtime.keepEventsLocal();
  } else {
    m_runtime.joinChannel(m_options.channel, m_options.name, m_gate);
  }
}

void Daemon::announceReady() {
  // The ready line goes out through the host with null for no channel or no HTTP; an HA node adds
  // its role, name and epoch.
  ordered_json ready{{"out", "ready"}, {"name", m_options.name}};
  ready["channel"] = m_options.noChannel ? ordered_json(nullptr) : ordered_json(m_options.channel);
  ready["http"] = m_options.http.empty() ? ordered_json(nullptr) : ordered_json(m_http.address());
  if (m_ha) {
    ready["role"] = "active";
    ready["node"] = m_options.haNode;
    ready["epoch"] = m_ha->epoch();
  }
  m_host->print(ready);
  // For example, an active node n1 serving S on channel C tells "active node n1, serving S,
  // publishing on C".
  notifyReady((m_ha ? "active node " + m_options.haNode + ", " : std::string()) + "serving " +
              m_options.name +
              (m_options.noChannel ? "" : ", publishing on " + m_options.channel));
}

// Audits skip until the feed has started the statistics. POST /api/v1/audit
// answers 503 until here; the HTTP endpoint's stop waits for an audit it
// runs, before the auditor goes.
void Daemon::startAuditor() {
  // The auditor prints its lines through the host, and its mode of repair comes from the options.
  m_auditor = std::make_unique<Auditor>(
      m_gate, m_state, m_log, [this](const ordered_json& line) { m_host->print(line); },
      m_options.auditRepair);
  m_auditor->start(m_options.auditEvery);
  m_http.serveAudit(m_auditor.get());
}

void Daemon::playFeed() {
  const FeedFile::Result fed = m_feed.play(*m_player, m_stop, m_log);
  const nlohmann::ordered_json counts{{"feed", m_feed.name()},
                                      {"lines", fed.lines},
                                      {"applied", fed.applied},
                                      {"refused", fed.refused}};
  m_log.write(live::LogLevel::Info, "", counts,
              std::string(fed.stopped ? "feed cut by the stop" : "feed finished") + ": " +
                  std::to_string(fed.lines) + " lines, " + std::to_string(fed.applied) +
                  " played, " + std::to_string(fed.refused) + " refused");
  // A feed cut by the stop returns at once so run() shuts down; a finished feed prints a "fed"
  // line and waits for the stop.
  if (!fed.stopped) {
    m_host->print(ordered_json{{"out", "fed"}, {"lines", fed.lines}});
    m_stop.wait();
  }
}

int Daemon::shutDown() {
  notifyStopping();
  // Requests in progress end (or are cut) before the library stops; an
  // audit in progress, asked over HTTP or periodic, ends first.
  m_state.stopping = true;
  m_http.stop();
  if (m_auditor) m_auditor->stop();
  m_runtime.shutdown(m_gate, [this] { m_host.reset(); });
  // A clean stop hands the lease over at once; a lost one is not ours.
  const bool lost = m_ha && m_ha->lostLease();
  if (m_ha) m_ha->stop(!lost);
  m_store.reset();
  // A lost lease sets the exit status, even when store failures were counted.
  if (lost) return kLostLeaseStatus;
  // Lines lost to a store that failed while the server ran (a full disk)
  // are not a clean run, even though each was reported when it came.
  const uint64_t refused = m_state.storeFailures.load();
  // For example, 1 gives "1 feed line was refused ... keep it" and 3 gives "3 feed lines were
  // refused ... keep them"; the status is 1.
  if (refused > 0) {
    m_log.error(std::to_string(refused) + " feed line" + (refused == 1 ? " was" : "s were") +
                " refused because the alarm store could not keep " +
                (refused == 1 ? "it" : "them") + " (not stored, not played)");
    return 1;
  }
  return 0;
}

}  // namespace rtstat::server
