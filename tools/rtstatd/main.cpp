// rtstatd: the reference host as a server. Plays an alarm feed through the
// rtstat library with the real clock, serves the query facade as the CORBA
// object quilmfm::StatisticService bound in the naming service, and pushes
// every event the library sends onto a CORBA event channel.
//
// This file reads the options and wires the parts of server/ together:
// the feed file and its player (store, then play under the library gate),
// the runtime (ORB, naming, service, channel, shutdown order), the runtime
// state that every part counts into, the self-audit, and the log that
// writes standard error.
//
// Threads: the main thread plays the feed and then waits for SIGINT or
// SIGTERM; the ORB's threads run the servant; the library's publishing
// thread pushes events through the channel's back end; the channel
// supplier's own thread rejoins after an outage; the auditor's thread runs
// the periodic audits.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/AlarmStore.h"
#include "live/Log.h"
#include "replay/Replay.h"
#include "server/Auditor.h"
#include "server/FeedFile.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/ServerOptions.h"
#include "server/ServerRuntime.h"
#include "server/StopSignal.h"

#ifndef RTSTAT_VERSION
#define RTSTAT_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using nlohmann::ordered_json;
  quilmlive::Log log("rtstatd", std::cerr);

  quilmserver::ServerOptions options;
  const int answered =
      quilmlive::answerParse(quilmserver::parseServerOptions(argc, argv, options), RTSTAT_VERSION,
                             quilmserver::serverUsage(), std::cout, log);
  if (answered >= 0) return answered;

  std::string error;
  quilmserver::FeedFile feed;
  if (!feed.open(options.feed, error)) {
    log.error(error);
    return 2;
  }

  std::unique_ptr<quilmlive::AlarmStore> store;
  std::vector<quilmfm::AlmRecord_t> stored;
  if (!options.store.empty()) {
    try {
      store = std::make_unique<quilmlive::AlarmStore>(options.store);
      stored = store->load();
    } catch (const quilmlive::StoreError& e) {
      log.error(e.what());
      return 2;
    }
  }

  quilmserver::StopSignal stop;
  if (!stop.install(error)) {
    log.error(error);
    return 1;
  }

  quilmserver::RuntimeState state;
  quilmserver::LibraryGate gate;
  // Destroyed after the host: a failed start destroys the ORB last.
  quilmserver::ServerRuntime runtime(log, state, stop);
  if (!runtime.startOrb(argv[0], options.orbArgs, error) ||
      !runtime.findNaming(options.naming, error)) {
    log.error(error);
    return 2;
  }

  replay::Options hostOptions;
  hostOptions.realClock = true;
  hostOptions.root = options.root;
  hostOptions.printPublished = false;  // events go to the channel, not to standard output
  hostOptions.traceLevel = options.traceLevel;
  hostOptions.traceSink = std::make_shared<quilmlive::LogTraceSink>(log);
  auto host = std::make_unique<replay::Replay>(hostOptions, std::cout);
  if (!stored.empty()) {
    host->loadTable(stored);
    log.info("loaded " + std::to_string(stored.size()) + " alarms from " + options.store);
  }

  if (!runtime.bindService(options.name, gate, error)) {
    log.error(error);
    host.reset();
    return 2;
  }
  if (!options.noChannel) runtime.joinChannel(options.channel, options.name, gate);

  ordered_json ready{{"out", "ready"}, {"name", options.name}};
  ready["channel"] = options.noChannel ? ordered_json(nullptr) : ordered_json(options.channel);
  host->print(ready);

  // Audits skip until the feed has started the statistics.
  quilmserver::Auditor auditor(
      gate, state, log, [&host](const ordered_json& line) { host->print(line); },
      options.auditRepair);
  auditor.start(options.auditEvery);

  quilmserver::FeedPlayer player(*host, gate, store.get(), state);
  const quilmserver::FeedFile::Result fed = feed.play(player, stop, log);
  if (!fed.stopped) {
    host->print(ordered_json{{"out", "fed"}, {"lines", fed.lines}});
    stop.wait();
  }

  auditor.stop();
  runtime.shutdown(gate, [&host] { host.reset(); });
  store.reset();
  return 0;
}
