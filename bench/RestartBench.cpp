/*
 * Measures how long rtstatd takes to serve again after a restart on a stored alarm table: the
 * table is written into a fresh SQLite store, and the real rtstatd is started on it repeatedly.
 * Child wraps a forked program, reaps it, stops it with SIGTERM then SIGKILL, and reads its
 * standard output line by line. Naming starts a private omniNames on a free loopback port and
 * waits until nameclt can list it. restartOnce spawns rtstatd against that naming service and
 * times its ready and start lines, then stepsInProcess repeats the open, read, table and start-up
 * steps in this process for the breakdown.
 */
#include "bench/RestartBench.h"
#include "bench/ScratchDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/Scenario.h"

#ifdef RTSTAT_BENCH_STORE
#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "process/RealStatProcess.h"
#include "server/SqliteAlarmStore.h"
#endif

namespace rtstat_bench {

#ifdef RTSTAT_BENCH_STORE
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds of the waits: a restart of a million alarms on a loaded machine
// takes seconds, never minutes.
constexpr int kRestartBoundS = 300;
// Bounds the wait after SIGTERM in restartOnce and the wait after SIGKILL in Child::stop.
constexpr int kStopBoundS = 60;
// Bounds both the whole wait for the naming service in Naming and each nameclt probe within it.
constexpr int kNamingBoundS = 10;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the whole file as text; a file that cannot be opened gives an empty string. Used to
// attach logs to error messages.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program this benchmark started: ended by its pid (SIGKILL) when the
// object goes, and by the kernel when the benchmark dies first.
class Child {
 public:
  // Standard input from /dev/null, standard error into errPath; standard
  // output into a pipe that lines() reads when pipeOut, else /dev/null.
  Child(const std::vector<std::string>& argv, const std::string& errPath, bool pipeOut) {
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; the write end survives only as the
    // dup2 copy on fd 1, which does not carry the flag.
    int out[2] = {-1, -1};
    if (pipeOut && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    // The parent's pid is taken before fork, so the child can tell whether the parent died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = ::getpid();
    std::vector<char*> args;
    // The argv pointers are built before fork, so the child only opens files, duplicates
    // descriptors and execs.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("cannot fork");
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // PR_SET_PDEATHSIG covers only a parent that dies after the call. If getppid no longer
      // matches, the parent is already gone and the child exits with 127.
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int devNull = ::open("/dev/null", O_WRONLY);
      // A failed open ends the child with 127, the same status as a failed exec.
      if (in < 0 || err < 0 || devNull < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(pipeOut ? out[1] : devNull, 1);
      ::dup2(err, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    // The parent closes its copy of the write end, so the read end sees end of file once the child
    // closes its stdout.
    if (pipeOut) {
      ::close(out[1]);
      m_out = out[0];
    }
  }
  ~Child() {
    // Only a child that is still running is killed and reaped; the pipe is closed in either case.
    if (running()) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return m_pid; }
  int status() const { return m_status; }

  bool running() {
    // m_status caches the code once the child is reaped, since a second waitpid on the same pid
    // would fail.
    if (m_status >= 0) return false;
    int raw = 0;
    const pid_t r = ::waitpid(m_pid, &raw, WNOHANG);
    if (r == 0) return true;
    // Maps the status as a shell does: the exit status on a normal exit, 128 plus the signal
    // number when killed (SIGKILL gives 137), and 255 when waitpid itself fails.
    m_status = r < 0 ? 255 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  // Waits until the end, at most boundS seconds; true when it ended.
  bool wait(int boundS) {
    const auto end = Clock::now() + std::chrono::seconds(boundS);
    // Polls every 5 ms; with boundS 0 it only reports whether the child has already ended.
    while (running()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // SIGTERM, then SIGKILL when it has not ended within boundS seconds.
  void stop(int boundS) {
    if (!running()) return;
    ::kill(m_pid, SIGTERM);
    // After SIGKILL the wait is bounded by kStopBoundS rather than boundS, and its result is not
    // checked.
    if (!wait(boundS)) {
      ::kill(m_pid, SIGKILL);
      wait(kStopBoundS);
    }
  }
  // The next line of standard output; false at its end or past the deadline.
  bool line(std::string& text, Clock::time_point deadline) {
    for (;;) {
      // Lines already buffered are returned before anything more is read, so one read that brings
      // several lines serves several calls; the newline is dropped.
      const size_t newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        text = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      // Each poll waits until data arrives, the deadline passes or 100 ms go by, whichever comes
      // first: with 250 ms left, the waits are 100, 100 and 50 ms. EINTR and timeouts loop back
      // and recheck the buffer and the deadline.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return false;  // the program closed its output (it ended)
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  int m_out = -1;
  std::string m_buffer;
};

// Binds port 0 on loopback so the kernel picks a free port, then releases it; throws when no port
// could be had.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

// A private naming service on a free loopback port, in dir; waits until it
// answers.
class Naming {
 public:
  explicit Naming(const std::string& dir) {
    const std::string data = dir + "/names";
    // The data folder is created first, because omniNames is started with -datadir on it.
    fs::create_directories(data);
    const std::string port = std::to_string(freeLoopbackPort());
    // The corbaloc URI and -ORBendPoint use the same port, so clients reach the server at the
    // address it listens on.
    m_uri = "corbaloc::127.0.0.1:" + port + "/NameService";
    m_log = dir + "/omniNames.log";
    m_server = std::make_unique<Child>(
        std::vector<std::string>{"omniNames", "-start", port, "-datadir", data, "-ORBendPoint",
                                 "giop:tcp:127.0.0.1:" + port},
        m_log, false);
    const auto end = Clock::now() + std::chrono::seconds(kNamingBoundS);
    // Probes with nameclt list every 100 ms until a probe succeeds, omniNames exits or 10 s pass;
    // on failure, omniNames's log goes into the error.
    while (Clock::now() < end && m_server->running()) {
      Child list({"nameclt", "-ORBInitRef", "NameService=" + m_uri, "list"}, "/dev/null", false);
      if (list.wait(kNamingBoundS) && list.status() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the naming service did not answer: " + fileText(m_log));
  }
  // omniNames gets 5 s after SIGTERM before SIGKILL.
  ~Naming() { m_server->stop(5); }
  const std::string& uri() const { return m_uri; }

 private:
  std::string m_uri;
  std::string m_log;
  std::unique_ptr<Child> m_server;
};

std::string rtstatdPath() {
  std::error_code error;
  // /proc/self/exe gives this program's real path, so rtstatd is looked for beside the binary, not
  // in PATH or the working directory.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program's directory");
  const fs::path path = self.parent_path() / "rtstatd";
  if (!fs::exists(path)) throw std::runtime_error(path.string() + " not found: build rtstatd");
  return path.string();
}

struct RestartRun {
  double readyS = 0;
  double startS = 0;
};

// One restart of rtstatd on the store: spawn to ready, spawn to the start
// op's result; then stopped (untimed). Throws with the server's log when it
// does not get there, or loads another number of alarms than the table's.
RestartRun restartOnce(const std::string& rtstatd, const std::string& dir,
                       const std::string& namingUri, size_t alarms) {
  const std::string store = dir + "/alarms.db";
  const std::string feed = dir + "/start.jsonl";
  // Each restart truncates err, so the log read below belongs to this run only.
  const std::string err = dir + "/rtstatd.err";
  RestartRun run;
  const auto start = Clock::now();
  Child server({rtstatd, "--naming", namingUri, "--no-channel", "--store", store, feed}, err, true);
  const auto deadline = start + std::chrono::seconds(kRestartBoundS);
  std::string line;
  bool ready = false;
  bool started = false;
  // Reads lines until the start result arrives, the deadline passes or rtstatd closes its stdout;
  // the ready and start times are taken from spawn, whenever each line shows up.
  while (!started && server.line(line, deadline)) {
    if (line.find("\"out\":\"ready\"") != std::string::npos) {
      run.readyS = since(start);
      ready = true;
    } else if (line.find("\"out\":\"start\"") != std::string::npos) {
      run.startS = since(start);
      started = true;
      // The start line must carry FM_OK as its result; any other result stops the server and
      // throws with the line.
      if (line.find("\"result\":" + std::to_string(quilmfm::FM_OK)) == std::string::npos) {
        server.stop(kStopBoundS);
        throw std::runtime_error("rtstatd's start failed: " + line);
      }
    }
  }
  // The stop comes after both times were taken, so shutdown is not counted.
  server.stop(kStopBoundS);
  if (!ready || !started) {
    throw std::runtime_error(std::string("rtstatd did not ") + (ready ? "start" : "get ready") +
                             " within " + std::to_string(kRestartBoundS) + " s: " + fileText(err));
  }
  // Standard error must hold exactly "loaded N alarms from <store>", with N the table size; with
  // an empty table this is not checked.
  const std::string loaded = "loaded " + std::to_string(alarms) + " alarms from " + store;
  if (alarms > 0 && fileText(err).find(loaded) == std::string::npos) {
    throw std::runtime_error("rtstatd did not load the " + std::to_string(alarms) +
                             " stored alarms: " + fileText(err));
  }
  // Read after the stop, so this is the exit status of the SIGTERM shutdown (137 if SIGKILL was
  // needed).
  if (server.status() != 0) {
    throw std::runtime_error("rtstatd ended with status " + std::to_string(server.status()) +
                             ": " + fileText(err));
  }
  return run;
}

// The same steps in this process, one after another.
void stepsInProcess(const std::string& path, RestartFigures& f) {
  // The library is reset before and after, so the in-process steps start from an empty state and
  // leave nothing behind for later benchmarks.
  resetLibrary();
  std::unique_ptr<rtstat::server::AlarmStore> store;
  // Each step is timed on its own, in order; records is moved into the table, so it is empty
  // afterwards.
  f.openS = timed([&] { store = std::make_unique<rtstat::server::SqliteAlarmStore>(path); });
  std::vector<quilmfm::AlmRecord_t> records;
  f.readS = timed([&] { records = store->load(); });
  f.tableS = timed([&] { quilmfm::CurAlmMgr::instance("tbl_cur_alm")->setTable(std::move(records)); });
  f.startupS = timed([] { quilmfm::RealStatProcess::instance()->initialize(); });
  resetLibrary();
}

}  // namespace

RestartFigures measureStoreRestart(const std::vector<quilmfm::AlmRecord_t>& table, int repeat) {
  RestartFigures f;
  // measured is set before anything can fail, so a failure shows as measured with error set.
  f.measured = true;
  // scratch is declared outside the try, so it lives through the handler; naming and every Child
  // are destroyed before it.
  const ScratchDir scratch("rtstat-restart-bench");
  const std::string& dir = scratch.path();
  try {
    const std::string path = dir + "/alarms.db";
    // The write is one transaction that replaces every row; it is timed only for the progress
    // line.
    const double writeS = timed([&] {
      rtstat::server::SqliteAlarmStore store(path);
      store.begin();
      store.replaceAll(table);
      store.commit();
    });
    // The feed holds only the start op, so each restart does its start-up and nothing else.
    std::ofstream(dir + "/start.jsonl") << "{\"op\":\"start\"}\n";
    std::fprintf(stderr, "  store of %zu alarms written in %.2f s (%.0f MB)\n", table.size(), writeS,
                 static_cast<double>(fs::file_size(path)) / 1e6);
    const std::string rtstatd = rtstatdPath();
    Naming naming(dir);
    // 1e300 makes the first run the best; readyS comes from the same run as the best restartS, not
    // from its own minimum.
    f.restartS = 1e300;
    for (int r = 0; r < repeat; ++r) {
      const RestartRun run = restartOnce(rtstatd, dir, naming.uri(), table.size());
      std::fprintf(stderr, "  rtstatd restarted: ready after %.3f s, started after %.3f s\n",
                   run.readyS, run.startS);
      if (run.startS < f.restartS) {
        f.restartS = run.startS;
        f.readyS = run.readyS;
      }
    }
    // Runs after every rtstatd has been stopped; each in-process figure comes from one run.
    stepsInProcess(path, f);
    std::fprintf(stderr,
                 "  the same steps in process: store opened in %.3f s, its records read in "
                 "%.3f s, the host's table built in %.3f s, library started in %.3f s\n",
                 f.openS, f.readS, f.tableS, f.startupS);
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  return f;
}

#else

// Without the store, default figures come back: measured false and every time 0.
RestartFigures measureStoreRestart(const std::vector<quilmfm::AlmRecord_t>&, int) { return {}; }

#endif

}  // namespace rtstat_bench
