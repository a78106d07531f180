// The restart of rtstatd on its alarm store: how long a server that was
// stopped (or crashed) takes to serve again with the statistics of every
// stored alarm.
//
// The table is written into a fresh store first (untimed). Then rtstatd
// itself is started on it, as a service manager would restart it: a real
// process, from the moment it is spawned until it has printed its ready
// line and then the result of the `start` op of its feed, i.e. the store
// opened and checked, every record read into the host's table, the ORB
// up, the service bound in a private naming service (omniNames on a free
// loopback port, started by the benchmark), and the library's start-up
// over the whole table. The server runs with --no-channel. The same steps
// are also timed one by one in this process, for the details.
#ifndef RTSTAT_BENCH_RESTARTBENCH_H
#define RTSTAT_BENCH_RESTARTBENCH_H

#include <string>
#include <vector>

#include "host/AlmRecord.h"

namespace rtstat_bench {

struct RestartFigures {
  bool measured = false;  // false when the build has no store (no live stack)
  std::string error;      // why a restart failed; empty when it did not
  double restartS = 0;    // best: spawn to the start op's result
  double readyS = 0;      // the same run: spawn to the ready line
  // The steps in this process (one run each).
  double openS = 0;       // the store opened, locked, checked, its write proved
  double readS = 0;       // every record read from the store
  double tableS = 0;      // the host's table built from them
  double startupS = 0;    // the library's start-up on that table
};

// Writes table into a temporary store, restarts rtstatd on it `repeat`
// times (the best counts) and times the steps in process. Progress and
// details go to standard error. The rtstatd next to this program is used.
RestartFigures measureStoreRestart(const std::vector<quilmfm::AlmRecord_t>& table, int repeat);

}  // namespace rtstat_bench

#endif
