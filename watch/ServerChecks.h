// Whether each followed server is alive, checked on a thread of its own and
// independent of events: every period, one cheap call per server (its
// statistics service, looked up through the naming service, asked whether
// it exists), bounded by the probe's own time-out. A server that publishes
// nothing is still seen to answer; a server that died is seen to fail
// within one period and one time-out, however quiet the channel is.
//
// The probes never run on the watch's main thread (a server that hangs
// would stop the view for the length of a time-out), and never while any
// lock of the view is held: the main thread takes the results at its turn
// (take()) and hands them to the sinks.
//
// Thread safety: start(), stop() and take() from one thread (the main
// thread); the probe runs on the checker's thread, one call at a time, and
// must be safe to call from there. The results queue is guarded by a mutex
// that is never held during a probe.
#ifndef RTSTAT_WATCH_SERVERCHECKS_H
#define RTSTAT_WATCH_SERVERCHECKS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtstat::watch {

// One check of one server.
struct ServerCheck {
  std::string server;
  bool answered = false;
  std::string error;                          // why not, when it did not answer
  std::chrono::system_clock::time_point at;   // when the check ended
};

class ServerChecker {
 public:
  // True when server answers; false with a message. Must return within its
  // own time-out.
  using Probe = std::function<bool(const std::string& server, std::string& error)>;

  ServerChecker(std::vector<std::string> servers, Probe probe, std::chrono::milliseconds period);
  ~ServerChecker();  // stops the thread
  ServerChecker(const ServerChecker&) = delete;
  ServerChecker& operator=(const ServerChecker&) = delete;

  // Checks every server now, then once a period.
  void start();
  // Ends the thread once its current probe has returned.
  void stop();
  // The checks ended since the last take, oldest first.
  std::vector<ServerCheck> take();

 private:
  void run();

  const std::vector<std::string> m_servers;
  const Probe m_probe;
  const std::chrono::milliseconds m_period;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;                // guarded by m_mutex
  std::vector<ServerCheck> m_done;    // guarded by m_mutex
  std::thread m_thread;
};

// What the watch makes of a server's checks and events, for the panel, the
// web view and the metrics.
enum class ServerState {
  UNCHECKED,    // not one of the servers checked (seen on the channel only), or no check yet
  UP,           // answers, and an event came lately
  QUIET,        // answers, but no event for a while: normal on a quiet network
  UNREACHABLE,  // the last check failed
};

// "up", "quiet", "unreachable", "" for UNCHECKED.
const char* stateName(ServerState state);

// The line {"out":"server","server":S,"state":"up"|"unreachable","since":T}
// (T in RFC 3339, UTC), with ,"error":E when unreachable.
std::string serverLine(const std::string& server, bool up,
                       std::chrono::system_clock::time_point since, const std::string& error);

// "HH:MM:SS" of time in the local time zone, for the panel.
std::string clockTime(std::chrono::system_clock::time_point time);

}  // namespace rtstat::watch

#endif
