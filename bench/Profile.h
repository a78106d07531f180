// rtstat-bench --profile: one workload, started in the library and the
// kernel, then --repeat rounds of a mixed storm of --storm records and a
// full query through each side, with their times on standard error. Meant
// to run under a profiler that counts instructions, pointed at
// Scenario::runLibrary and Scenario::runKernel (the storms) and
// profileLibraryQuery and profileKernelQuery (the full queries).
#ifndef RTSTAT_BENCH_PROFILE_H
#define RTSTAT_BENCH_PROFILE_H

#include "bench/Summary.h"

namespace rtstat_bench {

// Returns the exit code: 1 when the counts of the two sides differ.
int runProfile(const SummaryOptions& options);

}  // namespace rtstat_bench

#endif
