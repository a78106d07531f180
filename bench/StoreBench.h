// The cost of keeping rtstatd's alarm table in its SQLite store: the same
// alarm lists played through rtstatd's feed player with and without the
// store, each table-changing list one store transaction, as rtstatd --store
// does it.
#ifndef RTSTAT_BENCH_STOREBENCH_H
#define RTSTAT_BENCH_STOREBENCH_H

#include <string>

namespace rtstat_bench {

struct StoreBenchOptions {
  long tableAlarms = 100000;  // alarms in the table (and store) before the storms
  long nes = 2000;
  long records = 60000;       // alarm records per timed storm
  int batch = 50;             // records per list: one transaction each
  int repeat = 5;             // storms per side; the best one counts
  unsigned seed = 20261212;
};

struct StoreFigures {
  bool measured = false;  // false when the build has no store (no live stack)
  double plainNs = 0;     // per record, host without the store
  double storeNs = 0;     // per record, host with the store
  double ratio = 0;       // storeNs / plainNs
};

StoreFigures measureStoreUpdates(const StoreBenchOptions& options);

// The summary's field for the figure, with its leading comma:
// ,"store_update_ratio":R ; empty when the build has no store.
std::string storeSummaryField(long tableAlarms, long records, int batch, int repeat);

}  // namespace rtstat_bench

#endif
