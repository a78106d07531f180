// The self-audit under a feed: how long an audit takes, and how long the
// alarm feed waits during an audit compared with during a full query.
#ifndef RTSTAT_BENCH_AUDITBENCH_H
#define RTSTAT_BENCH_AUDITBENCH_H

#include <cstddef>

#include "bench/Scenario.h"

namespace rtstat_bench {

struct AuditFigures {
  double auditMs = 0;              // the best audit
  double auditFeedWaitMs = 0;      // the feed's longest list during any audit
  double fullQueryFeedWaitMs = 0;  // the same during any full query
  double holdMs = 0;               // the audits' longest hold of a lock the feed takes
  size_t drift = 0;                // drifted nodes over every audit (a clean feed: 0)
};

// `repeat` rounds; in each a paced feed of mixed lists of `batch` records
// (`records` in all) runs through the library while a full query, then an
// audit, runs beside it. The lists fed also go through the kernel, so that
// the scenario's counts stay comparable.
AuditFigures measureAudit(Scenario& sc, int repeat, long records, int batch);

}  // namespace rtstat_bench

#endif
