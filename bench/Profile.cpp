#include "bench/Profile.h"

#include <cstdio>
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
    const double lib = Scenario::runLibrary(lists);
    const double kernel = sc.runKernel(lists);
    std::fprintf(stderr, "mixed storm of %ld records: library %.0f ns, kernel %.0f ns per record\n",
                 o.storm, lib * 1e9 / static_cast<double>(o.storm),
                 kernel * 1e9 / static_cast<double>(o.storm));
    std::list<quilmfm::NEStatus_t> libStatuses;
    std::list<quilmfm::NEStatus_t> kernelStatuses;
    const double libQuery = timed([&] { profileLibraryQuery(libStatuses); });
    const double kernelQuery = timed([&] { profileKernelQuery(sc.kernel(), kernelStatuses); });
    std::fprintf(stderr, "full query: library %.1f ms (%zu statuses), kernel %.1f ms (%zu)\n",
                 libQuery * 1e3, libStatuses.size(), kernelQuery * 1e3, kernelStatuses.size());
  }
  const std::string diff = sc.compareCounts();
  std::fprintf(stderr, "counts %s\n", diff.empty() ? "equal to the kernel's" : diff.c_str());
  return diff.empty() ? 0 : 1;
}

}  // namespace rtstat_bench
