/*
 * Times the same alarm-list storm committed through the feed player into a SQLite file and into a
 * PostgreSQL database that the benchmark starts for itself, and reports the best time per line for
 * each. Server owns a private PostgreSQL instance: it picks the newest installed server, runs
 * initdb into the scratch folder, starts postgres on a free loopback port and stops it by pid when
 * destroyed. openWhenUp retries the connection until postgres accepts it. measurePgStore builds
 * one replay host, gate, state and player per store, plays the same initial table and start op
 * into each, then times `repeat` storms. Without RTSTAT_BENCH_STORE only a stub that reports the
 * skip is built.
 */
#include "bench/PgStoreBench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#ifdef RTSTAT_BENCH_STORE
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/FeedLines.h"
#include "bench/ScratchDir.h"
#include "scenario/Replay.h"
#include "scenario/Scenario.h"
#include "server/AlarmStore.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/PgAlarmStore.h"
#include "server/RuntimeState.h"
#include "server/SqliteAlarmStore.h"
#endif

namespace rtstat_bench {

#ifdef RTSTAT_BENCH_STORE
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr uid_t kNobody = 65534;

// The newest installed server's bin folder, "" when none.
std::string serverBin() {
  // bestVersion starts at -1, so any folder that holds both binaries beats it, even one whose name
  // has no digits and so parses as 0.
  std::string best;
  long bestVersion = -1;
  // The error_code overload turns a missing /usr/lib/postgresql into an empty loop, so the
  // function returns "" instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // strtol reads the leading digits of the folder name, so "16" gives 16.
    const long version = std::strtol(entry.path().filename().c_str(), nullptr, 10);
    // Both postgres and initdb must exist, so a folder with only client tools is skipped; the
    // strict > keeps the first of two folders with the same number.
    if (fs::exists(entry.path() / "bin/postgres") && fs::exists(entry.path() / "bin/initdb") &&
        version > bestVersion) {
      bestVersion = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

// Binds port 0 on loopback so the kernel picks a free port, reads that port back, then closes the
// socket so postgres can bind it; returns 0 when bind or getsockname fails.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Runs argv (as nobody when root) with its output to log; its pid.
pid_t spawn(std::vector<std::string> argv, const std::string& log) {
  // As root, setpriv runs the program as uid and gid 65534 with no supplementary groups. The
  // prefix is added before fork, so the child execs setpriv, which then execs the program.
  if (::geteuid() == 0) {
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // In the child, stdout is reopened onto the log in append mode, so initdb and postgres share one
  // log; stderr is duplicated onto it only when the reopen worked.
  std::FILE* out = std::freopen(log.c_str(), "a", stdout);
  if (out != nullptr) ::dup2(::fileno(stdout), 2);
  std::vector<char*> args;
  // args points into the strings of argv, which is this call's own copy and stays alive until
  // execvp; the list ends with nullptr, as execvp requires.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// A PostgreSQL server of the benchmark's own, ended when the object goes.
class Server {
 public:
  // On any failure the constructor leaves error set and m_pid at -1, so the destructor does
  // nothing; callers must check error before they use uri.
  explicit Server(const std::string& dir) {
    const std::string bin = serverBin();
    if (bin.empty()) {
      error = "no PostgreSQL server in /usr/lib/postgresql";
      return;
    }
    // As root, the scratch folder is given to nobody, so initdb, running as that user, can create
    // data inside it and postgres can place its socket there (-k dir).
    if (::geteuid() == 0 && ::chown(dir.c_str(), kNobody, kNobody) != 0) {
      error = "cannot give the folder to nobody";
      return;
    }
    const std::string data = dir + "/data";
    const std::string log = dir + "/server.log";
    const pid_t init = spawn({bin + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E",
                              "UTF8", "--locale=C", "--no-sync"},
                             log);
    int status = 0;
    // initdb must exit normally with status 0; a signal or any other status leaves error pointing
    // at the log.
    if (::waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = "initdb failed (see " + log + ")";
      return;
    }
    port = freePort();
    // postgres is not waited for: the constructor returns as soon as it is spawned, and openWhenUp
    // polls until it accepts connections. listen_addresses limits TCP to loopback.
    m_pid = spawn({bin + "/postgres", "-D", data, "-p", std::to_string(port), "-k", dir, "-c",
                   "listen_addresses=127.0.0.1"},
                  log);
    // initdb's -A trust lets the postgres user connect through this URI without a password.
    uri = "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres";
  }
  ~Server() {
    // Only a started server is stopped. SIGINT asks postgres for a fast shutdown, which is polled
    // every 100 ms for up to 150 tries (about 15 s) before SIGKILL.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGINT);
    for (int i = 0; i < 150; ++i) {
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string error;
  std::string uri;
  int port = 0;

 private:
  pid_t m_pid = -1;
};

// The store, once the server answers (at most 30 s).
std::unique_ptr<rtstat::server::PgAlarmStore> openWhenUp(const std::string& uri) {
  // While postgres is still starting, connection failures arrive as StoreError; they are retried
  // every 100 ms, and the last one is rethrown after 30 s. Other exceptions pass straight out.
  const auto end = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    try {
      return std::make_unique<rtstat::server::PgAlarmStore>(uri);
    } catch (const rtstat::server::StoreError&) {
      if (Clock::now() >= end) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

// measured is true only when both sides ran; any exception from the server, the stores or the feed
// leaves measured false, with its message in skipped.
PgStoreFigures measurePgStore(long tableAlarms, long lines, int batch, int repeat) {
  PgStoreFigures f;
  try {
    // Declared first, so the server and both stores are destroyed before the scratch folder.
    const ScratchDir scratch("rtstat-pg-bench");
    Server server(scratch.path());
    if (!server.error.empty()) {
      f.skipped = server.error;
      return f;
    }
    std::unique_ptr<rtstat::server::PgAlarmStore> pg = openWhenUp(server.uri);
    rtstat::server::SqliteAlarmStore sqlite(scratch.path() + "/alarms.db");
    // An ostream with a null buffer discards everything written to it, so the hosts' output costs
    // no I/O.
    std::ostream discard(nullptr);
    rtstat::scenario::Options options;
    // One host per store, each with its feed player, as in rtstatd.
    struct Side {
      rtstat::server::AlarmStore* store;
      std::unique_ptr<rtstat::scenario::Replay> host;
      rtstat::server::LibraryGate gate;
      rtstat::server::RuntimeState state;
      std::unique_ptr<rtstat::server::FeedPlayer> player;
      // 1e300 is above any real time, so the first try always becomes the best.
      double best = 1e300;
    };
    Side sides[2];
    sides[0].store = &sqlite;
    sides[1].store = pg.get();
    // The feed is sized in records: lines lists of batch records each, e.g. 1000 × 50 = 50000.
    const long records = lines * batch;
    for (Side& s : sides) {
      s.host = std::make_unique<rtstat::scenario::Replay>(options, discard);
      s.player = std::make_unique<rtstat::server::FeedPlayer>(*s.host, s.gate, s.store, s.state);
      // Each side builds its own FeedLines with the same arguments and seed, so both stores see
      // the same table and storms; e.g. 10000 table alarms give a second argument of 10000 / 50 +
      // 1 = 201.
      FeedLines feed(tableAlarms, tableAlarms / 50 + 1, records, batch, 20261213);
      // The initial table and the start op are played before the timed loop, so the times cover
      // storms only.
      s.player->playChecked(rtstat::scenario::parseLine(feed.initialTable().dump()), 1);
      s.player->playChecked(rtstat::scenario::parseLine(R"({"op":"start","sendTask":false})"), 2);
      for (int r = 0; r < repeat; ++r) {
        const std::vector<nlohmann::json> storm = feed.storm();
        const auto start = Clock::now();
        for (const nlohmann::json& line : storm) s.player->playChecked(line, 3);
        // Wall time over the whole storm, divided by its line count and given in microseconds: 0.5
        // s for 1000 lines gives 500.
        const double us = std::chrono::duration<double>(Clock::now() - start).count() * 1e6 /
                          static_cast<double>(storm.size());
        s.best = std::min(s.best, us);
      }
    }
    // sides[0] is SQLite and sides[1] PostgreSQL, as set above.
    f.sqliteUs = sides[0].best;
    f.pgUs = sides[1].best;
    f.measured = true;
  } catch (const std::exception& e) {
    f.skipped = e.what();
  }
  return f;
}

#else

// Built without RTSTAT_BENCH_STORE: nothing is measured, and skipped says why.
PgStoreFigures measurePgStore(long, long, int, int) {
  PgStoreFigures f;
  f.skipped = "built without the live stack";
  return f;
}

#endif

}  // namespace rtstat_bench
