// The cost of keeping rtstatd's alarm table in its SQLite store: the same
// alarm lists played through rtstatd's feed player with and without the
// store, as rtstatd --store plays them: the lines that arrive together
// (one HTTP body, one read of the feed file) are one store transaction.
// Measured for posts of one line (a transaction a line) and of
// linesPerBatch lines.
#ifndef RTSTAT_BENCH_STOREBENCH_H
#define RTSTAT_BENCH_STOREBENCH_H

namespace rtstat_bench {

struct StoreBenchOptions {
  long tableAlarms = 100000;  // alarms in the table (and store) before the storms
  long nes = 2000;
  long records = 60000;       // alarm records per timed storm
  int batch = 50;             // records per list (per feed line)
  int linesPerBatch = 1000;   // feed lines that arrive together
  int repeat = 5;             // storms per side; the best one counts
  unsigned seed = 20261212;
};

struct StoreFigures {
  bool measured = false;  // false when the build has no store (no live stack)
  // Per alarm record, lines in batches of linesPerBatch:
  double plainNs = 0;     // host without the store
  double storeNs = 0;     // host with the store
  double ratio = 0;       // storeNs / plainNs
  // The same with a batch (a transaction) for every line:
  double singlePlainNs = 0;
  double singleStoreNs = 0;
  double singleRatio = 0;
};

StoreFigures measureStoreUpdates(const StoreBenchOptions& options);

}  // namespace rtstat_bench

#endif
