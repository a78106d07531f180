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
#include "server/HeapPolicy.h"
#include "server/ServiceNotify.h"
#include "server/SqliteAlarmStore.h"

namespace rtstat::server {

using nlohmann::ordered_json;

Daemon::Daemon(ServerOptions options, live::Log& log, std::string program,
               const std::string& version)
    : m_options(std::move(options)),
      m_log(log),
      m_program(std::move(program)),
      m_orbMessages(log),
      m_state(version),
      m_gauges(m_state.metrics, static_cast<size_t>(m_options.metricsPerNe)),
      m_http(m_state, m_gate, m_access, log, !m_options.noChannel),
      m_runtime(log, m_state, m_stop) {
  m_gate.onStopped([this] { m_gauges.libraryStopped(); });
  m_current = m_options;
  addReloadHooks();
}

Daemon::~Daemon() { endSignalThread(); }

void Daemon::setCommandLine(std::vector<std::string> args) {
  m_args = std::move(args);
  m_argsSet = true;
}

int Daemon::run() {
  bindHeapThresholds();  // first: before any of the daemon's threads starts
  int status = openInputs();
  if (status == 0) status = startServing();
  if (status != 0) return finish(status);
  startSignalThread();
  playFeed();
  return finish(shutDown());
}

int Daemon::finish(int status) {
  endSignalThread();
  m_log.write(status == 0 ? live::LogLevel::Info : live::LogLevel::Error, "",
              {{"status", status}}, "stopped, exit status " + std::to_string(status));
  return status;
}

void Daemon::logStart() {
  const std::string channel = m_options.noChannel ? "" : m_options.channel;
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
    if (after.auditEvery == before.auditEvery || !m_auditor) return;
    m_auditor->setPeriod(after.auditEvery);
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
      if (before.httpTokenFile.empty()) return;
      m_access.clearToken();
      outcome.reloaded.push_back("no token file: the feed and audits take loopback peers only");
      return;
    }
    std::string error;
    if (!m_access.loadTokenFile(after.httpTokenFile, error)) {
      outcome.failed.push_back(error + "; the token in use stays");
      return;
    }
    outcome.reloaded.push_back("token file " + after.httpTokenFile + " read again");
  });
}

void Daemon::startSignalThread() {
  m_signals = std::thread([this] {
    while (!m_signalsEnd.load()) {
      pollfd fd = {m_stop.noteFd(), POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      for (int number = m_stop.nextSignal(); number != 0; number = m_stop.nextSignal()) {
        noteSignal(number);
      }
    }
  });
}

void Daemon::endSignalThread() {
  if (!m_signals.joinable()) return;
  m_signalsEnd = true;
  m_signals.join();
  // Signals that came while the thread ended.
  for (int number = m_stop.nextSignal(); number != 0; number = m_stop.nextSignal()) {
    if (number != SIGHUP) noteSignal(number);
    else m_log.info("received SIGHUP while stopping: nothing reloaded");
  }
}

void Daemon::noteSignal(int number) {
  const std::string name = signalName(number);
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
  std::vector<const char*> argv = {m_program.c_str()};
  for (const std::string& arg : m_args) argv.push_back(arg.c_str());
  ServerOptions next;
  const live::ParsedArgs parsed =
      parseServerOptions(static_cast<int>(argv.size()), argv.data(), next);
  if (parsed.action != live::ParsedArgs::RUN) {
    m_log.error("reload refused: " +
                (parsed.action == live::ParsedArgs::USAGE_ERROR ? parsed.error
                                                                : "--help or --version given") +
                "; every setting stays as it was");
    return;
  }
  const ReloadOutcome outcome = m_reloadHooks.run(m_options, m_current, next);
  m_current = next;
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

int Daemon::openInputs() {
  std::string error;
  if (!m_feed.open(m_options.feed, error)) {
    m_log.error(error);
    return 2;
  }
  if (!m_options.store.empty()) {
    try {
      m_store = std::make_unique<SqliteAlarmStore>(m_options.store);
      m_stored = m_store->load();
    } catch (const StoreError& e) {
      m_log.error(e.what());
      return 2;
    }
  }
  if (!m_stop.install(error)) {
    m_log.error(error);
    return 1;
  }
  if (!m_options.httpTokenFile.empty() && !m_access.loadTokenFile(m_options.httpTokenFile, error)) {
    m_log.error(error);
    return 2;
  }
  return 0;
}

int Daemon::startServing() {
  std::string error;
  // Bound first: health and readiness answer during the start-up.
  if (!m_options.http.empty() && !m_http.start(m_options.http, error)) {
    m_log.error(error);
    return 2;
  }
  logStart();
  if (!m_runtime.startOrb(m_program, m_options.orbArgs, error) ||
      !m_runtime.findNaming(m_options.naming, error)) {
    m_log.error(error);
    return 2;
  }
  startHost();
  if (!m_runtime.bindService(m_options.name, m_gate, error)) {
    m_log.error(error);
    m_host.reset();
    return 2;
  }
  joinChannel();
  m_http.serveLibrary();
  announceReady();
  startAuditor();
  m_player = std::make_unique<FeedPlayer>(*m_host, m_gate, m_store.get(), m_state);
  m_http.serveFeed(m_player.get());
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
    const size_t loaded = m_stored.size();
    m_host->loadTable(std::move(m_stored));
    m_log.info("loaded " + std::to_string(loaded) + " alarms from " + m_options.store);
  }
  // The alarm gauges follow each publishing cycle: its event on the way
  // out, then its list at the plug-in manager.
  m_runtime.setEventTap([this](const quilmem::EventBase& e) { m_gauges.eventSending(e); });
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
  ordered_json ready{{"out", "ready"}, {"name", m_options.name}};
  ready["channel"] = m_options.noChannel ? ordered_json(nullptr) : ordered_json(m_options.channel);
  ready["http"] = m_options.http.empty() ? ordered_json(nullptr) : ordered_json(m_http.address());
  m_host->print(ready);
  notifyReady("serving " + m_options.name +
              (m_options.noChannel ? "" : ", publishing on " + m_options.channel));
}

// Audits skip until the feed has started the statistics. POST /api/v1/audit
// answers 503 until here; the HTTP endpoint's stop waits for an audit it
// runs, before the auditor goes.
void Daemon::startAuditor() {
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
  m_auditor->stop();
  m_runtime.shutdown(m_gate, [this] { m_host.reset(); });
  m_store.reset();
  // Lines lost to a store that failed while the server ran (a full disk)
  // are not a clean run, even though each was reported when it came.
  const uint64_t refused = m_state.storeFailures.load();
  if (refused > 0) {
    m_log.error(std::to_string(refused) + " feed line" + (refused == 1 ? " was" : "s were") +
                " refused because the alarm store could not keep " +
                (refused == 1 ? "it" : "them") + " (not stored, not played)");
    return 1;
  }
  return 0;
}

}  // namespace rtstat::server
