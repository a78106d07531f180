// The summary and scaling runs of rtstat-bench (own timing, no Google
// Benchmark): one workload size measured end to end.
#ifndef RTSTAT_BENCH_SUMMARY_H
#define RTSTAT_BENCH_SUMMARY_H

#include <cstdint>
#include <string>
#include <vector>

namespace rtstat_bench {

struct SummaryOptions {
  long nodes = 100000;
  long alarms = 1000000;
  uint64_t seed = 20261212;
  long storm = 60000;      // alarm records per timed storm
  int batch = 50;          // records per post-processed list
  int repeat = 5;          // runs per figure; the best one counts
  int startRepeat = 2;     // start-ups per figure (they are long)
  long smallNodes = 10000;
  long largeNodes = 1000000;
  long boards = 1000;         // watched boards of the board path's NE
  long boardRecords = 5000;   // alarms on their ports, each new then deleted
  std::vector<long> scaling{10000, 30000, 100000, 300000, 1000000};
};

// Prints the summary JSON object on stdout (progress and details on
// stderr). Returns the process exit code: 1 when the library's counts
// differ from the kernel's.
int runSummary(const SummaryOptions& options);
// Prints one JSON object per size of options.scaling.
int runScaling(const SummaryOptions& options);

}  // namespace rtstat_bench

#endif
