/*
 * Wires the runtime figures into the process's metrics and stamps the time of publishing. The
 * constructor hands ServerMetrics one closure per figure, over this object's atomics or the
 * library's counters. A render therefore reads the current value, and the parts that change a
 * figure need not touch the metrics. The closures capture this, so they read the atomics of the
 * object whose metrics member is rendered.
 */
#include "server/RuntimeState.h"

#include <chrono>

#include "board/BoardAlarmStatistic.h"
#include "host/Clock.h"

namespace rtstat::server {

RuntimeState::RuntimeState(const std::string& version) : metrics(version) {
  // The boolean picks the exposed type: true a counter, false a gauge.
  metrics.readAtRender("rtstat_publish_cycles_total",
                       "Publishing cycles the library has begun (its publishing thread's pauses)",
                       true, [this] { return static_cast<double>(cycles()); });
  // Read from a static of the library, so this closure captures nothing.
  metrics.readAtRender("rtstat_board_sessions",
                       "Board statistic sessions open: one per start not yet ended", false,
                       [] { return static_cast<double>(quilmfm::BoardAlarmStatistic::openSessions()); });
  metrics.readAtRender("rtstat_channel_joins_total",
                       "Joins of the event channel, the first one included", true,
                       [this] { return static_cast<double>(channelJoins.load()); });

  metrics.readAtRender("rtstat_audit_runs_total",
                       "Audits of the statistics against a recount of the alarm list, run to the end",
                       true, [this] { return static_cast<double>(auditRuns.load()); });
  metrics.readAtRender("rtstat_audit_drift_nodes",
                       "Nodes whose cells differed from the recount in the last audit", false,
                       [this] { return static_cast<double>(auditDriftNodes.load()); });
  metrics.readAtRender("rtstat_audit_orphans",
                       "Alarms of the list that a deletion of their object or link took out of "
                       "the statistics, in the last audit (no drift)",
                       false, [this] { return static_cast<double>(auditOrphans.load()); });
  // Already a double, so it is read without a cast.
  metrics.readAtRender("rtstat_audit_seconds", "How long the last audit took", false,
                       [this] { return auditSeconds.load(); });
  metrics.readAtRender("rtstat_audit_last_success_timestamp_seconds",
                       "When the last audit ended, in Unix seconds (0: none yet)", false,
                       [this] { return auditLastSuccess.load(); });
  metrics.readAtRender("rtstat_audit_repairs_total",
                       "Rebuilds of the statistics from the alarm list after an audit found drift "
                       "(--audit-repair)",
                       true, [this] { return static_cast<double>(auditRepairs.load()); });
  // Exposes the configured period, so a reload that changes auditEvery shows at the next render.
  metrics.readAtRender("rtstat_audit_interval_seconds",
                       "Seconds between periodic audits (--audit-every; 0: on demand only)", false,
                       [this] { return auditEvery.load(); });
  metrics.readAtRender("rtstat_last_publish_timestamp_seconds",
                       "When a publishing cycle last published statuses (changes or a full "
                       "refresh), in Unix seconds (0: none yet)",
                       false, [this] { return lastPublish.load(); });
}

void RuntimeState::published() {
  // Seconds since the system clock's epoch with the fraction kept, stored into the atomic double
  // in one assignment.
  lastPublish =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Asks the current host clock each time it is called, so this object stores no count of its own.
uint64_t RuntimeState::cycles() const { return quilmcommon::Clock::current().pausesEntered(); }

}  // namespace rtstat::server
