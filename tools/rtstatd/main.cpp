// rtstatd: the reference host as a server. Plays an alarm feed through the
// rtstat library with the real clock, serves the query facade as the CORBA
// object quilmfm::StatisticService bound in the naming service, and pushes
// every event the library sends onto a CORBA event channel.
//
// This file reads the options and wires the parts of server/ together:
// the feed file and its player (store, then play under the library gate),
// the runtime (ORB, naming, service, channel, shutdown order), the runtime
// state and metrics that every part counts into, the HTTP endpoint and the
// alarm gauges, the self-audit, the log that writes standard error, and the
// word to the service manager.
//
// Threads: the main thread plays the feed and then waits for SIGINT or
// SIGTERM; the ORB's threads run the servant; the library's publishing
// thread pushes events through the channel's back end and keeps the alarm
// gauges; the channel supplier's own thread rejoins after an outage; the
// HTTP server's threads answer HTTP requests; the auditor's thread runs the
// periodic audits.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/HostServices.h"
#include "server/SqliteAlarmStore.h"
#include "live/Log.h"
#include "scenario/Replay.h"
#include "server/AlarmGauges.h"
#include "server/Auditor.h"
#include "server/FeedAccess.h"
#include "server/FeedFile.h"
#include "server/FeedPlayer.h"
#include "server/HeapPolicy.h"
#include "server/HttpEndpoint.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/ServerOptions.h"
#include "server/ServerRuntime.h"
#include "server/ServiceNotify.h"
#include "server/StopSignal.h"

#ifndef RTSTAT_VERSION
#define RTSTAT_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using nlohmann::ordered_json;
  rtstat::server::bindHeapThresholds();  // first: before any other thread
  rtstat::live::Log log("rtstatd", std::cerr);
  log.setJournal(rtstat::live::isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));

  rtstat::server::ServerOptions options;
  const rtstat::live::ParsedArgs parsed = rtstat::server::parseServerOptions(argc, argv, options);
  log.setFormat(options.logFormat);
  const int answered = rtstat::live::answerParse(parsed, RTSTAT_VERSION, rtstat::server::serverUsage(),
                                              std::cout, log);
  if (answered >= 0) return answered;
  // Declared before the runtime: the ORB's messages reach the log until the
  // ORB is gone.
  rtstat::live::OrbMessagesToLog orbMessages(log);

  std::string error;
  rtstat::server::FeedFile feed;
  if (!feed.open(options.feed, error)) {
    log.error(error);
    return 2;
  }

  std::unique_ptr<rtstat::server::AlarmStore> store;
  std::vector<quilmfm::AlmRecord_t> stored;
  if (!options.store.empty()) {
    try {
      store = std::make_unique<rtstat::server::SqliteAlarmStore>(options.store);
      stored = store->load();
    } catch (const rtstat::server::StoreError& e) {
      log.error(e.what());
      return 2;
    }
  }

  rtstat::server::StopSignal stop;
  if (!stop.install(error)) {
    log.error(error);
    return 1;
  }

  rtstat::server::FeedAccess access;
  if (!options.httpTokenFile.empty() && !access.loadTokenFile(options.httpTokenFile, error)) {
    log.error(error);
    return 2;
  }

  rtstat::server::RuntimeState state(RTSTAT_VERSION);
  rtstat::server::LibraryGate gate;
  rtstat::server::AlarmGauges gauges(state.metrics, static_cast<size_t>(options.metricsPerNe));
  gate.onStopped([&gauges] { gauges.libraryStopped(); });
  // Bound first: health and readiness answer during the start-up.
  rtstat::server::HttpEndpoint http(state, gate, access, log, !options.noChannel);
  if (!options.http.empty() && !http.start(options.http, error)) {
    log.error(error);
    return 2;
  }
  // Destroyed after the host: a failed start destroys the ORB last.
  rtstat::server::ServerRuntime runtime(log, state, stop);
  if (!runtime.startOrb(argv[0], options.orbArgs, error) ||
      !runtime.findNaming(options.naming, error)) {
    log.error(error);
    return 2;
  }

  rtstat::scenario::Options hostOptions;
  hostOptions.realClock = true;
  hostOptions.root = options.root;
  hostOptions.printPublished = false;  // events go to the channel, not to standard output
  hostOptions.traceLevel = options.traceLevel;
  hostOptions.traceSink = std::make_shared<rtstat::live::LogTraceSink>(log);
  auto host = std::make_unique<rtstat::scenario::Replay>(hostOptions, std::cout);
  if (!stored.empty()) {
    const size_t loaded = stored.size();
    host->loadTable(std::move(stored));
    log.info("loaded " + std::to_string(loaded) + " alarms from " + options.store);
  }

  // The alarm gauges follow each publishing cycle: its event on the way
  // out, then its list at the plug-in manager.
  runtime.setEventTap([&gauges](const quilmem::EventBase& e) { gauges.eventSending(e); });
  quilmfm::PluginManager::Instance()->setSubscriber(
      [&gauges](const std::list<quilmfm::NEStatus_t>& statuses) { gauges.published(statuses); });

  if (!runtime.bindService(options.name, gate, error)) {
    log.error(error);
    host.reset();
    return 2;
  }
  if (options.noChannel) {
    runtime.keepEventsLocal();
  } else {
    runtime.joinChannel(options.channel, options.name, gate);
  }
  http.serveLibrary();

  ordered_json ready{{"out", "ready"}, {"name", options.name}};
  ready["channel"] = options.noChannel ? ordered_json(nullptr) : ordered_json(options.channel);
  ready["http"] = options.http.empty() ? ordered_json(nullptr) : ordered_json(http.address());
  host->print(ready);
  rtstat::server::notifyReady("serving " + options.name +
                           (options.noChannel ? "" : ", publishing on " + options.channel));

  // Audits skip until the feed has started the statistics. POST
  // /api/v1/audit answers 503 until here; http.stop() below waits for an
  // audit it runs, before the auditor goes.
  rtstat::server::Auditor auditor(
      gate, state, log, [&host](const ordered_json& line) { host->print(line); },
      options.auditRepair);
  auditor.start(options.auditEvery);
  http.serveAudit(&auditor);

  rtstat::server::FeedPlayer player(*host, gate, store.get(), state);
  http.serveFeed(&player);
  const rtstat::server::FeedFile::Result fed = feed.play(player, stop, log);
  if (!fed.stopped) {
    host->print(ordered_json{{"out", "fed"}, {"lines", fed.lines}});
    stop.wait();
  }

  rtstat::server::notifyStopping();
  // Requests in progress end (or are cut) before the library stops; an
  // audit in progress, asked over HTTP or periodic, ends first.
  state.stopping = true;
  http.stop();
  auditor.stop();
  runtime.shutdown(gate, [&host] { host.reset(); });
  store.reset();
  // Lines lost to a store that failed while the server ran (a full disk)
  // are not a clean run, even though each was reported when it came.
  const uint64_t refused = state.storeFailures.load();
  if (refused > 0) {
    log.error(std::to_string(refused) + " feed line" + (refused == 1 ? " was" : "s were") +
              " refused because the alarm store could not keep " +
              (refused == 1 ? "it" : "them") + " (not stored, not played)");
    return 1;
  }
  return 0;
}
