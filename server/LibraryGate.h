// The lock around the library's lifetime, as the server's other threads see
// it. The feed's ops that build or end the library, or may create its
// publishing task (start, stop, refresh, the task's own ops), run with the
// gate held exclusively; every other use of the library holds it shared:
// the other ops, the service's queries, a full refresh asked by a client or
// by the channel's rejoin. So no query ever runs inside a library that is
// being built or torn down.
//
// A full refresh asked while no publishing task exists is remembered and
// asked of the task as soon as an op has created it. Every start of the
// library asks for one too: the first cycle after a start publishes every
// status, so that listeners (and the alarm gauges) learn the counts the
// library started with, which no change would otherwise carry.
//
// The gate also knows whether the library is started (a start op whose
// start-up succeeded, until a stop), and tells an observer when it stops.
//
// Lock order: the gate, then the library's own locks. The feed player's
// thread takes the gate for each line it plays. No ORB call is made with
// the gate held exclusively.
//
// Thread safety: every member may be called from any thread.
#ifndef RTSTAT_SERVER_LIBRARYGATE_H
#define RTSTAT_SERVER_LIBRARYGATE_H

#include <atomic>
#include <functional>
#include <shared_mutex>
#include <utility>

#include "scenario/Scenario.h"

namespace rtstat::server {

class LibraryGate {
 public:
  // The lock itself, for users that hold it shared (the servant).
  std::shared_mutex& mutex() { return m_mutex; }

  // Asks the publishing task for a full refresh, or remembers the request
  // until the task exists.
  void fullRefresh();

  // Runs op, a feed op with these effects, under the gate in the mode its
  // effects need, and keeps track of the publishing task.
  void run(const scenario::OpEffects& effects, const std::function<void()>& op);

  // Runs end (which stops the library) with the gate held exclusively; no
  // publishing task exists afterwards.
  void close(const std::function<void()>& end);

  // True while the library is started.
  bool libraryStarted() const { return m_started.load(); }
  // Called, with the gate held exclusively, each time an op or close() has
  // stopped the library. Set it before the gate is used.
  void onStopped(std::function<void()> stopped) { m_onStopped = std::move(stopped); }

 private:
  void stopped();

  std::shared_mutex m_mutex;
  bool m_taskExists = false;  // guarded by m_mutex: written held exclusively
  std::atomic<bool> m_refreshPending{false};
  std::atomic<bool> m_started{false};  // written with m_mutex held exclusively
  std::function<void()> m_onStopped;   // fixed before use
};

}  // namespace rtstat::server

#endif
