// The cost of keeping rtstatd's alarm table in a PostgreSQL database next
// to the SQLite file: the same alarm lists (one transaction each) committed
// through rtstatd's feed player into each store, on a PostgreSQL server
// that the benchmark starts for itself (Debian's server binaries, a data
// folder in a temporary folder, 127.0.0.1 and a free port, run as nobody
// when the benchmark runs as root), ended by pid when done.
#ifndef RTSTAT_BENCH_PGSTOREBENCH_H
#define RTSTAT_BENCH_PGSTOREBENCH_H

#include <string>

namespace rtstat_bench {

struct PgStoreFigures {
  bool measured = false;
  std::string skipped;  // why nothing was measured ("" when measured)
  double sqliteUs = 0;  // per feed line (a list of `batch` records), SQLite
  double pgUs = 0;      // the same, PostgreSQL
};

// lines: alarm lists per side and try; batch: records per list; the best
// of repeat tries counts.
PgStoreFigures measurePgStore(long tableAlarms, long lines, int batch, int repeat);

}  // namespace rtstat_bench

#endif
