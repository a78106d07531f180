// rtstatd: the reference host as a server. Plays an alarm feed through the
// rtstat library with the real clock, serves the query facade as the CORBA
// object quilmfm::StatisticService bound in the naming service, and pushes
// every event the library sends onto a CORBA event channel.
//
// Threads: the main thread plays the feed and then waits for SIGINT or
// SIGTERM (the handler only writes a byte to a pipe); the ORB's threads run
// the servant; the library's publishing thread pushes events through the
// channel's back end; the channel supplier's own thread rejoins after an
// outage. Shutdown: no more requests (waiting for those in progress), the
// library stopped in its order, the channel left, then the ORB.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include "event/GXFMRealStatEvtSendTask.h"
#include "host/CurAlmMgr.h"
#include "host/EventBase.h"
#include "host/Messages.h"
#include "host/TraceClient.h"
#include "live/AlarmStore.h"
#include "live/ChannelSupplier.h"
#include "live/OrbHelp.h"
#include "live/StatisticServant.h"
#include "replay/Replay.h"
#include "replay/Scenario.h"

#ifndef RTSTAT_VERSION
#define RTSTAT_VERSION "unknown"
#endif

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const char kUsage[] =
    "usage: rtstatd [--naming URI] [--name NAME] [--channel NAME | --no-channel]\n"
    "               [--store FILE] [--trace LEVEL] [--root DIR] [FEED | -] [-ORB... options]\n"
    "\n"
    "Plays an alarm feed through the rtstat library with the real clock, serves its\n"
    "statistics as a CORBA service bound in the naming service, and pushes every event\n"
    "the library sends onto a CORBA event channel. Reads the feed from standard input\n"
    "without FEED or with -. Keeps serving after the feed until SIGINT or SIGTERM.\n"
    "\n"
    "  --naming URI    the naming service (corbaloc, corbaname or IOR)\n"
    "                  [corbaloc::127.0.0.1:2809/NameService]\n"
    "  --name NAME     the name the service is bound under, rebound at start [RtStat]\n"
    "  --channel NAME  the event channel's name in the naming service [RtStatEvents]\n"
    "  --no-channel    publish on the in-process channel only\n"
    "  --store FILE    keep the current alarm table in this SQLite file (created when\n"
    "                  missing, loaded at start)\n"
    "  --trace LEVEL   the library's trace lines of LEVEL (2 to 5) and above, on stderr\n"
    "  --root DIR      installation root for the dump files (sets QUILM_ROOT)\n"
    "  --help          this text\n"
    "  --version       the program's version\n"
    "\n"
    "The feed has the scenario format of rtstat-replay without the virtual-clock ops\n"
    "(cycle, advance, clock) and with one more op, {\"op\":\"wait\",\"ms\":N}, which pauses\n"
    "the feed for N milliseconds. A bad line is reported as FILE:LINE: message on\n"
    "stderr and skipped. Standard output: {\"out\":\"ready\",...} once the service is\n"
    "bound, the query ops' lines, {\"out\":\"fed\",\"lines\":N} after the feed.\n"
    "ORB options (-ORBname value) go to the ORB; by default it listens on\n"
    "giop:tcp:127.0.0.1: (a free port of the loopback address), gives up on a call\n"
    "after 5 s and takes messages of up to 256 MiB.\n"
    "Exit: 0 after SIGINT or SIGTERM; 2 on a usage error, a store that cannot be\n"
    "opened, or a naming service that does not answer within 10 s.\n";

const char kTable[] = "tbl_cur_alm";
constexpr int kNamingRetrySeconds = 10;

int g_signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

int usageError(const std::string& message) {
  std::cerr << "rtstatd: " << message << "\n" << kUsage;
  return 2;
}

void say(const std::string& line) { std::cerr << "rtstatd: " + line + "\n" << std::flush; }

// The library's trace lines, on standard error.
class StderrTraceSink : public quilmcommon::TraceSink {
 public:
  void write(int level, int /*module*/, const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cerr << "rtstatd: trace " << level << ": " << text << "\n" << std::flush;
  }

 private:
  std::mutex m_mutex;
};

struct Options {
  std::string naming = "corbaloc::127.0.0.1:2809/NameService";
  std::string name = "RtStat";
  std::string channel = "RtStatEvents";
  bool noChannel = false;
  std::string store;
  int traceLevel = 0;
  std::string root;
  std::string feed = "-";
};

bool validName(const std::string& name) {
  return !name.empty() && name.find('.') == std::string::npos &&
         name.find('/') == std::string::npos;
}

// Reads lines from a file descriptor, giving up when the stop pipe becomes
// readable: a feed on a silent pipe never keeps the server from stopping.
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}
  enum Result { Line, End, Stopped, Failed };

  Result next(std::string& line) {
    for (;;) {
      const size_t nl = m_buffer.find('\n', m_scan);
      if (nl != std::string::npos) {
        line.assign(m_buffer, 0, nl);
        m_buffer.erase(0, nl + 1);
        m_scan = 0;
        return Line;
      }
      m_scan = m_buffer.size();
      if (m_eof) {
        if (m_buffer.empty()) return End;
        line.swap(m_buffer);
        m_buffer.clear();
        m_scan = 0;
        return Line;
      }
      pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Failed;
      }
      if ((fds[0].revents & POLLIN) != 0) return Stopped;
      char chunk[65536];
      const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Failed;
      }
      if (n == 0) {
        m_eof = true;
      } else {
        m_buffer.append(chunk, static_cast<size_t>(n));
      }
    }
  }

 private:
  int m_fd;
  std::string m_buffer;
  size_t m_scan = 0;
  bool m_eof = false;
};

// Sleeps ms milliseconds; false when a stop signal came first.
bool pauseFeed(int64_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return true;
    pollfd fd = {g_signalPipe[0], POLLIN, 0};
    const int r = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r > 0) return false;
  }
}

// The "wait" op: {"op":"wait","ms":N}. Throws ScenarioError for a bad one.
int64_t waitMs(const json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != "op" && it.key() != "ms") {
      throw replay::ScenarioError("op \"wait\": unknown key \"" + it.key() +
                                  "\"; allowed keys: ms");
    }
  }
  if (!object.contains("ms")) throw replay::ScenarioError("op \"wait\": missing required key \"ms\"");
  const json& ms = object["ms"];
  constexpr int64_t kMaxWait = int64_t{1} << 40;  // about 35 years
  if (!ms.is_number_integer() || (ms.is_number_unsigned() && ms.get<uint64_t>() > kMaxWait) ||
      (!ms.is_number_unsigned() && (ms.get<int64_t>() < 0 || ms.get<int64_t>() > kMaxWait))) {
    // A nested value is not printed: printing recurses once per level.
    std::string shown = ms.is_array()    ? std::string("an array")
                        : ms.is_object() ? std::string("an object")
                                         : ms.dump();
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    throw replay::ScenarioError("op \"wait\": \"ms\" must be an integer from 0 to " +
                                std::to_string(kMaxWait) + ", got " + shown);
  }
  return ms.get<int64_t>();
}

// The library's lifetime as the servant and the channel's rejoin see it.
// Ops that may create or destroy the publishing task or the library run
// with the gate held exclusively; queries hold it shared.
struct Library {
  std::shared_mutex gate;
  bool taskExists = false;               // guarded by gate
  std::atomic<bool> refreshPending{false};

  // Asks for a full refresh; remembered until the publishing task exists.
  void fullRefresh() {
    std::shared_lock<std::shared_mutex> lock(gate);
    if (taskExists) {
      quilmfm::GXFMRealStatEvtSendTask::instance()->setStatAllNE();
    } else {
      refreshPending = true;
    }
  }
};

bool createsTask(const std::string& op, const json& line) {
  static const std::set<std::string> publishing = {
      "refresh", "setStatAllNE", "startGetNeStatus", "finishGetNeStatus",
      "setChangeOid2FdnFlag", "eventTimeStamp"};
  if (op == "start") return line["sendTask"].get<bool>();
  return publishing.count(op) > 0;
}

// Commits the table change of a feed line to the store before the library
// sees it. Throws StoreError.
void storeLine(quilmlive::AlarmStore& store, const std::string& op, const json& line) {
  const bool changesTable = op == "table" || (op == "post" && line["table"].get<bool>());
  if (!changesTable) return;
  store.begin();
  try {
    if (op == "table") {
      if (line.contains("set")) {
        std::vector<quilmfm::AlmRecord_t> alarms;
        for (const json& a : line["set"]) alarms.push_back(replay::alarmRecord(a));
        store.replaceAll(alarms);
      } else if (line.contains("add")) {
        for (const json& a : line["add"]) store.put(replay::alarmRecord(a));
      } else {
        for (const json& id : line["remove"]) store.remove(id.get<long>());
      }
    } else {
      const unsigned int opCode = line["opcode"].get<unsigned int>();
      const bool removes =
          opCode == quilmfm::OPCODE_DELETE_A || opCode == quilmfm::OPCODE_DELETE_B;
      for (const json& a : line["alarms"]) {
        if (removes) {
          store.remove(a["listId"].get<long>());
        } else {
          store.put(replay::alarmRecord(a));
        }
      }
    }
    store.commit();
  } catch (...) {
    store.rollback();
    throw;
  }
}

// Resolves the naming service, retrying for up to kNamingRetrySeconds.
CosNaming::NamingContext_ptr findNaming(CORBA::ORB_ptr orb, const std::string& uri,
                                        std::string& why) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kNamingRetrySeconds);
  for (;;) {
    try {
      CORBA::Object_var object = orb->string_to_object(uri.c_str());
      CosNaming::NamingContext_var naming = CosNaming::NamingContext::_narrow(object);
      if (!CORBA::is_nil(naming)) return naming._retn();
      why = "it is not a naming context";
    } catch (const CORBA::BAD_PARAM&) {
      why = "not a valid object URI";
      return CosNaming::NamingContext::_nil();
    } catch (const CORBA::Exception& e) {
      why = e._name();
    }
    if (std::chrono::steady_clock::now() >= end) return CosNaming::NamingContext::_nil();
    if (!pauseFeed(250)) {
      why = "stopped by a signal";
      return CosNaming::NamingContext::_nil();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // ORB options are the ORB's; the rest are ours. Defaults for the ORB come
  // first so that the caller's own options win.
  std::vector<std::string> ours;
  std::vector<std::string> orbArgs;
  bool endpointGiven = false;
  bool timeoutGiven = false;
  bool sizeGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-ORB", 0) == 0) {
      endpointGiven = endpointGiven || arg.rfind("-ORBendPoint", 0) == 0;
      timeoutGiven = timeoutGiven || arg == "-ORBclientCallTimeOutPeriod";
      sizeGiven = sizeGiven || arg == "-ORBgiopMaxMsgSize";
      orbArgs.push_back(arg);
      if (i + 1 < argc) orbArgs.push_back(argv[++i]);
    } else {
      ours.push_back(arg);
    }
  }

  Options options;
  bool haveFeed = false;
  for (size_t i = 0; i < ours.size(); ++i) {
    const std::string& arg = ours[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "rtstatd " << RTSTAT_VERSION << "\n";
      return 0;
    } else if (arg == "--no-channel") {
      options.noChannel = true;
    } else if (arg == "--naming" || arg == "--name" || arg == "--channel" || arg == "--store" ||
               arg == "--trace" || arg == "--root") {
      if (i + 1 >= ours.size()) return usageError(arg + " needs a value");
      const std::string value = ours[++i];
      if (arg == "--naming") {
        if (value.empty()) return usageError("--naming needs a URI");
        options.naming = value;
      } else if (arg == "--name" || arg == "--channel") {
        if (!validName(value)) {
          return usageError(arg + " takes a non-empty name without '.' or '/', got \"" + value +
                            "\"");
        }
        (arg == "--name" ? options.name : options.channel) = value;
      } else if (arg == "--store") {
        if (value.empty()) return usageError("--store needs a file");
        options.store = value;
      } else {
        const std::string error =
            replay::takeHostOption(arg, value, options.root, options.traceLevel);
        if (!error.empty()) return usageError(error);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else if (haveFeed) {
      return usageError("only one FEED may be given");
    } else {
      options.feed = arg;
      haveFeed = true;
    }
  }

  int feedFd = STDIN_FILENO;
  std::string feedName = "<stdin>";
  if (options.feed != "-") {
    feedFd = ::open(options.feed.c_str(), O_RDONLY | O_CLOEXEC);
    if (feedFd < 0) {
      std::cerr << "rtstatd: cannot open " << options.feed << ": " << std::strerror(errno) << "\n";
      return 2;
    }
    feedName = options.feed;
  }

  std::unique_ptr<quilmlive::AlarmStore> store;
  std::vector<quilmfm::AlmRecord_t> stored;
  if (!options.store.empty()) {
    try {
      store = std::make_unique<quilmlive::AlarmStore>(options.store);
      stored = store->load();
    } catch (const quilmlive::StoreError& e) {
      std::cerr << "rtstatd: " << e.what() << "\n";
      return 2;
    }
  }

  // Stop signals become a byte in a pipe; the main thread reads it.
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "rtstatd: cannot create a pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The ORB first: the library's events need it, and it must carry our
  // options (the host would otherwise initialise one with none).
  std::vector<std::string> orbArgv = {argv[0]};
  if (!endpointGiven) {
    orbArgv.push_back("-ORBendPoint");
    orbArgv.push_back("giop:tcp:127.0.0.1:");
  }
  if (!timeoutGiven) {
    orbArgv.push_back("-ORBclientCallTimeOutPeriod");
    orbArgv.push_back("5000");
  }
  if (!sizeGiven) {
    // A full refresh of a large network is one event, a full query one reply:
    // both may pass the ORB's default limit of 2 MiB.
    orbArgv.push_back("-ORBgiopMaxMsgSize");
    orbArgv.push_back("268435456");
  }
  orbArgv.insert(orbArgv.end(), orbArgs.begin(), orbArgs.end());
  std::vector<char*> orbArgvC;
  for (std::string& a : orbArgv) orbArgvC.push_back(&a[0]);
  orbArgvC.push_back(nullptr);
  int orbArgc = static_cast<int>(orbArgv.size());
  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(orbArgc, orbArgvC.data());
  } catch (const CORBA::Exception& e) {
    std::cerr << "rtstatd: cannot start the ORB (" << e._name() << "); check the -ORB options\n";
    return 2;
  }

  std::string why;
  CosNaming::NamingContext_var naming = findNaming(orb, options.naming, why);
  if (CORBA::is_nil(naming)) {
    std::cerr << "rtstatd: the naming service at " << options.naming << " does not answer ("
              << why << ") after " << kNamingRetrySeconds << " s of retries\n";
    orb->destroy();
    return 2;
  }

  replay::Options replayOptions;
  replayOptions.live = true;
  replayOptions.root = options.root;
  replayOptions.printPublished = false;
  auto host = std::make_unique<replay::Replay>(replayOptions, std::cout);
  if (options.traceLevel > 0) {
    quilmcommon::TraceClient::Instance()->setSink(std::make_shared<StderrTraceSink>());
    quilmcommon::TraceClient::Instance()->setThreshold(options.traceLevel);
  }
  if (!stored.empty()) {
    quilmfm::CurAlmMgr::instance(kTable)->setTable(stored);
    say("loaded " + std::to_string(stored.size()) + " alarms from " + options.store);
  }

  Library library;
  PortableServer::POA_var poa;
  PortableServer::Servant_var<quilmlive::StatisticServant> servant =
      new quilmlive::StatisticServant([&library] { library.fullRefresh(); }, &library.gate);
  try {
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    poa = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var poaManager = poa->the_POAManager();
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    CORBA::Object_var ref = poa->id_to_reference(id.in());
    poaManager->activate();
    naming->rebind(quilmlive::nameOf(options.name), ref);
  } catch (const CORBA::Exception& e) {
    std::cerr << "rtstatd: cannot bind the service as " << options.name << " in the naming service at "
              << options.naming << " (" << e._name() << ")\n";
    host.reset();
    orb->destroy();
    return 2;
  }

  std::unique_ptr<quilmlive::ChannelSupplier> supplier;
  if (!options.noChannel) {
    supplier = std::make_unique<quilmlive::ChannelSupplier>(
        naming, options.channel, options.name, [&library] { library.fullRefresh(); }, say);
    quilmlive::ChannelSupplier* s = supplier.get();
    quilmem::EventChannel::instance()->setBackEnd([s](const quilmem::EventBase& e) { s->push(e); });
    supplier->start();
  }

  {
    ordered_json ready{{"out", "ready"}, {"name", options.name}};
    ready["channel"] = options.noChannel ? ordered_json(nullptr) : ordered_json(options.channel);
    std::cout << ready.dump() << "\n" << std::flush;
  }

  // The feed.
  LineReader reader(feedFd);
  std::string text;
  long line = 0;
  bool stopped = false;
  for (;;) {
    const LineReader::Result r = reader.next(text);
    if (r == LineReader::Stopped) {
      stopped = true;
      break;
    }
    if (r == LineReader::Failed) {
      say("cannot read " + feedName + ": " + std::strerror(errno));
      break;
    }
    if (r == LineReader::End) break;
    ++line;
    if (replay::isSkipped(text)) continue;
    try {
      json parsed;
      try {
        parsed = json::parse(text);
      } catch (const json::parse_error&) {
        parsed = json();  // parseLine below reports it
      }
      if (parsed.is_object() && parsed.contains("op") && parsed["op"] == "wait") {
        if (!pauseFeed(waitMs(parsed))) {
          stopped = true;
          break;
        }
        continue;
      }
      const json op = replay::parseLine(text);
      const std::string name = op["op"].get<std::string>();
      if (name == "cycle" || name == "advance" || name == "clock") {
        throw replay::ScenarioError("op \"" + name +
                                    "\" needs the virtual clock of rtstat-replay; rtstatd runs "
                                    "on the real clock (use \"wait\")");
      }
      if (store) {
        try {
          storeLine(*store, name, op);
        } catch (const quilmlive::StoreError& e) {
          throw replay::ScenarioError(std::string("not stored, not played: ") + e.what());
        }
      }
      if (name == "start" || name == "stop" || createsTask(name, op)) {
        std::unique_lock<std::shared_mutex> lock(library.gate);
        host->run(op, line);
        if (name == "stop") {
          library.taskExists = false;
        } else if (createsTask(name, op)) {
          library.taskExists = true;
          if (library.refreshPending.exchange(false)) {
            quilmfm::GXFMRealStatEvtSendTask::instance()->setStatAllNE();
          }
        }
      } else {
        std::shared_lock<std::shared_mutex> lock(library.gate);
        host->run(op, line);
      }
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << feedName << ":" << line << ": " << e.what() << "\n" << std::flush;
    }
  }
  if (feedFd != STDIN_FILENO) ::close(feedFd);
  if (!stopped) {
    std::cout << ordered_json{{"out", "fed"}, {"lines", line}}.dump() << "\n" << std::flush;
    pollfd fd = {g_signalPipe[0], POLLIN, 0};
    while (::poll(&fd, 1, -1) <= 0) {
    }
  }

  // Shutdown: the service gone, after the requests in progress ended; the
  // library in its order (publishing task, then the statistics); the
  // channel; the ORB.
  try {
    poa->destroy(false, true);
  } catch (const CORBA::Exception&) {
  }
  {
    std::unique_lock<std::shared_mutex> lock(library.gate);
    host.reset();
    library.taskExists = false;
  }
  quilmem::EventChannel::instance()->setBackEnd(nullptr);
  if (supplier) supplier->stop();
  supplier.reset();
  store.reset();
  naming = CosNaming::NamingContext::_nil();
  servant = nullptr;
  try {
    orb->shutdown(true);
    orb->destroy();
  } catch (const CORBA::Exception&) {
  }
  return 0;
}
