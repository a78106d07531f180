// rtstatd as one node of an HA cluster (--ha-node NAME on a PostgreSQL
// store): the thread that drives the lease (HaLease.h), what the rest of
// the server asks of it before it acts, the node's metrics and log lines.
//
// The node's life: it starts as a standby (nothing bound, nothing
// published, the feed and the audit refused with 503 naming the active
// node). When a tick takes the lease, waitActive() returns on the main
// thread, which loads the table and starts serving (Daemon). While it holds
// the lease the node acts; when it misses its renewal deadline it is
// fenced: acting() is false at once (by the monotonic clock, whatever the
// thread that drives the lease is doing), so the feed's answers, the
// publishing and the audits stop; a later renewal at the same epoch makes
// it act again (resumed). When a tick finds the lease taken by another
// node after this one held it, the node has lost it: its statistics may be
// behind the database's, so it stops the process (lostLease() true;
// rtstatd then exits with kLostLeaseStatus and systemd starts it again,
// as a standby). So does a node whose commit ended with an unknown outcome
// (RuntimeState::storeOutcomeUnknown): its table in memory may differ from
// the database's, so it stops acting at once and gives the lease up, for a
// node that loads the table from the database.
//
// Metrics (in RuntimeState's registry): rtstat_ha_role{node,role} (1 for
// the node's role, 0 for the two others), rtstat_ha_epoch,
// rtstat_ha_takeovers_total, rtstat_ha_renewals_failed_total,
// rtstat_ha_last_takeover_seconds.
//
// Thread safety: start(), waitActive(), served() and stop() from the main
// thread; acting(), standing() and the figures from any thread. The
// driver's hooks run on its thread.
#ifndef RTSTAT_SERVER_HANODE_H
#define RTSTAT_SERVER_HANODE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "live/Log.h"
#include "server/HaLease.h"
#include "server/RuntimeState.h"
#include "server/StopSignal.h"

namespace rtstat::server {

// rtstatd's exit status after its node lost the lease to another node.
constexpr int kLostLeaseStatus = 3;

// What a node that does not act tells its clients.
struct NodeStanding {
  bool acting = true;
  std::string role;        // "active", "standby" or "fenced"
  std::string active;      // the active node as last seen ("" none)
  std::string activeHttp;  // its HTTP address as it gave it ("" none)
};

class HaNode {
 public:
  struct Hooks {
    // The node acts again after it was fenced, at the same epoch: events
    // it did not publish meanwhile are lost to the channel's consumers.
    std::function<void()> resumed;
  };

  // lease, state, log and stop are borrowed for the node's life.
  HaNode(HaLease& lease, RuntimeState& state, live::Log& log, const StopSignal& stop);
  ~HaNode();
  HaNode(const HaNode&) = delete;
  HaNode& operator=(const HaNode&) = delete;

  void start(Hooks hooks);
  // Waits until this node holds the lease, or a stop; true when it holds it.
  bool waitActive();
  // The node serves (loaded, bound, joined): the takeover's time ends here.
  void served();
  // Ends the driver; with release, gives the lease up so that a standby
  // takes it at its next check.
  void stop(bool release);

  // The node holds the lease at the epoch it took over at, and has met
  // nothing that makes its table doubtful.
  bool acting() const {
    if (m_lost || m_state.storeOutcomeUnknown) return false;
    const LeaseHold hold = m_lease.hold();
    return hold.valid() && hold.epoch == m_epoch;
  }
  NodeStanding standing() const;
  bool lostLease() const { return m_lost; }
  const std::string& node() const { return m_lease.node(); }
  // The epoch taken by the last takeover, and the one before it.
  int64_t epoch() const { return m_epoch; }
  int64_t previousEpoch() const { return m_previousEpoch; }

 private:
  void drive();
  void observe(const LeaseStatus& s);

  HaLease& m_lease;
  RuntimeState& m_state;
  live::Log& m_log;
  const StopSignal& m_stop;
  Hooks m_hooks;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;  // the driver's sleep, ended by stop()
  bool m_ending = false;           // guarded by m_mutex
  std::atomic<bool> m_lost{false};
  std::atomic<bool> m_held{false};  // a tick took the lease
  std::atomic<int64_t> m_epoch{0};
  std::atomic<int64_t> m_previousEpoch{0};
  std::atomic<uint64_t> m_takeovers{0};
  std::atomic<uint64_t> m_failedRenewals{0};
  std::atomic<double> m_lastTakeoverSeconds{0};
  // When the last takeover's previous lease expired, on the steady clock.
  std::chrono::steady_clock::time_point m_expiredAt{};  // guarded by m_mutex
  bool m_wasFenced = false;                             // the driver's
  LeaseRole m_lastRole = LeaseRole::Standby;            // the driver's
  std::string m_lastError;                              // the driver's
};

}  // namespace rtstat::server

#endif
