#include "bench/Summary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <map>
#include <memory>

#include "bench/Scenario.h"
#include "bench/StoreBench.h"
#include "host/NEStatusSeq.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_bench {

using quilmfm::NEStatus_t;
using quilmfm::RealTimeStatisticTask;

namespace {

struct Measures {
  long nodes = 0;
  long alarms = 0;
  double updateNs = 0;
  double kernelUpdateNs = 0;
  double startupS = 0;
  double kernelStartupS = 0;
  double collectMs = 0;
  size_t collected = 0;
  double fullQueryMs = 0;
  double bytesPerNode = 0;
  double bytesPerAlarm = 0;
  bool countsEqual = true;
};

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The changed nodes of both sides are dropped, as the send task would have
// collected them since the last storm.
void drain(Scenario& sc, bool withKernel) {
  RealTimeStatisticTask::instance()->clearNewNodesSet();
  if (withKernel) {
    sc.kernel().collect();
  }
}

// One storm through both sides, in alternating order so that neither always
// meets cold records; per-record nanoseconds of each.
void stormBoth(Scenario& sc, bool withKernel, StormKind kind, long records, int batch, int turn,
               double& libNs, double& kernelNs) {
  drain(sc, withKernel);
  const std::vector<StormList> lists = sc.storm(kind, records, batch);
  double lib = 0;
  double kernel = 0;
  if (!withKernel) {
    lib = Scenario::runLibrary(lists);
  } else if (turn % 2 == 0) {
    lib = Scenario::runLibrary(lists);
    kernel = sc.runKernel(lists);
  } else {
    kernel = sc.runKernel(lists);
    lib = Scenario::runLibrary(lists);
  }
  libNs = lib * 1e9 / static_cast<double>(records);
  kernelNs = kernel * 1e9 / static_cast<double>(records);
}

// Memory of the NE tree and of the alarm status map, measured as the heap
// they give back when freed; the FDN strings they hold are taken out. Ends
// the library's life in this scenario.
void measureMemory(Measures& m) {
  RealTimeStatisticTask::instance()->clearNewNodesSet();
  size_t nodes = 0;
  size_t nodeFdn = 0;
  {
    std::list<quilmfm::ObjectStatNode> copies;
    long timestamp = 0;
    quilmfm::NERealStatistic::instance()->getAllNodes(copies, timestamp);
    for (const quilmfm::ObjectStatNode& node : copies) {
      ++nodes;
      // One copy of each node's FDN; a second copy (a map key) is overhead.
      nodeFdn += fdnStringBytes(node._oid.size());
    }
  }
  size_t alarms = 0;
  size_t alarmFdn = 0;
  {
    const std::map<long, quilmfm::StatusAlm_t> copy =
        quilmfm::RealStatProcess::instance()->statusAlarms();
    for (const auto& entry : copy) {
      ++alarms;
      alarmFdn += fdnStringBytes(entry.second.strNEFDN.size()) +
                  fdnStringBytes(entry.second.strFDN.size()) +
                  fdnStringBytes(entry.second.strLinkFDN.size());
    }
  }
  const size_t h0 = heapInUse();
  quilmfm::NERealStatistic::instance()->clearStatData();
  const size_t h1 = heapInUse();
  quilmfm::RealStatProcess::Destroy();
  const size_t h2 = heapInUse();
  const double tree = static_cast<double>(h0 - h1);
  const double map = static_cast<double>(h1 - h2);
  m.bytesPerNode = (tree - static_cast<double>(nodeFdn)) / static_cast<double>(nodes);
  m.bytesPerAlarm = (map - static_cast<double>(alarmFdn)) / static_cast<double>(alarms);
  note("memory: NE tree %.0f bytes for %zu nodes (%.1f per node, %.1f of it FDN strings); "
       "status map %.0f bytes for %zu alarms (%.1f per alarm, %.1f of it FDN strings)",
       tree, nodes, tree / static_cast<double>(nodes),
       static_cast<double>(nodeFdn) / static_cast<double>(nodes), map, alarms,
       map / static_cast<double>(alarms),
       static_cast<double>(alarmFdn) / static_cast<double>(alarms));
}

// full: everything; otherwise start-up and the mixed update storms only.
Measures measure(const SummaryOptions& o, long nodes, bool full) {
  Measures m;
  WorkloadParams params;
  params.nodes = nodes;
  params.alarms = o.alarms;
  params.seed = o.seed;
  Scenario* scp = nullptr;
  const double genS = timed([&] { scp = new Scenario(params); });
  std::unique_ptr<Scenario> owner(scp);
  Scenario& sc = *scp;
  note("workload: %ld nodes (%zu NEs, %zu leaves), %ld alarms, %zu links; generated in %.2f s",
       nodes, sc.workload().neCount(), sc.workload().leafCount(), o.alarms,
       sc.workload().linkCount(), genS);
  m.nodes = nodes;
  m.alarms = o.alarms;

  // The smaller runs only time the library's updates: no kernel, one start.
  const int starts = full ? o.startRepeat : 1;
  m.startupS = 1e300;
  for (int i = 0; i < starts; ++i) {
    const double s = sc.startLibrary();
    note("  library start-up: %.3f s", s);
    m.startupS = std::min(m.startupS, s);
  }
  m.kernelStartupS = 1e300;
  for (int i = 0; full && i < starts; ++i) {
    const double s = sc.startKernel();
    note("  kernel start-up: %.3f s (%zu nodes)", s, sc.kernel().nodes());
    m.kernelStartupS = std::min(m.kernelStartupS, s);
  }

  RealTimeStatisticTask* task = RealTimeStatisticTask::instance();
  if (full) {
    // Right after start-up every node is recorded as changed.
    m.collectMs = 1e300;
    for (int r = 0; r < o.repeat; ++r) {
      if (r > 0) {
        const std::vector<StormList> touch = sc.touchAll(o.batch);
        Scenario::runLibrary(touch);
        sc.runKernel(touch);
      }
      std::list<NEStatus_t> floor;
      const double k = timed([&] { sc.kernel().collect(floor); });
      std::list<NEStatus_t> out;
      const double s = timed([&] { task->getNewNEStatus(out); });
      m.collected = out.size();
      note("  collection of %zu changed nodes: %.1f ms (kernel, %zu statuses: %.1f ms)",
           out.size(), s * 1e3, floor.size(), k * 1e3);
      m.collectMs = std::min(m.collectMs, s * 1e3);
    }
    m.fullQueryMs = 1e300;
    std::list<NEStatus_t> statuses;
    for (int r = 0; r < o.repeat; ++r) {
      statuses.clear();
      long timestamp = 0;
      const double s = timed([&] { task->getNEStatus(statuses, timestamp); });
      std::list<NEStatus_t> floor;
      const double k = timed([&] { sc.kernel().query(floor); });
      note("  full query, %zu statuses: %.1f ms (kernel, %zu statuses: %.1f ms)", statuses.size(),
           s * 1e3, floor.size(), k * 1e3);
      m.fullQueryMs = std::min(m.fullQueryMs, s * 1e3);
    }
    quilmfm::NEStatusSeq seq;
    const double seqS = timed([&] { quilmfm::NeStatusListToStatuSeq(statuses, seq); });
    CORBA::Any any;
    const double anyS = timed([&] { any <<= seq; });
    note("  conversion of %zu statuses: NEStatusSeq %.1f ms, CORBA::Any %.1f ms",
         statuses.size(), seqS * 1e3, anyS * 1e3);
  }

  m.updateNs = 1e300;
  m.kernelUpdateNs = 1e300;
  for (int r = 0; r < o.repeat; ++r) {
    double lib = 0;
    double kernel = 0;
    stormBoth(sc, full, StormKind::Mixed, o.storm, o.batch, r, lib, kernel);
    if (full) {
      note("  mixed storm of %ld records in lists of %d: library %.0f ns, kernel %.0f ns per record",
           o.storm, o.batch, lib, kernel);
    } else {
      note("  mixed storm of %ld records in lists of %d: library %.0f ns per record", o.storm,
           o.batch, lib);
    }
    m.updateNs = std::min(m.updateNs, lib);
    m.kernelUpdateNs = std::min(m.kernelUpdateNs, kernel);
  }
  if (full) {
    const char* names[] = {"new", "changed", "deleted"};
    const StormKind kinds[] = {StormKind::New, StormKind::Change, StormKind::Delete};
    for (int k = 0; k < 3; ++k) {
      double lib = 0;
      double kernel = 0;
      stormBoth(sc, true, kinds[k], o.storm / 3, o.batch, k, lib, kernel);
      note("  %s alarms, %ld records: library %.0f ns, kernel %.0f ns per record", names[k],
           o.storm / 3, lib, kernel);
    }
  }
  if (full) {
    const std::string diff = sc.compareCounts();
    m.countsEqual = diff.empty();
    note("  counts %s", diff.empty() ? "equal to the kernel's" : diff.c_str());
    measureMemory(m);
  }
  const double freeS = timed([&] { owner.reset(); });
  note("  scenario freed in %.2f s", freeS);
  return m;
}

}  // namespace

int runSummary(const SummaryOptions& o) {
  const Measures main = measure(o, o.nodes, true);
  const Measures small = measure(o, o.smallNodes, false);
  const Measures large = measure(o, o.largeNodes, false);
  std::printf(
      "{\"nodes\":%ld,\"alarms\":%ld,\"update_ns\":%.0f,\"kernel_update_ns\":%.0f,"
      "\"update_ratio\":%.2f,\"startup_s\":%.3f,\"kernel_startup_s\":%.3f,"
      "\"startup_ratio\":%.2f,\"collect_ms\":%.1f,\"full_query_ms\":%.1f,"
      "\"bytes_per_node\":%.0f,\"bytes_per_alarm\":%.0f,\"update_ns_10k\":%.0f,"
      "\"update_ns_1m\":%.0f%s}\n",
      main.nodes, main.alarms, main.updateNs, main.kernelUpdateNs,
      main.updateNs / main.kernelUpdateNs, main.startupS, main.kernelStartupS,
      main.startupS / main.kernelStartupS, main.collectMs, main.fullQueryMs, main.bytesPerNode,
      main.bytesPerAlarm, small.updateNs, large.updateNs,
      storeSummaryField(o.alarms / 10, o.storm, o.batch, o.repeat).c_str());
  std::fflush(stdout);
  return main.countsEqual && small.countsEqual && large.countsEqual ? 0 : 1;
}

int runScaling(const SummaryOptions& o) {
  bool equal = true;
  for (long nodes : o.scaling) {
    const Measures m = measure(o, nodes, true);
    equal = equal && m.countsEqual;
    std::printf(
        "{\"nodes\":%ld,\"alarms\":%ld,\"update_ns\":%.0f,\"kernel_update_ns\":%.0f,"
        "\"startup_s\":%.3f,\"kernel_startup_s\":%.3f,\"collect_ms\":%.1f,"
        "\"collected\":%zu,\"full_query_ms\":%.1f,\"bytes_per_node\":%.0f,"
        "\"bytes_per_alarm\":%.0f}\n",
        m.nodes, m.alarms, m.updateNs, m.kernelUpdateNs, m.startupS, m.kernelStartupS,
        m.collectMs, m.collected, m.fullQueryMs, m.bytesPerNode, m.bytesPerAlarm);
    std::fflush(stdout);
  }
  return equal ? 0 : 1;
}

}  // namespace rtstat_bench
