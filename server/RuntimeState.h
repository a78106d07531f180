// What rtstatd has done so far, figure by figure. Each part of the server
// adds to the figures it knows: the feed player its lines and the store's
// commits, the channel wiring its joins, the auditor its audits; the
// publishing cycles are the host clock's count of the publishing thread's
// pauses. The same parts update the process's metrics (ServerMetrics) at the
// same places, or the metrics read the figures here when rendered; the HTTP
// endpoint renders them and reads the readiness figures here.
//
// Thread safety: every figure is an atomic, written and read from any
// thread at any time without a lock; reading never touches a statistic's
// lock. Figures are read one at a time: two figures read together may be a
// moment apart.
#ifndef RTSTAT_SERVER_RUNTIMESTATE_H
#define RTSTAT_SERVER_RUNTIMESTATE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "server/ServerMetrics.h"

namespace rtstat::server {

struct RuntimeState {
  // version: the program's, for the build-info metric.
  // The publishing cycles and the board sessions open are read from the
  // library when the metrics are rendered, the channel's joins and the audit
  // figures from the atomics below.
  explicit RuntimeState(const std::string& version = "unknown");

  // Feed lines of every source: each line taken (blank lines and comments
  // too), those played (a wait too), those refused (reported and skipped).
  std::atomic<uint64_t> linesRead{0};
  std::atomic<uint64_t> linesApplied{0};
  std::atomic<uint64_t> linesRefused{0};

  // Table changes committed to the store, and lines the store refused
  // (neither stored nor played: a full disk, an I/O error). Any refused
  // line makes rtstatd's exit status 1.
  std::atomic<uint64_t> storeCommits{0};
  std::atomic<uint64_t> storeFailures{0};
  // A commit's outcome could not be known (the database's connection lost
  // with the commit sent): the table in memory may differ from the store's.
  std::atomic<bool> storeOutcomeUnknown{false};

  // The event channel: joined now, and joins so far (the first one
  // included), which rtstat_channel_joins_total shows.
  std::atomic<bool> channelJoined{false};
  std::atomic<uint64_t> channelJoins{0};

  // The self-audit (server/Auditor): audits run to the end, the nodes that
  // drifted in the last one, its orphans (alarms that a deletion took out of
  // the statistics, no drift), how long it took, when the last one ended
  // (Unix seconds; 0: none yet), and the repairs made after drift; the
  // period of the audits (0: only on demand).
  std::atomic<uint64_t> auditRuns{0};
  std::atomic<uint64_t> auditDriftNodes{0};
  std::atomic<uint64_t> auditOrphans{0};
  std::atomic<double> auditSeconds{0};
  std::atomic<double> auditLastSuccess{0};
  std::atomic<uint64_t> auditRepairs{0};
  std::atomic<double> auditEvery{0};

  // Readiness: the service is bound in the naming service; the last line
  // the store was asked to keep was refused; the server is stopping.
  std::atomic<bool> serviceBound{false};
  std::atomic<bool> storeRefusing{false};
  std::atomic<bool> stopping{false};

  // When a publishing cycle last published statuses (Unix seconds; 0:
  // none yet): published() stamps it, on the publishing thread. A cycle
  // with nothing to publish does not.
  std::atomic<double> lastPublish{0};
  void published();

  // The process's metrics.
  ServerMetrics metrics;

  // Publishing cycles the library has run (its thread's pauses so far).
  uint64_t cycles() const;
};

}  // namespace rtstat::server

#endif
