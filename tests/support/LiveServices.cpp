/*
 * Starts and stops the helper processes of the live tests. Child forks a program with its standard
 * streams on files, learns through a close-on-exec pipe whether the exec worked, and reaps the
 * process on a later check of its state. LiveServices makes a temporary directory, starts a naming
 * service on a free loopback port, then an event service given the naming reference, then creates
 * the requested channels, waiting for each step to answer before the next. The event service can
 * be stopped, killed, paused and resumed for fault tests; the destructor stops both services and
 * removes the directory unless RTSTAT_KEEP_LIVE_DIR is set.
 */
#include "support/LiveServices.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>


namespace rtstat_test {

namespace {

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// True when something accepts a TCP connection on the loopback port; the connection is closed at
// once.
bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Folds a wait status into one number: the exit code, or 128 plus the signal (SIGKILL gives 137),
// and -1 for anything else.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

// Binding port 0 lets the kernel pick a free port, read back before the socket is closed; the port
// is free only at that moment, and 0 means none could be had.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// --- Child ---

Child::Child(const std::vector<std::string>& argv, const std::string& outPath,
             const std::string& errPath, const std::string& inPath) {
  // With an empty argv nothing is started.
  if (argv.empty()) return;
  // Everything the child needs is made before the fork: between fork and
  // exec it only makes system calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An empty path means /dev/null, so the child never reads the test's stdin or writes into the
  // test's output.
  const std::string in = inPath.empty() ? "/dev/null" : inPath;
  const std::string out = outPath.empty() ? "/dev/null" : outPath;
  const std::string err = errPath.empty() ? "/dev/null" : errPath;
  sigset_t none;
  sigemptyset(&none);
  // Closed by a successful exec; a failed one writes its errno first.
  int execFailed[2];
  // Without this pipe the outcome of exec could not be learned, so no child is started.
  if (::pipe2(execFailed, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(execFailed[0]);
    // The child dies with the test process, also when that one crashes, so
    // no service outlives a test (with the test's thread that started it,
    // in fact: children are started from the test's own thread).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    // Stdin opens read-only, stdout and stderr are created or truncated with mode 0644; each is
    // moved onto its number and the opened descriptor closed unless open already returned that
    // number.
    const struct {
      int fd;
      const char* path;
      int flags;
    } files[] = {{0, in.c_str(), O_RDONLY},
                 {1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC},
                 {2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC}};
    for (const auto& f : files) {
      const int fd = ::open(f.path, f.flags, 0644);
      if (fd < 0 || ::dup2(fd, f.fd) < 0) ::_exit(126);
      if (fd != f.fd) ::close(fd);
    }
    // Default signal handling and no blocked signals, whatever the test
    // process did with its own.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails: its errno goes up the pipe so the parent learns the program
    // did not start, and the exit status is 127.
    const int why = errno;
    if (::write(execFailed[1], &why, sizeof why) < 0) ::_exit(126);
    ::_exit(127);
  }
  ::close(execFailed[1]);
  int why = 0;
  ssize_t n;
  // Blocks until the pipe closes on a successful exec (n is 0) or the errno arrives (n > 0),
  // retrying on EINTR.
  while ((n = ::read(execFailed[0], &why, sizeof why)) < 0 && errno == EINTR) {
  }
  ::close(execFailed[0]);
  // A negative pid means the fork failed, and the object stays not started.
  if (pid <= 0) return;
  if (n > 0) {  // not started: reaped here
    ::waitpid(pid, nullptr, 0);
    return;
  }
  m_pid = pid;
}

// Only a child still running is killed, then reaped for up to 5 s.
Child::~Child() {
  if (running()) {
    ::kill(m_pid, SIGKILL);
    wait(5000);
  }
}

// Reaps without blocking: once waitpid returns the pid, the status is stored and later calls
// return false without calling waitpid again; a waitpid error also reads as not running.
bool Child::running() {
  if (m_pid <= 0 || m_status >= 0) return false;
  int raw = 0;
  const pid_t r = ::waitpid(m_pid, &raw, WNOHANG);
  if (r == m_pid) {
    m_status = statusOf(raw);
    return false;
  }
  return r == 0;
}

void Child::signal(int sig) {
  if (running()) ::kill(m_pid, sig);
}

bool Child::wait(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (running()) {
    if (Clock::now() >= end) return false;
    sleepMs(20);
  }
  // True only for a child that was started and has ended within the time.
  return m_pid > 0;
}

// SIGTERM first, SIGKILL after timeoutMs; gives the stored status, so 143 when SIGTERM ended it
// and 137 after SIGKILL.
int Child::stop(int timeoutMs) {
  signal(SIGTERM);
  if (!wait(timeoutMs)) {
    signal(SIGKILL);
    wait(5000);
  }
  return m_status;
}

std::vector<std::string> eventsLoopbackOnlyArgs() {
  // The transport rules let only loopback clients in, over unix or tcp; "* none" refuses every
  // other address.
  return {"-ORBserverTransportRule", "127.0.0.0/255.0.0.0 unix,tcp", "-ORBserverTransportRule",
          "* none"};
}

// The program's status, or -1 when it did not start or ran past timeoutMs.
int runProgram(const std::vector<std::string>& argv, int timeoutMs, const std::string& outPath,
               const std::string& errPath) {
  Child child(argv, outPath, errPath);
  if (!child.started()) return -1;
  if (!child.wait(timeoutMs)) return -1;  // the destructor kills it
  return child.status();
}

// --- LiveServices ---

LiveServices::LiveServices(const std::vector<std::string>& channels) {
  // TMPDIR when set and not empty, else /tmp; mkdtemp fills in the XXXXXX in a writable copy of
  // the pattern.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/rtstat-live.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    m_error = "cannot create a temporary directory: " + std::string(std::strerror(errno));
    return;
  }
  m_dir = buffer.data();
  // Each step ends the constructor at its first failure with m_error set; the event service needs
  // the naming service's URI, and the channels need both.
  if (!startNaming()) return;
  // The URI is built from the port before the service starts, so channels can be created against
  // it.
  m_eventsPort = freeLoopbackPort();
  m_eventsUri = "corbaloc::127.0.0.1:" + std::to_string(m_eventsPort) + "/omniEvents";
  if (!startEvents()) return;
  for (const std::string& name : channels) {
    if (!createChannel(name)) {
      // The eventc log holds the stderr of the last attempt only, since each run truncates it.
      m_error = "cannot create the event channel " + name + ": " + readFile(log("eventc"));
      return;
    }
  }
}

LiveServices::~LiveServices() {
  // The event service is stopped before the naming service, the reverse of the start order, each
  // within 3 s.
  if (m_events) m_events->stop(3000);
  if (m_naming) m_naming->stop(3000);
  m_events.reset();
  m_naming.reset();
  if (!m_dir.empty() && std::getenv("RTSTAT_KEEP_LIVE_DIR") == nullptr) {
    runProgram({"rm", "-rf", m_dir}, 10000);
  }
}

std::string LiveServices::log(const std::string& name) const { return m_dir + "/" + name + ".log"; }

std::vector<std::string> LiveServices::namingArgs() const {
  return {"-ORBInitRef", "NameService=" + m_namingUri};
}

bool LiveServices::startNaming() {
  // A port found free may be taken before omniNames binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    m_namingPort = freeLoopbackPort();
    m_namingUri = "corbaloc::127.0.0.1:" + std::to_string(m_namingPort) + "/NameService";
    // Each attempt gets a data directory of its own, so a failed attempt's files do not carry
    // over.
    const std::string data = m_dir + "/names" + std::to_string(attempt);
    runProgram({"mkdir", "-p", data}, 5000);
    m_naming = std::make_unique<Child>(
        std::vector<std::string>{"omniNames", "-start", std::to_string(m_namingPort), "-datadir",
                                 data, "-ORBendPoint",
                                 "giop:tcp:127.0.0.1:" + std::to_string(m_namingPort)},
        "", log("omniNames"));
    if (!m_naming->started()) {
      m_error = "cannot start omniNames (is omniorb-nameserver installed?)";
      return false;
    }
    if (waitNaming()) return true;
    // A service that started but did not answer is stopped before the next attempt on a new port.
    m_naming->stop(2000);
  }
  m_error = "the naming service did not answer: " + readFile(log("omniNames"));
  return false;
}

// Ready once nameclt list succeeds against the URI; gives up at once if the naming process has
// exited, else after 10 s.
bool LiveServices::waitNaming() {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (!m_naming->running()) return false;
    std::vector<std::string> args = {"nameclt"};
    for (const std::string& a : namingArgs()) args.push_back(a);
    args.push_back("list");
    if (runProgram(args, 5000) == 0) return true;
    sleepMs(100);
  }
  return false;
}

// Each start logs to its own numbered file (omniEvents1.log, omniEvents2.log, and so on), so a
// restart keeps the earlier run's log; 268435456 bytes is 256 MiB.
bool LiveServices::spawnEvents() {
  const std::string port = std::to_string(m_eventsPort);
  // A full refresh of a large network is one event: allow big messages.
  std::vector<std::string> args = {"omniEvents", "-f", "-p", port, "-l", m_dir,
                                   "-ORBendPointPublish", "giop:tcp:127.0.0.1:" + port,
                                   "-ORBgiopMaxMsgSize", "268435456"};
  for (const std::string& a : eventsLoopbackOnlyArgs()) args.push_back(a);
  for (const std::string& a : namingArgs()) args.push_back(a);
  ++m_eventsStarts;
  m_events = std::make_unique<Child>(args, "", log("omniEvents" + std::to_string(m_eventsStarts)));
  return m_events->started();
}

bool LiveServices::startEvents() {
  // Returns at once while the service runs, so a test calls it after stopEvents to start it again.
  if (m_events && m_events->running()) return true;
  if (!spawnEvents()) {
    m_error = "cannot start omniEvents (is omnievents installed?)";
    return false;
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  // Ready once the port accepts connections; a process that exits first ends the wait with an
  // error.
  while (Clock::now() < end) {
    if (!m_events->running()) break;
    if (canConnect(m_eventsPort)) return true;
    sleepMs(50);
  }
  m_error = "the event service did not answer: " +
            readFile(log("omniEvents" + std::to_string(m_eventsStarts)));
  return false;
}

void LiveServices::stopEvents(bool kill) {
  if (!m_events) return;
  // A paused process cannot act on SIGTERM, so it is continued first.
  thawEvents();
  if (kill) {
    m_events->signal(SIGKILL);
    m_events->wait(5000);
  } else {
    m_events->stop(5000);
  }
}

// SIGSTOP pauses the service without closing its port, so clients can still connect but get no
// answer.
void LiveServices::freezeEvents() {
  if (m_events) m_events->signal(SIGSTOP);
}

void LiveServices::thawEvents() {
  if (m_events) m_events->signal(SIGCONT);
}

bool LiveServices::createChannel(const std::string& name) {
  std::vector<std::string> args = {"eventc", "-n", name};
  for (const std::string& a : namingArgs()) args.push_back(a);
  args.push_back(m_eventsUri);
  // Retried every 100 ms for up to 10 s, each run limited to 5 s.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (runProgram(args, 5000, "", log("eventc")) == 0) return true;
    sleepMs(100);
  }
  return false;
}

}  // namespace rtstat_test
