// One benchmark scenario: a workload, the library started on it through the
// reference host, and the kernel started on the same table. Storms run
// through both, so that their counts can be compared at any time.
//
// The library is driven the way a server drives it: the host's current alarm
// table holds the alarms, RealStatProcess::initialize loads them, alarm lists
// go through processMessage, changes are read through RealTimeStatisticTask.
// Traces stay at the reference host's default threshold (nothing written),
// and the event send task is never started. Start the library and the
// kernel before the first storm: the host's table is not rewound.
#ifndef RTSTAT_BENCH_SCENARIO_H
#define RTSTAT_BENCH_SCENARIO_H

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bench/Kernel.h"
#include "bench/Workload.h"
#include "host/FMRecords.h"

namespace rtstat_bench {

// Seconds taken by f().
template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Heap bytes in use (allocator chunks, small and mapped).
size_t heapInUse();
// What one stored copy of an FDN of that length takes: the string object and
// its heap buffer, if the text does not fit inside the object.
size_t fdnStringBytes(size_t length);

// Puts the reference host and every library singleton back to their start.
void resetLibrary();

// The board path: an NE with watchable boards and alarms on their ports,
// loaded into a fresh library. Each round posts every alarm as new, then
// deletes every alarm, so rounds repeat. Resets the library when made and
// when destroyed; no other scenario may live at the same time.
class BoardScenario {
 public:
  BoardScenario(int boards, long records, int batch);
  ~BoardScenario();
  BoardScenario(const BoardScenario&) = delete;
  BoardScenario& operator=(const BoardScenario&) = delete;

  // Session 1 starts or ends watching the first `boards` boards of the NE.
  void watch(int boards);
  void unwatch();
  // One round through processMessage; its seconds.
  double round();
  long recordsPerRound() const { return 2 * static_cast<long>(m_workload.alarms.size()); }

 private:
  Workload::BoardWorkload m_workload;
  int m_batch;
  long m_round = 0;
};

class Scenario {
 public:
  explicit Scenario(const WorkloadParams& params);
  ~Scenario();

  Workload& workload() { return m_workload; }
  Kernel& kernel() { return *m_kernel; }

  // Resets host and library, loads the table into the host (untimed) and
  // returns the seconds RealStatProcess::initialize takes.
  double startLibrary();
  // A fresh kernel loaded from the host's table; the seconds it takes.
  double startKernel();

  // A storm, its new alarms already in the host's table.
  std::vector<StormList> storm(StormKind kind, long records, int batch);
  std::vector<StormList> touchAll(int batch);
  static double runLibrary(const std::vector<StormList>& lists);
  double runKernel(const std::vector<StormList>& lists);

  // Empty when the library's positive counts (NE tree and links, from a full
  // query) equal the kernel's; otherwise a description of the first
  // difference.
  std::string compareCounts();

 private:
  Workload m_workload;
  std::unique_ptr<Kernel> m_kernel;
};

}  // namespace rtstat_bench

#endif
