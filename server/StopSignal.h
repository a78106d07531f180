// The server's stop request: SIGINT and SIGTERM become a byte in a pipe (the
// handler does nothing else), which every wait of the main thread watches,
// so that a silent feed, a long "wait" or a naming service that does not
// answer never keeps the server from stopping.
//
// Every signal handled (SIGINT, SIGTERM and SIGHUP, the reload) is also
// noted, its number a byte in a second pipe, for a thread that logs it and
// acts on it (nextSignal()); SIGHUP no longer ends the process.
//
// Thread safety: one StopSignal per process, installed once by the main
// thread; fd() and the waits may be used from any thread.
#ifndef RTSTAT_SERVER_STOPSIGNAL_H
#define RTSTAT_SERVER_STOPSIGNAL_H

#include <cstdint>
#include <string>

namespace rtstat::server {

class StopSignal {
 public:
  // The pipe stays open for the process's life: a signal may come late.
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Creates the pipe and installs the handlers (and ignores SIGPIPE).
  // False with the reason when the pipe cannot be made.
  bool install(std::string& error);

  // The pipe's reading end: readable once a stop was asked for.
  int fd() const { return m_pipe[0]; }
  // True once a stop was asked for.
  bool requested() const;
  // Sleeps ms milliseconds; false when a stop came first.
  bool pause(int64_t ms) const;
  // Asks for the stop from inside the process (as a signal would), from
  // any thread: an HA node that lost its lease.
  void request() const;
  // Waits for the stop.
  void wait() const;

  // The notes pipe's reading end: readable while signals are noted.
  int noteFd() const { return m_notes[0]; }
  // The number of the next signal noted, 0 when none is (never blocks).
  int nextSignal() const;

 private:
  int m_pipe[2] = {-1, -1};
  int m_notes[2] = {-1, -1};
};

// "SIGTERM", "SIGINT", "SIGHUP".
const char* signalName(int number);

}  // namespace rtstat::server

#endif
