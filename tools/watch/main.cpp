// rtstat-watch: follows the NE status events of rtstatd servers on an event
// channel, keeps a view of every node's counts, repairs it through the
// servers' statistics service, and shows it as JSON Lines or as a terminal
// panel. With --recording it builds the view from a recording of `events`.
//
// This file reads the options and wires the parts of watch/ together: the
// servers' connections, the channel's consumer and its inbox, the watch
// loop, and the view's sinks (the JSON Lines, the panel).
//
// Threads: the ORB's threads deliver pushes into the inbox (decoded there);
// the main thread alone owns the view, applies events, talks to the servers,
// checks the channel connection and writes the output; the liveness
// checker's thread asks each --server whether it answers.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

#include "live/BuildInfo.h"
#include "live/Log.h"
#include "live/OrbHelp.h"
#include "live/OrbSsl.h"
#include "watch/ChannelConsumer.h"
#include "watch/CorbaServers.h"
#include "watch/HttpSink.h"
#include "watch/Inbox.h"
#include "watch/JsonLinesSink.h"
#include "watch/OnceView.h"
#include "watch/Panel.h"
#include "watch/RecordingView.h"
#include "watch/ServerChecks.h"
#include "watch/ViewSink.h"
#include "watch/Warnings.h"
#include "watch/WatchLoop.h"
#include "watch/WatchOptions.h"
#include "watch/WatchStats.h"

#ifndef RTSTAT_VERSION
#define RTSTAT_VERSION "unknown"
#endif

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void onStopSignal(int) { g_stopSignal = 1; }

volatile std::sig_atomic_t g_hangup = 0;

extern "C" void onHangup(int) { g_hangup = 1; }

// Test hook: slows every apply, to play a consumer that falls behind.
long applyDelayMs() {
  const char* value = std::getenv("RTSTAT_WATCH_APPLY_DELAY_MS");
  if (value == nullptr) return 0;
  const long ms = std::strtol(value, nullptr, 10);
  return ms > 0 ? ms : 0;
}

// Test hook: the Nth status event is lost without a gap, for the verify.
long dropEvent() {
  const char* value = std::getenv("RTSTAT_WATCH_DROP_EVENT");
  if (value == nullptr) return 0;
  const long n = std::strtol(value, nullptr, 10);
  return n > 0 ? n : 0;
}

// How often each --server's liveness is checked, and how long a check may
// take: a dead server is unreachable within some 4 seconds.
constexpr std::chrono::milliseconds kCheckPeriod{2000};
constexpr unsigned long kCheckTimeoutMs = 2000;

// What else a server that cannot be connected to may mean: its service
// offered over the ORB's SSL transport alone, to callers of its CA.
std::string sslHint(const rtstat::watch::WatchOptions& options) {
  if (options.orbSsl.certFile.empty()) {
    return "; or it takes calls over the ORB's SSL transport alone: give "
           "--orb-ssl-cert, --orb-ssl-key and --orb-ssl-ca";
  }
  return "; or, over the ORB's SSL transport, its certificate is not of --orb-ssl-ca " +
         options.orbSsl.caFile + " or it refused this watch's certificate";
}

// The live watch on the channel, until a stop; the exit status.
int follow(CORBA::ORB_ptr orb, rtstat::watch::CorbaServers& servers,
           const rtstat::watch::WatchOptions& options, rtstat::live::Log& log) {
  rtstat::watch::Inbox inbox;
  rtstat::watch::SkipReporter skips(log);
  PortableServer::Servant_var<rtstat::watch::ChannelConsumer> consumer =
      new rtstat::watch::ChannelConsumer(inbox, skips);
  CosEventComm::PushConsumer_var consumerRef;
  try {
    CORBA::Object_var poaObj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
    PortableServer::ObjectId_var id = poa->activate_object(consumer);
    CORBA::Object_var ref = poa->id_to_reference(id);
    consumerRef = CosEventComm::PushConsumer::_narrow(ref);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
  } catch (const CORBA::Exception& e) {
    log.error("cannot start the push consumer: " + rtstat::live::describe(e));
    return 2;
  }
  servers.setConsumer(consumerRef);
  std::string error;
  if (!servers.joinChannel(error)) {
    log.error(error);
    return 2;
  }
  if (options.servers.empty()) {
    log.warning("following the channel \"" + options.channel +
                "\" alone: without --server, lost events cannot be repaired");
  }

  // The sinks: the counters first (the others read them), the web view
  // with --http, then JSON Lines when asked or when standard output is no
  // terminal, otherwise the panel.
  const bool json = options.json || !isatty(STDOUT_FILENO);
  const rtstat::watch::LevelNames levels(options.levelNames);
  rtstat::watch::ViewSinks sinks;
  rtstat::watch::WatchStats stats(options.servers);
  sinks.add(&stats);
  // The guard outlives the web view that calls it; the view is set before
  // it serves.
  rtstat::watch::HttpSink* refusalsTo = nullptr;
  rtstat::live::WebGuard guard(log, [&refusalsTo] {
    if (refusalsTo != nullptr) refusalsTo->authRefused();
  });
  std::unique_ptr<rtstat::watch::HttpSink> web;
  std::string title = "rtstat-watch  channel " + options.channel;
  if (!options.http.empty()) {
    rtstat::watch::HttpSink::Settings settings;
    settings.host = options.httpHost;
    settings.port = options.httpPort;
    if (!guard.load(options.webConfig, options.webOpenHealthz, error)) {
      log.error(error);
      inbox.close();
      servers.leaveChannel();
      return 2;
    }
    settings.web = &guard;
    web = std::make_unique<rtstat::watch::HttpSink>(settings, stats, skips, levels);
    refusalsTo = web.get();
    if (!web->start(error)) {
      log.error(error);
      inbox.close();
      servers.leaveChannel();
      return 2;
    }
    const std::string scheme = guard.tls() ? "https://" : "http://";
    log.info("web view on " + scheme + web->address() + "/");
    title += "  web " + scheme + web->address() + "/";
    sinks.add(web.get());
  }
  rtstat::watch::JsonLinesSink jsonLines(std::cout);
  std::unique_ptr<rtstat::watch::Panel> panel;
  if (json) {
    sinks.add(&jsonLines);
  } else {
    panel = std::make_unique<rtstat::watch::Panel>(title, stats, skips, levels);
    sinks.add(panel.get());
  }
  skips.setQuiet(sinks.holdsTerminal());

  rtstat::watch::WatchSettings settings{options.servers, options.channel, options.untilQuiet,
                                     applyDelayMs(), nullptr};
  settings.verifyEvery = options.verifyEvery;
  settings.dropEvent = dropEvent();
  // SIGHUP reads the web configuration again, between two turns of the
  // loop; connections in flight keep going. A panel in a terminal keeps
  // the default: the terminal's hang-up ends it.
  if (web != nullptr && !options.webConfig.empty() && !sinks.holdsTerminal()) {
    struct sigaction hup {};
    hup.sa_handler = onHangup;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
  }
  const auto stopOrReload = [&guard, &options, &log] {
    if (g_hangup != 0) {
      g_hangup = 0;
      log.info("SIGHUP: reading the web configuration " + options.webConfig +
               " and its certificates, key and users again");
      guard.reload();
    }
    return g_stopSignal != 0;
  };
  rtstat::watch::ChannelConsumer* c = consumer.in();
  rtstat::watch::WatchLoop watch(
      settings, servers, inbox, sinks, skips, log, [c] { return c->takeDisconnected(); },
      stopOrReload);
  // Each --server's liveness, on a thread of its own: a server that hangs
  // costs that thread its time-out, never the view's.
  rtstat::watch::ServerChecker checker(
      options.servers,
      [&servers](const std::string& server, std::string& message) {
        return servers.probe(server, message, kCheckTimeoutMs);
      },
      kCheckPeriod);
  watch.setServerChecks([&checker] { return checker.take(); });
  checker.start();
  const int status = watch.run();
  checker.stop();
  // Releases a push waiting for room before the channel is told to stop.
  inbox.close();
  servers.leaveChannel();
  panel.reset();  // gives the terminal back before the last view
  const std::string skipped = skips.summary();
  if (!json && !skipped.empty()) log.warning(skipped);
  if (json || options.untilQuiet >= 0) {
    rtstat::watch::printLine(std::cout, rtstat::watch::viewLine(watch.view().statuses()));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  rtstat::live::Log log("rtstat-watch", std::cerr);
  log.setJournal(rtstat::live::isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
  rtstat::watch::WatchOptions options;
  const rtstat::live::ParsedArgs parsed = rtstat::watch::parseWatchOptions(argc, argv, options);
  log.setFormat(options.logFormat);
  const int answered = rtstat::live::answerParse(parsed, rtstat::live::versionText("rtstat-watch"),
                                                 rtstat::watch::watchUsage(), std::cout, log);
  if (answered >= 0) return answered;
  rtstat::live::OrbMessagesToLog orbMessages(log);

  // The servers over the ORB's SSL transport: the files checked and handed
  // to the transport before the ORB starts. The watch keeps its plain
  // endpoint: the event service pushes to it in plain TCP.
  if (!options.orbSsl.certFile.empty()) {
    std::string error;
    if (!rtstat::live::useOrbSsl(options.orbSsl, error)) {
      log.error(error);
      return 2;
    }
  }

  // The ORB: loopback only, and no call may hang the watch.
  std::vector<rtstat::live::OrbDefault> defaults = rtstat::live::liveOrbDefaults();
  defaults.push_back({"-ORBclientConnectTimeOutPeriod", "3000"});
  std::vector<std::string> orbArgs = rtstat::live::orbArguments(argv[0], defaults, options.orbArgs);

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  CORBA::ORB_var orb;
  try {
    orb = rtstat::live::initOrb(orbArgs);
  } catch (const CORBA::Exception& e) {
    log.error("cannot start the ORB: " + rtstat::live::describe(e));
    return 2;
  }
  int status = 2;
  if (!options.recording.empty()) {
    status = rtstat::watch::showRecording(options.recording, options.json, std::cout, log);
    orb->destroy();
    return status;
  }

  rtstat::watch::CorbaServers servers(orb, options.naming, options.channel);
  std::string error;
  bool ready = servers.connectNaming(error);
  // Every server must be there when the watch starts: a name mistyped or a
  // server that is not running is better told now than as a view that never
  // gets repaired. Later outages are waited out.
  for (size_t i = 0; ready && i < options.servers.size(); ++i) {
    ready = servers.serverAnswers(options.servers[i], error);
    if (!ready && error.find("TRANSIENT") != std::string::npos) error += sslHint(options);
  }
  if (!ready) {
    log.error(error);
  } else if (options.once) {
    status = rtstat::watch::showOnce(servers, options.servers, std::cout, log);
  } else {
    status = follow(orb, servers, options, log);
    if (status == 0) orb->shutdown(true);
  }
  orb->destroy();
  return status;
}
