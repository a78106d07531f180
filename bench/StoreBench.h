// The cost of keeping rtstatd's alarm table in its SQLite store: the same
// alarm lists played through rtstatd's feed player with and without the
// store, as rtstatd --store plays them: the lines that arrive together
// (one HTTP body, one read of the feed file) are one store transaction,
// committed before any of them plays. Measured for posts of one line, each
// waited for; for posts of linesPerBatch lines, each waited for (one client
// posting one body after another); and for the same posts handed over as
// they come, as the feed file hands over what it reads (the next post is
// stored while the last one plays).
#ifndef RTSTAT_BENCH_STOREBENCH_H
#define RTSTAT_BENCH_STOREBENCH_H

namespace rtstat_bench {

struct StoreBenchOptions {
  long tableAlarms = 100000;  // alarms in the table (and store) before the storms
  long nes = 2000;
  long records = 60000;       // alarm records per timed storm of one-line posts
  long batchedRecords = 150000;  // alarm records per timed storm of larger posts
  int batch = 50;             // records per list (per feed line)
  int linesPerBatch = 1000;   // feed lines that arrive together
  int repeat = 5;             // storms per side; the best one counts
  unsigned seed = 20261212;
};

// Per alarm record: the host without the store and with it, and their
// ratio.
struct StoreCost {
  double plainNs = 0;
  double storeNs = 0;
  double ratio = 0;
};

struct StoreFigures {
  bool measured = false;  // false when the build has no store (no live stack)
  StoreCost handedOver;   // posts of linesPerBatch lines, handed over as they come
  StoreCost waited;       // the same, each waited for
  StoreCost single;       // posts of one line, each waited for
};

StoreFigures measureStoreUpdates(const StoreBenchOptions& options);

}  // namespace rtstat_bench

#endif
