// The registered Google Benchmark runs. Every timed figure is taken with
// manual timing around exactly the call measured; set-up (storm building,
// the host's table, the other side of a storm) stays outside.
#include <benchmark/benchmark.h>

#include <list>
#include <memory>
#include <string>

#include "bench/EncodeBench.h"
#include "bench/Scenario.h"
#include "board/BoardAlarmStatistic.h"
#include "host/CurAlmMgr.h"
#include "host/NEStatusSeq.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_bench {
namespace {

using quilmfm::NEStatus_t;
using quilmfm::RealStatProcess;
using quilmfm::RealTimeStatisticTask;

constexpr int BATCH = 50;
constexpr long STORM = 30000;

// The library has one state per process: one scenario at a time, started
// on first use and kept while the next benchmark asks for the same size.
std::unique_ptr<Scenario> g_scenario;

Scenario& scenario(long nodes, long alarms) {
  if (!g_scenario || g_scenario->workload().params().nodes != nodes ||
      g_scenario->workload().params().alarms != alarms) {
    g_scenario.reset();
    WorkloadParams params;
    params.nodes = nodes;
    params.alarms = alarms;
    g_scenario = std::make_unique<Scenario>(params);
    g_scenario->startLibrary();
    g_scenario->startKernel();
  }
  return *g_scenario;
}

void drain(Scenario& sc) {
  RealTimeStatisticTask::instance()->clearNewNodesSet();
  sc.kernel().collect();
}

void BM_Startup(benchmark::State& state) {
  Scenario& sc = scenario(state.range(0), state.range(1));
  for (auto _ : state) {
    state.SetIterationTime(sc.startLibrary());
  }
  state.counters["alarms"] = static_cast<double>(state.range(1));
}

void BM_KernelStartup(benchmark::State& state) {
  Scenario& sc = scenario(state.range(0), state.range(1));
  for (auto _ : state) {
    state.SetIterationTime(sc.startKernel());
  }
}

// range(0): 0 new, 1 changed, 2 deleted, 3 mixed lists; range(1): nodes.
template <bool Kernel>
void BM_Update(benchmark::State& state) {
  Scenario& sc = scenario(state.range(1), 1000000);
  const StormKind kind = static_cast<StormKind>(state.range(0));
  long records = 0;
  for (auto _ : state) {
    drain(sc);
    const std::vector<StormList> lists = sc.storm(kind, STORM, BATCH);
    // Both sides take every storm, so that they stay comparable.
    if (Kernel) {
      Scenario::runLibrary(lists);
      state.SetIterationTime(sc.runKernel(lists));
    } else {
      sc.runKernel(lists);
      state.SetIterationTime(Scenario::runLibrary(lists));
    }
    records += STORM;
  }
  state.counters["per_update"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate |
                                                           benchmark::Counter::kInvert);
}

void BM_Collect(benchmark::State& state) {
  Scenario& sc = scenario(state.range(0), 1000000);
  size_t collected = 0;
  for (auto _ : state) {
    drain(sc);
    const std::vector<StormList> touch = sc.touchAll(BATCH);
    Scenario::runLibrary(touch);
    sc.runKernel(touch);
    std::list<NEStatus_t> out;
    state.SetIterationTime(timed([&] { RealTimeStatisticTask::instance()->getNewNEStatus(out); }));
    collected = out.size();
  }
  state.counters["nodes"] = static_cast<double>(collected);
}

void BM_FullQuery(benchmark::State& state) {
  scenario(state.range(0), 1000000);
  size_t size = 0;
  for (auto _ : state) {
    std::list<NEStatus_t> out;
    long timestamp = 0;
    state.SetIterationTime(
        timed([&] { RealTimeStatisticTask::instance()->getNEStatus(out, timestamp); }));
    size = out.size();
  }
  state.counters["statuses"] = static_cast<double>(size);
}

// The published form of a full query: the status sequence, then the Any.
void BM_Convert(benchmark::State& state) {
  scenario(state.range(1), 1000000);
  std::list<NEStatus_t> statuses;
  long timestamp = 0;
  RealTimeStatisticTask::instance()->getNEStatus(statuses, timestamp);
  for (auto _ : state) {
    quilmfm::NEStatusSeq seq;
    const double toSeq = timed([&] { quilmfm::NeStatusListToStatuSeq(statuses, seq); });
    if (state.range(0) == 0) {
      state.SetIterationTime(toSeq);
    } else {
      CORBA::Any any;
      state.SetIterationTime(timed([&] { any <<= seq; }));
    }
  }
  state.counters["statuses"] = static_cast<double>(statuses.size());
}

#ifdef RTSTAT_BENCH_STORE
// A collection of every node turned into the event rtstatd pushes.
void BM_Encode(benchmark::State& state) {
  Scenario& sc = scenario(state.range(0), 1000000);
  drain(sc);
  const std::vector<StormList> touch = sc.touchAll(BATCH);
  Scenario::runLibrary(touch);
  std::list<NEStatus_t> statuses;
  RealTimeStatisticTask::instance()->getNewNEStatus(statuses);
  sc.kernel().collect();
  PushEncoder encoder;
  for (auto _ : state) {
    CORBA::Any out;
    state.SetIterationTime(timed([&] { encoder.encode(statuses, out); }));
  }
  state.counters["statuses"] = static_cast<double>(statuses.size());
}
#endif

// New and then deleted alarms on the ports of an NE whose range(0) boards
// are watched by a session (0: nobody watches).
void BM_BoardUpdate(benchmark::State& state) {
  g_scenario.reset();
  BoardScenario sc(1000, 5000, BATCH);
  if (state.range(0) > 0) {
    sc.watch(static_cast<int>(state.range(0)));
  }
  long records = 0;
  for (auto _ : state) {
    state.SetIterationTime(sc.round());
    records += sc.recordsPerRound();
  }
  state.counters["per_update"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate |
                                                           benchmark::Counter::kInvert);
}

BENCHMARK(BM_Startup)->Args({100000, 1000000})->Iterations(2)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_KernelStartup)->Args({100000, 1000000})->Iterations(2)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Update, false)
    ->ArgsProduct({{0, 1, 2, 3}, {100000}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Update, true)
    ->ArgsProduct({{0, 1, 2, 3}, {100000}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collect)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullQuery)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert)
    ->Args({0, 100000})
    ->Args({1, 100000})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#ifdef RTSTAT_BENCH_STORE
BENCHMARK(BM_Encode)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_BoardUpdate)->Arg(0)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace rtstat_bench
