/*
 * Runs the HA lease on its own thread and turns each tick's LeaseStatus into this node's state,
 * log lines and metrics. drive() ticks the lease, passes the status to observe(), and sleeps until
 * the lease's next tick or until stop() sets m_ending. observe() records takeovers in the atomics
 * that other threads read. It also gives the lease up and requests the process stop when the node
 * lost the lease, took it again after another node, or met a commit of unknown outcome.
 * waitActive() polls m_held, and served() measures the takeover from m_expiredAt.
 */
#include "server/HaNode.h"

#include <prometheus/gauge.h>

namespace rtstat::server {

namespace {

// Writes all three role series for the node, so exactly one reads 1: for Fenced, active and
// standby read 0 and fenced reads 1.
void setRoleGauges(RuntimeState& state, const std::string& node, LeaseRole role) {
  for (LeaseRole r : {LeaseRole::Active, LeaseRole::Standby, LeaseRole::Fenced}) {
    state.metrics.haRole.Add({{"node", node}, {"role", leaseRoleName(r)}}).Set(r == role ? 1 : 0);
  }
}

}  // namespace

HaNode::HaNode(HaLease& lease, RuntimeState& state, live::Log& log, const StopSignal& stop)
    : m_lease(lease), m_state(state), m_log(log), m_stop(stop) {
  // A node reports standby until its first tick says otherwise.
  setRoleGauges(m_state, m_lease.node(), LeaseRole::Standby);
  // Each of these figures is read from its atomic when the metrics are rendered, so no code has to
  // push a new value when it changes.
  m_state.metrics.readAtRender("rtstat_ha_epoch",
                               "The HA lease's epoch this node holds or last held (0: none)", false,
                               [this] { return static_cast<double>(m_epoch.load()); });
  m_state.metrics.readAtRender("rtstat_ha_takeovers_total",
                               "Times this node took the HA lease over", true,
                               [this] { return static_cast<double>(m_takeovers.load()); });
  m_state.metrics.readAtRender(
      "rtstat_ha_renewals_failed_total",
      "Renewals of the HA lease held by this node that did not reach the database", true,
      [this] { return static_cast<double>(m_failedRenewals.load()); });
  m_state.metrics.readAtRender(
      "rtstat_ha_last_takeover_seconds",
      "How long this node's last takeover took, from the previous lease's expiry to serving "
      "(0: none)",
      false, [this] { return m_lastTakeoverSeconds.load(); });
}

// Destruction ends the driver without releasing: the lease is left to expire rather than handed
// over.
HaNode::~HaNode() { stop(false); }

void HaNode::start(Hooks hooks) {
  m_hooks = std::move(hooks);
  // Call once: assigning a new thread to a still joinable m_thread would terminate the process.
  m_thread = std::thread([this] { drive(); });
}

void HaNode::drive() {
  for (;;) {
    // The tick comes before the sleep, so the first check of the lease runs as soon as start() is
    // called.
    observe(m_lease.tick());
    if (m_lost) return;  // the process stops: it must not take the lease again
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is read under m_mutex, so a stop() made before the wait began still ends it; a
    // timeout returns false and the loop ticks again.
    if (m_wake.wait_for(lock, m_lease.nextTick(), [this] { return m_ending; })) return;
  }
}

void HaNode::observe(const LeaseStatus& s) {
  // Read once, so the checks below judge this tick against what was held when it began, even after
  // a takeover in this tick sets m_held.
  const bool held = m_held.load();
  if (!s.error.empty() && held) {
    ++m_failedRenewals;
    m_log.warning("HA node " + node() + ": cannot renew the lease at epoch " +
                  std::to_string(m_epoch.load()) + " (" + s.error + ")");
  } else if (!s.error.empty() && s.error != m_lastError) {
    // While not holding, an error is logged only when its text changes, so a database down for
    // many ticks logs once; a holder counts and logs each failure.
    m_log.warning("HA node " + node() + ": cannot look at the lease (" + s.error + ")");
  }
  m_lastError = s.error;
  if (s.tookOver && held && !m_lost) {
    // Taken again at a new epoch after another node held it: that node may
    // have changed the table, which this one does not hold.
    m_lost = true;
    m_log.error("HA node " + node() + ": took the lease again at epoch " +
                std::to_string(s.epoch) + " after epoch " + std::to_string(m_epoch) +
                "; the table may have changed meanwhile: giving it up and stopping (exit "
                "status " +
                std::to_string(kLostLeaseStatus) + ")");
    m_lease.release();
    m_stop.request();
  } else if (s.tookOver && !held) {
    // The mutex guards m_expiredAt, which served() reads.
    std::lock_guard<std::mutex> lock(m_mutex);
    // With no epoch of its own recorded, the previous one is taken as the one just before: a
    // takeover at epoch 7 records 6.
    m_previousEpoch = m_epoch.load() > 0 ? m_epoch.load() : s.epoch - 1;
    m_epoch = s.epoch;
    // now minus overdue places the old lease's expiry in the past: overdue of 2 s gives an expiry
    // 2 s ago, which served() counts from.
    m_expiredAt = std::chrono::steady_clock::now() - s.overdue;
    // Set after m_epoch, so a thread that sees m_held through waitActive() also sees the new
    // epoch.
    m_held = true;
    ++m_takeovers;
  }
  // The !m_lost test makes the stop and its log happen once, whichever of the three cases came
  // first.
  if (s.lost && held && !m_lost) {
    m_lost = true;
    m_log.error("HA node " + node() + ": lost the lease of epoch " + std::to_string(m_epoch) +
                " to " + (s.holder.empty() ? std::string("no node") : s.holder) + " at epoch " +
                std::to_string(s.epoch) + "; stopping (exit status " +
                std::to_string(kLostLeaseStatus) + ": start again as a standby)");
    m_stop.request();
  }
  // Uses m_held rather than held, so a takeover made in this same tick is covered too.
  if (m_state.storeOutcomeUnknown && m_held && !m_lost) {
    m_lost = true;
    m_log.error("HA node " + node() + ": a commit's outcome is unknown, so the statistics may " +
                "differ from the database's table; giving the lease of epoch " +
                std::to_string(m_epoch) + " up and stopping (exit status " +
                std::to_string(kLostLeaseStatus) + ") for a node that loads the table");
    m_lease.release();
    m_stop.request();
  }
  // Once lost, the node reports standby whatever the lease says.
  const LeaseRole role = m_lost ? LeaseRole::Standby : s.role;
  // Logged only on the change from active to fenced, not on each fenced tick.
  if (role == LeaseRole::Fenced && m_lastRole == LeaseRole::Active) {
    m_wasFenced = true;
    m_log.warning("HA node " + node() + ": fenced at epoch " + std::to_string(m_epoch) +
                  ": the lease was not renewed in time; not acting until it is");
  }
  // Only a renewal at the same epoch counts as resuming; a fresh takeover is not.
  if (role == LeaseRole::Active && m_wasFenced && !s.tookOver) {
    m_wasFenced = false;
    m_log.warning("HA node " + node() + ": renewed the lease at epoch " + std::to_string(m_epoch) +
                  "; acting again");
    if (m_hooks.resumed) m_hooks.resumed();
  }
  // The gauges are rewritten only when the role changes.
  if (role != m_lastRole) setRoleGauges(m_state, node(), role);
  m_lastRole = role;
}

bool HaNode::waitActive() {
  while (!m_held) {
    // Returns false as soon as the stop signal's pause does, so a stop during standby ends the
    // wait.
    if (!m_stop.pause(50)) return false;
  }
  return true;
}

void HaNode::served() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // For example, a previous lease that expired 2 s before the takeover, with serving 3 s after it,
  // gives 5 s.
  m_lastTakeoverSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_expiredAt).count();
}

void HaNode::stop(bool release) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex so the driver cannot test the predicate and then sleep through the
    // notification.
    m_ending = true;
  }
  m_wake.notify_all();
  // Joined before the release, so no tick can run after it and take the lease again.
  if (m_thread.joinable()) m_thread.join();
  // A lost node has already released the lease or no longer holds it.
  if (release && !m_lost) m_lease.release();
}

NodeStanding HaNode::standing() const {
  NodeStanding s;
  // Read from the lease itself, so it does not wait for the driver's next tick.
  const LeaseStatus status = m_lease.status();
  s.acting = acting();
  s.role = m_lost ? "standby" : leaseRoleName(status.role);
  // When this node holds the lease but is fenced, it names no active node; when another node holds
  // it, that holder and its address are given as the lease reports them.
  const bool self = status.holder == node() && !m_lost;
  s.active = self ? (s.acting ? node() : std::string()) : status.holder;
  s.activeHttp = self ? (s.acting ? m_lease.address() : std::string()) : status.holderHttp;
  return s;
}

}  // namespace rtstat::server
