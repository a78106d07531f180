#include "bench/Profile.h"

#include <cstdio>
#include <ctime>
#include <list>

#include "bench/Scenario.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_bench {

namespace {

// The parts that a profiler is pointed at (callgrind --toggle-collect=NAME),
// kept out of line so that each shows under its own name.
// Both answers are freed after both ran, as in the summary: neither side
// meets the heap with the other's answer just given back.
__attribute__((noinline)) void profileLibraryQuery(std::list<quilmfm::NEStatus_t>& out) {
  long timestamp = 0;
  quilmfm::RealTimeStatisticTask::instance()->getNEStatus(out, timestamp);
}

__attribute__((noinline)) void profileKernelQuery(const Kernel& kernel,
                                                  std::list<quilmfm::NEStatus_t>& out) {
  kernel.query(out);
}

// Seconds of this thread's processor time that f() takes: unlike the wall
// clock, it leaves out the time the thread waits for a core on a shared
// machine.
template <class F>
double threadCpu(F&& f) {
  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

}  // namespace

int runProfile(const SummaryOptions& o) {
  WorkloadParams params;
  params.nodes = o.nodes;
  params.alarms = o.alarms;
  params.seed = o.seed;
  Scenario sc(params);
  sc.startLibrary();
  sc.startKernel();
  for (int r = 0; r < o.repeat; ++r) {
    quilmfm::RealTimeStatisticTask::instance()->clearNewNodesSet();
    sc.kernel().collect();
    const std::vector<StormList> lists = sc.storm(StormKind::Mixed, o.storm, o.batch);
    double lib = 0;
    double kernel = 0;
    const double libCpu = threadCpu([&] { lib = Scenario::runLibrary(lists); });
    const double kernelCpu = threadCpu([&] { kernel = sc.runKernel(lists); });
    const double perRecord = 1e9 / static_cast<double>(o.storm);
    std::fprintf(stderr,
                 "mixed storm of %ld records: library %.0f ns, kernel %.0f ns per record "
                 "(processor time %.0f and %.0f ns)\n",
                 o.storm, lib * perRecord, kernel * perRecord, libCpu * perRecord,
                 kernelCpu * perRecord);
    std::list<quilmfm::NEStatus_t> libStatuses;
    std::list<quilmfm::NEStatus_t> kernelStatuses;
    double libQuery = 0;
    double kernelQuery = 0;
    const double libQueryCpu =
        threadCpu([&] { libQuery = timed([&] { profileLibraryQuery(libStatuses); }); });
    const double kernelQueryCpu = threadCpu(
        [&] { kernelQuery = timed([&] { profileKernelQuery(sc.kernel(), kernelStatuses); }); });
    std::fprintf(stderr,
                 "full query: library %.1f ms (%zu statuses), kernel %.1f ms (%zu) "
                 "(processor time %.1f and %.1f ms)\n",
                 libQuery * 1e3, libStatuses.size(), kernelQuery * 1e3, kernelStatuses.size(),
                 libQueryCpu * 1e3, kernelQueryCpu * 1e3);
  }
  const std::string diff = sc.compareCounts();
  std::fprintf(stderr, "counts %s\n", diff.empty() ? "equal to the kernel's" : diff.c_str());
  return diff.empty() ? 0 : 1;
}

}  // namespace rtstat_bench
