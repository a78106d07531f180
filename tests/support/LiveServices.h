// Child processes and the CORBA services for integration tests of the live
// stack.
//
// Child runs one program with its standard output and error in files, and
// ends it (SIGKILL, by pid) in its destructor if it still runs, so a failing
// test leaves nothing behind; the program is also killed when the test
// process dies (a crash, SIGKILL), by the kernel. LiveServices starts a naming service
// (omniNames) and an event service (omniEvents) of its own, on free ports of
// 127.0.0.1, in a temporary directory, creates the named event channels and
// waits, bounded, until both answer. Its destructor stops exactly the
// processes it started and removes the directory.
//
// Thread safety: none; use an object from one thread.
#ifndef RTSTAT_TESTS_SUPPORT_LIVESERVICES_H
#define RTSTAT_TESTS_SUPPORT_LIVESERVICES_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace rtstat_test {

// A free TCP port of 127.0.0.1 (free when asked; bind it soon).
int freeLoopbackPort();

class Child {
 public:
  // Starts argv[0] (searched in PATH when it has no slash) with standard
  // output and error going to outPath and errPath ("" : /dev/null), and
  // standard input from inPath ("" : /dev/null).
  Child(const std::vector<std::string>& argv, const std::string& outPath,
        const std::string& errPath, const std::string& inPath = "");
  ~Child();  // SIGKILL and reap when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return m_pid; }
  bool started() const { return m_pid > 0; }
  // True while the process has not ended (reaps it when it has).
  bool running();
  // Sends sig when still running.
  void signal(int sig);
  // Waits up to timeoutMs for the end. True when it ended; status() then
  // holds its exit status (128 + signal for a killed process).
  bool wait(int timeoutMs);
  // Sends SIGTERM, waits up to timeoutMs, then SIGKILL. The exit status.
  int stop(int timeoutMs = 5000);
  int status() const { return m_status; }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
};

// Runs a program to its end, at most timeoutMs (then killed); its exit
// status, or -1 when it was killed or could not start. Output to outPath.
int runProgram(const std::vector<std::string>& argv, int timeoutMs,
               const std::string& outPath = "", const std::string& errPath = "");

// omniEvents binds every interface whatever endpoint it is given: these ORB
// options make it close each connection whose peer is not a loopback
// address.
std::vector<std::string> eventsLoopbackOnlyArgs();

class LiveServices {
 public:
  // Starts both services and creates each channel (none: no channel).
  explicit LiveServices(const std::vector<std::string>& channels = {"RtStatEvents"});
  ~LiveServices();
  LiveServices(const LiveServices&) = delete;
  LiveServices& operator=(const LiveServices&) = delete;

  // False when a service did not start or answer; error() says why.
  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }

  const std::string& dir() const { return m_dir; }  // the temporary directory
  // corbaloc::127.0.0.1:PORT/NameService
  const std::string& namingUri() const { return m_namingUri; }
  // corbaloc::127.0.0.1:PORT/omniEvents (the channel factory)
  const std::string& eventsUri() const { return m_eventsUri; }
  int namingPort() const { return m_namingPort; }
  int eventsPort() const { return m_eventsPort; }
  pid_t namingPid() const { return m_naming ? m_naming->pid() : -1; }
  pid_t eventsPid() const { return m_events ? m_events->pid() : -1; }

  // The event service alone, for outage tests: stopEvents() ends it (SIGKILL
  // when kill, else SIGTERM); startEvents() starts it again on the same port
  // and data directory (its channels survive) and waits until it answers.
  void stopEvents(bool kill = false);
  bool startEvents();
  // Freezes and thaws the event service (SIGSTOP / SIGCONT): calls to it hang.
  void freezeEvents();
  void thawEvents();

  // Creates a channel bound under name; true on success.
  bool createChannel(const std::string& name);
  // The ORB option pair that points a program at this naming service.
  std::vector<std::string> namingArgs() const;

 private:
  bool startNaming();
  bool waitNaming();
  bool spawnEvents();
  std::string log(const std::string& name) const;

  std::string m_dir;
  std::string m_error;
  int m_namingPort = 0;
  int m_eventsPort = 0;
  std::string m_namingUri;
  std::string m_eventsUri;
  std::unique_ptr<Child> m_naming;
  std::unique_ptr<Child> m_events;
  int m_eventsStarts = 0;
};

// Whole contents of a file ("" when missing).
std::string readFile(const std::string& path);

}  // namespace rtstat_test

#endif
