// rtstat-watch: follows the NE status events of rtstatd servers on an event
// channel, keeps a view of every node's counts, repairs it through the
// servers' statistics service, and shows it as JSON Lines or as a terminal
// panel. With --recording it builds the view from a recording of `events`.
//
// Threads: the ORB's threads deliver pushes into the inbox (decoded there);
// the main thread alone owns the view, applies events, talks to the servers,
// checks the channel connection and writes the output.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <COS/CosEventChannelAdmin.hh>
#include <omniORB4/Naming.hh>
#include <omniORB4/CORBA.h>

#include "StatisticService.hh"
#include "live/EventDecode.h"
#include "live/OrbHelp.h"
#include "live/Recording.h"
#include "live/WatchView.h"
#include "watch/Panel.h"

namespace {

using Clock = std::chrono::steady_clock;
using quilmlive::describe;
using quilmlive::nameOf;
using quilmlive::StatusEvent;
using quilmlive::WatchView;

const char* const kUsage =
    "usage: rtstat-watch [--naming URI] [--server NAME]... [--channel NAME]\n"
    "                    [--json] [--once] [--until-quiet SECONDS]\n"
    "       rtstat-watch --recording FILE [--json]\n"
    "\n"
    "Follows the NE status events of rtstatd servers on an event channel and\n"
    "shows every node's alarm counts: a terminal panel, or JSON Lines.\n"
    "\n"
    "  --naming URI        the naming service [corbaloc::127.0.0.1:2809/NameService]\n"
    "  --server NAME       a server whose service repairs the view (repeatable);\n"
    "                      RtStat when neither --server nor --channel is given\n"
    "  --channel NAME      the event channel to follow [RtStatEvents]\n"
    "  --json              JSON Lines on standard output instead of the panel\n"
    "  --once              ask each server for all its statuses, print the view, exit\n"
    "  --until-quiet S     exit after S seconds without an event, printing the view\n"
    "  --recording FILE    no services: build the view from a recording made by\n"
    "                      the event service's `events` tool, print it, exit\n"
    "  --help, --version   this text; the program's version\n"
    "\n"
    "Options starting with -ORB go to the ORB.\n"
    "Exit status: 0 done; 1 a recording that cannot be read whole;\n"
    "2 a usage error, or a service or server that cannot be reached.\n";

const long FM_OK = 33000;
const long FM_PART_FOUND = 33001;

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void onStopSignal(int) { g_stopSignal = 1; }

struct Options {
  std::string naming = "corbaloc::127.0.0.1:2809/NameService";
  std::vector<std::string> servers;
  std::string channel = "RtStatEvents";
  bool channelGiven = false;
  bool json = false;
  bool once = false;
  double untilQuiet = -1;
  std::string recording;
  std::vector<std::string> orbArgs;
};

int usageError(const std::string& message) {
  std::cerr << "rtstat-watch: " << message << "\n" << kUsage;
  return 2;
}

// While the panel holds the terminal, the main thread's warnings go to its
// status line instead of standard error, which would write over it.
quilmwatch::Panel* g_panel = nullptr;

void warn(const std::string& message) {
  if (g_panel != nullptr) {
    g_panel->note(message);
  } else {
    std::cerr << "rtstat-watch: " << message << std::endl;
  }
}

// One line of output; when nobody reads standard output any more (a closed
// pipe), the watch stops as it would on SIGTERM.
void printLine(const std::string& line) {
  std::cout << line << '\n' << std::flush;
  if (!std::cout) g_stopSignal = 1;
}

// A skipped event is worth a warning, but a channel full of foreign events
// must not flood standard error: the first 20, then every 1000th.
// Called from the ORB's threads too: with the panel on (quiet) it only
// keeps the count and the last reason, which the panel shows.
class SkipReporter {
 public:
  void setQuiet(bool quiet) { m_quiet = quiet; }

  void skipped(const std::string& reason) {
    const unsigned long n = ++m_count;
    if (m_quiet) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_last = reason;
    } else if (n <= 20 || n % 1000 == 0) {
      std::cerr << "rtstat-watch: skipped " << reason << " (" << n << " skipped so far)"
                << std::endl;
    }
  }

  // "N skipped, the last: REASON", or empty when nothing was skipped.
  std::string summary() {
    const unsigned long n = m_count;
    if (n == 0) return std::string();
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::to_string(n) + " events skipped, the last: " + m_last;
  }

 private:
  std::atomic<bool> m_quiet{false};
  std::atomic<unsigned long> m_count{0};
  std::mutex m_mutex;
  std::string m_last;
};

// What the channel brought: a status event, or a server's start-up notice.
struct Item {
  bool serverStart = false;
  StatusEvent event;  // for a notice, only its server
};

// Decoded events from the ORB's threads to the main thread. Bounded: a
// consumer that falls far behind holds up the channel's push to it (the
// event service buffers), never the memory of this process.
class Inbox {
 public:
  void put(Item&& event) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_notFull.wait(lock, [this] { return m_events.size() < CAPACITY || m_closed; });
    if (m_closed) return;
    m_events.push_back(std::move(event));
    m_lastArrival = Clock::now();
    m_notEmpty.notify_one();
  }
  // Any event, a status event or not, counts as channel activity.
  void touch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastArrival = Clock::now();
  }
  // Moves up to a batch of events into out, waiting up to wait for one.
  void take(std::deque<Item>& out, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_notEmpty.wait_for(lock, wait, [this] { return !m_events.empty(); });
    while (!m_events.empty() && out.size() < 64) {
      out.push_back(std::move(m_events.front()));
      m_events.pop_front();
    }
    m_notFull.notify_all();
  }
  Clock::time_point lastArrival() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastArrival;
  }
  void close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_notFull.notify_all();
  }

 private:
  static const size_t CAPACITY = 10000;
  std::mutex m_mutex;
  std::condition_variable m_notEmpty;
  std::condition_variable m_notFull;
  std::deque<Item> m_events;
  Clock::time_point m_lastArrival = Clock::now();
  bool m_closed = false;
};

// The push consumer servant: decodes and hands over, nothing else.
class Consumer : public POA_CosEventComm::PushConsumer {
 public:
  // Not inlined: GCC's -Warray-bounds misreads the virtual bases of the
  // generated servant class when it sees the allocation's size as well
  // (with the sanitizers on).
  __attribute__((noinline)) Consumer(Inbox& inbox, SkipReporter& skips)
      : m_inbox(inbox), m_skips(skips) {}

  void push(const CORBA::Any& data) override {
    Item item;
    std::string reason;
    if (quilmlive::decodeStatusEvent(data, item.event, reason)) {
      m_inbox.put(std::move(item));
    } else if (quilmlive::decodeServerStart(data, item.event.server)) {
      item.serverStart = true;
      m_inbox.put(std::move(item));
    } else {
      m_inbox.touch();
      m_skips.skipped(reason);
    }
  }

  void disconnect_push_consumer() override { m_disconnected = true; }

  // True once since the channel last disconnected this consumer.
  bool takeDisconnected() { return m_disconnected.exchange(false); }

 private:
  Inbox& m_inbox;
  SkipReporter& m_skips;
  std::atomic<bool> m_disconnected{false};
};

// The naming service, the channel and the servers of one watch.
class Services {
 public:
  Services(CORBA::ORB_ptr orb, const Options& options)
      : m_orb(CORBA::ORB::_duplicate(orb)), m_options(options) {}

  // Reaches the naming service; false with a message when it cannot.
  bool connectNaming(std::string& error) {
    try {
      CORBA::Object_var obj = m_orb->string_to_object(m_options.naming.c_str());
      m_naming = CosNaming::NamingContext::_narrow(obj);
      if (CORBA::is_nil(m_naming)) {
        error = "no naming service at " + m_options.naming;
        return false;
      }
      // _narrow may not have called out: make sure it answers.
      if (m_naming->_non_existent()) {
        error = "no naming service at " + m_options.naming;
        return false;
      }
      return true;
    } catch (const CORBA::Exception& e) {
      error = "cannot reach the naming service at " + m_options.naming + ": " + describe(e);
      return false;
    }
  }

  // The statistics service bound under name, or nil with a message.
  quilmfm::StatisticService_ptr server(const std::string& name, std::string& error) {
    try {
      CORBA::Object_var obj = m_naming->resolve(nameOf(name));
      quilmfm::StatisticService_var service = quilmfm::StatisticService::_narrow(obj);
      if (CORBA::is_nil(service)) {
        error = "\"" + name + "\" in the naming service is not a statistics service";
        return quilmfm::StatisticService::_nil();
      }
      return service._retn();
    } catch (const CosNaming::NamingContext::NotFound&) {
      error = "no server named \"" + name + "\" in the naming service at " + m_options.naming;
    } catch (const CORBA::Exception& e) {
      error = "cannot look up server \"" + name + "\": " + describe(e);
    }
    return quilmfm::StatisticService::_nil();
  }

  // True when server is bound and its service answers.
  bool serverAnswers(const std::string& name, std::string& error) {
    quilmfm::StatisticService_var service = server(name, error);
    if (CORBA::is_nil(service)) return false;
    try {
      if (!service->_non_existent()) return true;
      error = "server \"" + name + "\" is bound in the naming service but its service is gone";
    } catch (const CORBA::Exception& e) {
      error = "server \"" + name + "\" does not answer: " + describe(e);
    }
    return false;
  }

  // All statuses of server (time stamp 0) into statuses, its result code
  // into rc; false when the server cannot be reached.
  bool fetchAll(const std::string& name, quilmfm::NEStatusSeq_var& statuses, CORBA::Long& rc,
                std::string& error) {
    quilmfm::StatisticService_var service = server(name, error);
    if (CORBA::is_nil(service)) return false;
    try {
      CORBA::LongLong timestamp = 0;
      rc = service->getNEStatus(statuses.out(), timestamp);
      return true;
    } catch (const CORBA::Exception& e) {
      error = "cannot query server \"" + name + "\": " + describe(e);
      return false;
    }
  }

  bool requestFullRefresh(const std::string& name, std::string& error) {
    quilmfm::StatisticService_var service = server(name, error);
    if (CORBA::is_nil(service)) return false;
    try {
      service->requestFullRefresh();
      return true;
    } catch (const CORBA::Exception& e) {
      error = "cannot ask server \"" + name + "\" for a full refresh: " + describe(e);
      return false;
    }
  }

  // Joins the channel as a push consumer; a connection that still exists
  // (the event service came back with it) is kept.
  bool joinChannel(CosEventComm::PushConsumer_ptr consumer, std::string& error) {
    try {
      if (!CORBA::is_nil(m_proxy)) {
        if (!m_proxy->_non_existent()) return true;
        m_proxy = CosEventChannelAdmin::ProxyPushSupplier::_nil();
      }
      CORBA::Object_var obj = m_naming->resolve(nameOf(m_options.channel));
      CosEventChannelAdmin::EventChannel_var channel =
          CosEventChannelAdmin::EventChannel::_narrow(obj);
      if (CORBA::is_nil(channel)) {
        error = "\"" + m_options.channel + "\" in the naming service is not an event channel";
        return false;
      }
      CosEventChannelAdmin::ConsumerAdmin_var admin = channel->for_consumers();
      CosEventChannelAdmin::ProxyPushSupplier_var proxy = admin->obtain_push_supplier();
      proxy->connect_push_consumer(consumer);
      m_proxy = proxy._retn();
      return true;
    } catch (const CosNaming::NamingContext::NotFound&) {
      error = "no event channel named \"" + m_options.channel + "\" in the naming service at " +
              m_options.naming;
    } catch (const CORBA::Exception& e) {
      error = "cannot join the event channel \"" + m_options.channel + "\": " + describe(e);
    }
    return false;
  }

  // True while the channel still holds this watch's connection.
  bool channelAlive() {
    if (CORBA::is_nil(m_proxy)) return false;
    try {
      return !m_proxy->_non_existent();
    } catch (const CORBA::Exception&) {
      return false;
    }
  }

  void leaveChannel() {
    if (CORBA::is_nil(m_proxy)) return;
    try {
      m_proxy->disconnect_push_supplier();
    } catch (const CORBA::Exception&) {
      // Gone already: nothing to leave.
    }
    m_proxy = CosEventChannelAdmin::ProxyPushSupplier::_nil();
  }

 private:
  CORBA::ORB_var m_orb;
  const Options& m_options;
  CosNaming::NamingContext_var m_naming;
  CosEventChannelAdmin::ProxyPushSupplier_var m_proxy;
};

// Output of the view and its changes: JSON Lines, or the panel.
class Output {
 public:
  Output(bool json, quilmwatch::Panel* panel) : m_json(json), m_panel(panel) {}
  bool json() const { return m_json; }
  void view(const WatchView& view) {
    if (m_json) printLine(quilmlive::viewLine(view.statuses()));
  }
  void event(const StatusEvent& e) {
    if (m_json) printLine(quilmlive::eventLine(e.server, e.statusTimeStamp, e.statuses.length()));
  }
  void resync(const std::string& server, const std::string& reason) {
    if (m_json) printLine(quilmlive::resyncLine(server, reason));
    if (m_panel != nullptr) m_panel->note("resync " + server + ": " + reason);
  }

 private:
  bool m_json;
  quilmwatch::Panel* m_panel;
};

// Nodes reported by two servers, each told once; a few names per event.
void warnConflicts(const std::vector<quilmlive::ViewStatus>& conflicts, const std::string& by) {
  const size_t listed = 5;
  for (size_t i = 0; i < conflicts.size() && i < listed; ++i) {
    warn("node " + conflicts[i].fdn + " (type " + std::to_string(conflicts[i].type) +
         ") is reported by " + by + " and by another server: the latest event wins");
  }
  if (conflicts.size() > listed) {
    warn("and " + std::to_string(conflicts.size() - listed) + " more nodes reported by " + by +
         " and by another server");
  }
}

long applyDelayMs() {
  // Test hook: slows every apply, to play a consumer that falls behind.
  const char* value = std::getenv("RTSTAT_WATCH_APPLY_DELAY_MS");
  if (value == nullptr) return 0;
  const long ms = std::strtol(value, nullptr, 10);
  return ms > 0 ? ms : 0;
}

// The live watch: the main thread's loop.
class Watch {
 public:
  Watch(const Options& options, Services& services, Inbox& inbox, Consumer& consumer,
        CosEventComm::PushConsumer_ptr consumerRef, Output& output, quilmwatch::Panel* panel,
        SkipReporter& skips)
      : m_options(options),
        m_services(services),
        m_inbox(inbox),
        m_consumer(consumer),
        m_consumerRef(consumerRef),
        m_output(output),
        m_panel(panel),
        m_skips(skips),
        m_delayMs(applyDelayMs()) {
    for (const std::string& s : options.servers) m_repairable.insert(s);
  }

  int run() {
    for (const std::string& s : m_options.servers) resync(s, "join");
    m_output.view(m_view);
    if (m_panel != nullptr) m_panel->draw(m_view);

    Clock::time_point nextCheck = Clock::now() + CHECK_PERIOD;
    std::deque<Item> batch;
    for (;;) {
      if (g_stopSignal != 0) break;
      if (m_panel != nullptr && m_panel->quitRequested()) break;
      batch.clear();
      m_inbox.take(batch, std::chrono::milliseconds(100));
      for (const Item& item : batch) {
        if (item.serverStart) {
          started(item.event.server);
        } else {
          apply(item.event);
        }
      }
      if (m_panel != nullptr) {
        m_panel->skipped(m_skips.summary());
        m_panel->draw(m_view);
      }

      const Clock::time_point now = Clock::now();
      if (m_consumer.takeDisconnected() || now >= nextCheck) {
        checkChannel();
        nextCheck = Clock::now() + CHECK_PERIOD;
      }
      retryPending(now);
      if (m_options.untilQuiet >= 0 && batch.empty() &&
          now - m_inbox.lastArrival() >= std::chrono::duration<double>(m_options.untilQuiet)) {
        break;
      }
    }
    return 0;
  }

  const WatchView& view() const { return m_view; }

 private:
  static constexpr std::chrono::seconds CHECK_PERIOD{2};
  static constexpr std::chrono::seconds RETRY_PERIOD{3};
  static constexpr std::chrono::seconds MAX_RETRY_PERIOD{30};

  // A server built its statistics anew: what the view holds of it is of its
  // previous life.
  void started(const std::string& server) {
    m_view.serverStarted(server);
    if (m_repairable.count(server) != 0) {
      resync(server, "restart");
    } else if (!m_view.serverStatuses(server).empty()) {
      warn("server \"" + server +
           "\" started again: it is not a --server of this watch, so its view cannot be "
           "repaired");
    }
  }

  void apply(const StatusEvent& e) {
    if (m_delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
    const WatchView::ApplyResult r = m_view.apply(e.server, e.statusTimeStamp, e.statuses);
    m_output.event(e);
    if (m_panel != nullptr) m_panel->counted(e);
    warnConflicts(r.conflicts, "server \"" + e.server + "\"");
    if (r.resync == WatchView::Resync::NONE) return;
    const std::string reason = quilmlive::resyncReason(r.resync);
    if (m_repairable.count(e.server) != 0) {
      resync(e.server, reason);
    } else if (m_unrepairableTold.insert(e.server + "/" + reason).second) {
      warn(std::string(r.resync == WatchView::Resync::GAP ? "events of server \"" + e.server +
                                                                "\" were lost"
                                                          : "server \"" + e.server +
                                                                "\" started again") +
           ": it is not a --server of this watch, so its view cannot be repaired");
    }
  }

  // Asks server for its whole state: its full query now (so that the view
  // is right even when the server has nothing to publish), then a full
  // refresh on the channel, which orders the state with the events. A server
  // that cannot be reached is tried again; one that answers but has no
  // statistics to give (not started, or stopped) keeps the channel's view.
  void resync(const std::string& server, const std::string& reason) {
    m_output.resync(server, reason);
    std::string error;
    quilmfm::NEStatusSeq_var statuses;
    CORBA::Long rc = 0;
    bool reached = m_services.fetchAll(server, statuses, rc, error);
    if (reached && (rc == FM_OK || rc == FM_PART_FOUND)) {
      m_view.replaceServer(server, statuses.in());
    } else if (reached) {
      warn("server \"" + server + "\" has no statistics to give (code " + std::to_string(rc) +
           "): the view keeps what the channel brings");
    }
    if (reached) reached = m_services.requestFullRefresh(server, error);
    if (reached) {
      m_pending.erase(server);
      return;
    }
    // 3 s, then twice as long each time up to 30 s: a server that is down
    // for long is not called at every turn.
    auto it = m_pending.find(server);
    const std::chrono::seconds wait =
        it == m_pending.end() ? RETRY_PERIOD : std::min(it->second.wait * 2, MAX_RETRY_PERIOD);
    warn(error + "; trying again in " + std::to_string(wait.count()) + " s");
    m_pending[server] = Pending{Clock::now() + wait, wait, reason};
  }

  void retryPending(Clock::time_point now) {
    std::vector<std::pair<std::string, std::string>> due;
    for (const auto& p : m_pending) {
      if (p.second.at <= now) due.emplace_back(p.first, p.second.reason);
    }
    for (const auto& d : due) resync(d.first, d.second);
  }

  void checkChannel() {
    if (m_services.channelAlive()) {
      if (!m_lostChannel) return;
    } else if (!m_lostChannel) {
      m_lostChannel = true;
      warn("lost the connection to the event channel \"" + m_options.channel +
           "\"; joining again");
    }
    std::string error;
    if (!m_services.joinChannel(m_consumerRef, error)) {
      if (!m_toldJoinFailure) warn(error + "; trying again");
      m_toldJoinFailure = true;
      return;
    }
    m_lostChannel = false;
    m_toldJoinFailure = false;
    warn("joined the event channel \"" + m_options.channel + "\" again");
    if (m_options.servers.empty()) {
      warn("events sent while the channel was away are lost: without --server the view "
           "cannot be repaired");
    }
    for (const std::string& s : m_options.servers) resync(s, "reconnect");
  }

  const Options& m_options;
  Services& m_services;
  Inbox& m_inbox;
  Consumer& m_consumer;
  CosEventComm::PushConsumer_ptr m_consumerRef;
  Output& m_output;
  quilmwatch::Panel* m_panel;
  SkipReporter& m_skips;
  const long m_delayMs;
  WatchView m_view;
  std::set<std::string> m_repairable;
  std::set<std::string> m_unrepairableTold;
  // Resyncs that could not reach their server: when to try again, and why.
  struct Pending {
    Clock::time_point at;
    std::chrono::seconds wait;
    std::string reason;
  };
  std::map<std::string, Pending> m_pending;
  bool m_lostChannel = false;
  bool m_toldJoinFailure = false;
};

constexpr std::chrono::seconds Watch::CHECK_PERIOD;
constexpr std::chrono::seconds Watch::RETRY_PERIOD;
constexpr std::chrono::seconds Watch::MAX_RETRY_PERIOD;

int runRecording(const Options& options) {
  quilmlive::RecordingReader* reader = nullptr;
  std::unique_ptr<quilmlive::RecordingReader> owner;
  try {
    owner = std::make_unique<quilmlive::RecordingReader>(options.recording);
    reader = owner.get();
  } catch (const quilmlive::RecordingError& e) {
    warn(e.what());
    return 1;
  }
  WatchView view;
  SkipReporter skips;
  std::set<std::string> told;
  int status = 0;
  try {
    quilmlive::RecordedEvent record;
    while (reader->next(record)) {
      StatusEvent e;
      std::string reason;
      std::string started;
      if (quilmlive::decodeServerStart(record.event, started)) {
        view.serverStarted(started);
        if (!view.serverStatuses(started).empty()) {
          warn("record " + std::to_string(reader->records()) + ": server \"" + started +
               "\" started again: a recording cannot be repaired");
        }
        continue;
      }
      if (!quilmlive::decodeStatusEvent(record.event, e, reason)) {
        skips.skipped("record " + std::to_string(reader->records()) + ": " + reason);
        continue;
      }
      const WatchView::ApplyResult r = view.apply(e.server, e.statusTimeStamp, e.statuses);
      if (options.json) printLine(quilmlive::eventLine(e.server, e.statusTimeStamp, e.statuses.length()));
      if (r.resync != WatchView::Resync::NONE) {
        warn("record " + std::to_string(reader->records()) + ": " +
             (r.resync == WatchView::Resync::GAP ? "events of server \"" + e.server +
                                                       "\" are missing"
                                                 : "server \"" + e.server + "\" started again") +
             " (StatusTimeStamp " + std::to_string(e.statusTimeStamp) +
             "): a recording cannot be repaired");
      }
      warnConflicts(r.conflicts, "server \"" + e.server + "\"");
    }
  } catch (const quilmlive::RecordingError& e) {
    warn(std::string(e.what()) + "; the view below holds the " +
         std::to_string(reader->records()) + " records before it");
    status = 1;
  }
  printLine(quilmlive::viewLine(view.statuses()));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "rtstat-watch " << RTSTAT_VERSION << "\n";
      return 0;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--once") {
      options.once = true;
    } else if (arg == "--naming" || arg == "--server" || arg == "--channel" ||
               arg == "--until-quiet" || arg == "--recording") {
      if (!value(v) || v.empty()) return usageError(arg + " needs a value");
      if (arg == "--naming") {
        options.naming = v;
      } else if (arg == "--server") {
        if (v.find('.') != std::string::npos || v.find('/') != std::string::npos) {
          return usageError("--server " + v + ": a name has no dot and no slash");
        }
        options.servers.push_back(v);
      } else if (arg == "--channel") {
        if (v.find('.') != std::string::npos || v.find('/') != std::string::npos) {
          return usageError("--channel " + v + ": a name has no dot and no slash");
        }
        options.channel = v;
        options.channelGiven = true;
      } else if (arg == "--until-quiet") {
        char* end = nullptr;
        options.untilQuiet = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0' || !(options.untilQuiet >= 0) ||
            options.untilQuiet > 86400.0 * 365) {
          return usageError("--until-quiet needs a number of seconds, not " + v);
        }
      } else {
        options.recording = v;
      }
    } else if (arg.rfind("-ORB", 0) == 0) {
      options.orbArgs.push_back(arg);
      if (i + 1 < argc) options.orbArgs.push_back(argv[++i]);
    } else {
      return usageError("unknown argument " + arg);
    }
  }
  const bool live = options.recording.empty();
  if (!live && (options.once || options.untilQuiet >= 0 || !options.servers.empty() ||
                options.channelGiven)) {
    return usageError("--recording takes no service options");
  }
  if (live && options.servers.empty() && !options.channelGiven) {
    options.servers.push_back("RtStat");
  }
  if (options.once && options.servers.empty()) {
    return usageError("--once needs a --server to ask");
  }

  // The ORB: loopback only, and no call may hang the watch.
  std::vector<std::string> orbArgs = {argv[0],
                                      "-ORBendPoint",
                                      "giop:tcp:127.0.0.1:",
                                      "-ORBclientCallTimeOutPeriod",
                                      "5000",
                                      "-ORBclientConnectTimeOutPeriod",
                                      "3000",
                                      "-ORBgiopMaxMsgSize",
                                      "268435456"};
  orbArgs.insert(orbArgs.end(), options.orbArgs.begin(), options.orbArgs.end());
  std::vector<char*> orbArgv;
  for (std::string& a : orbArgs) orbArgv.push_back(&a[0]);
  orbArgv.push_back(nullptr);
  int orbArgc = static_cast<int>(orbArgs.size());

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(orbArgc, orbArgv.data());
  } catch (const CORBA::Exception& e) {
    std::cerr << "rtstat-watch: cannot start the ORB: " << describe(e) << "\n";
    return 2;
  }
  if (!live) {
    const int status = runRecording(options);
    orb->destroy();
    return status;
  }

  Services services(orb, options);
  std::string error;
  if (!services.connectNaming(error)) {
    warn(error);
    orb->destroy();
    return 2;
  }
  // Every server must be there when the watch starts: a name mistyped or a
  // server that is not running is better told now than as a view that never
  // gets repaired. Later outages are waited out.
  for (const std::string& s : options.servers) {
    if (!services.serverAnswers(s, error)) {
      warn(error);
      orb->destroy();
      return 2;
    }
  }

  if (options.once) {
    WatchView view;
    for (const std::string& s : options.servers) {
      quilmfm::NEStatusSeq_var statuses;
      CORBA::Long rc = 0;
      if (!services.fetchAll(s, statuses, rc, error)) {
        warn(error);
        orb->destroy();
        return 2;
      }
      if (rc != FM_OK && rc != FM_PART_FOUND) {
        warn("server \"" + s + "\" has no statistics to give (code " + std::to_string(rc) + ")");
        orb->destroy();
        return 2;
      }
      view.replaceServer(s, statuses.in());
    }
    printLine(quilmlive::viewLine(view.statuses()));
    orb->destroy();
    return 0;
  }

  const bool json = options.json || !isatty(STDOUT_FILENO);
  Inbox inbox;
  SkipReporter skips;
  int status = 0;
  {
    PortableServer::Servant_var<Consumer> consumer = new Consumer(inbox, skips);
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
      warn("cannot start the push consumer: " + describe(e));
      orb->destroy();
      return 2;
    }
    if (!services.joinChannel(consumerRef, error)) {
      warn(error);
      orb->destroy();
      return 2;
    }
    if (options.servers.empty()) {
      warn("following the channel \"" + options.channel +
           "\" alone: without --server, lost events cannot be repaired");
    }

    std::unique_ptr<quilmwatch::Panel> panel;
    if (!json) {
      panel = std::make_unique<quilmwatch::Panel>(options.channel, options.servers);
      g_panel = panel.get();
      skips.setQuiet(true);
    }
    Output output(json, panel.get());
    Watch watch(options, services, inbox, *consumer, consumerRef, output, panel.get(), skips);
    status = watch.run();
    // Releases a push waiting for room before the channel is told to stop.
    inbox.close();
    services.leaveChannel();
    g_panel = nullptr;
    if (panel) panel.reset();  // gives the terminal back before the last view
    const std::string skipped = skips.summary();
    if (!json && !skipped.empty()) warn(skipped);
    if (json || options.untilQuiet >= 0) printLine(quilmlive::viewLine(watch.view().statuses()));
  }
  orb->shutdown(true);
  orb->destroy();
  return status;
}
