// rtstat-watch's view: the cost of applying one status of an event, for an
// incremental event (every node already in the view, overwritten) and for a
// full event (the server's part replaced). Only built with the live stack.
#ifdef RTSTAT_BENCH_STORE  // set when rtstat_live is linked in

#include <benchmark/benchmark.h>

#include <cstdio>

#include "host/NEStatusSeq.h"
#include "watch/WatchView.h"

namespace rtstat_bench {
namespace {

// n statuses shaped like a storm's: NEs, objects under them and links, four
// cells each.
quilmfm::NEStatusSeq statuses(long n) {
  quilmcommon::ensureOrb();
  quilmfm::NEStatusSeq seq;
  seq.length(static_cast<CORBA::ULong>(n));
  char fdn[96];
  for (long i = 0; i < n; ++i) {
    const long type = i % 10 == 0 ? 1 : (i % 10 == 9 ? 3 : 2);
    if (type == 3) {
      std::snprintf(fdn, sizeof(fdn), "link%05ld", i);
    } else {
      std::snprintf(fdn, sizeof(fdn), "ne%05ld.shelf%ld.board%ld.port%ld", i / 10, i % 3,
                    i % 12, i);
    }
    quilmfm::NEStatusRec& rec = seq[static_cast<CORBA::ULong>(i)];
    rec.lNodeType = static_cast<CORBA::Long>(type);
    rec.strFDN = static_cast<const char*>(fdn);
    rec.lstAlmStat.length(4);
    for (CORBA::ULong c = 0; c < 4; ++c) {
      rec.lstAlmStat[c].lNum = static_cast<CORBA::Long>(i % 7 + c);
      rec.lstAlmStat[c].cStatus = static_cast<char>(c % 2 == 0 ? 1 : 3);
      rec.lstAlmStat[c].cLevel = static_cast<char>(c + 1);
    }
  }
  return seq;
}

// Arg 0: 0 incremental events, 1 full events; arg 1: statuses per event.
void BM_WatchApply(benchmark::State& state) {
  const bool full = state.range(0) == 1;
  const quilmfm::NEStatusSeq seq = statuses(state.range(1));
  rtstat::watch::WatchView view;
  view.apply("RtStat", 0, seq);
  long number = 2;
  for (auto _ : state) {
    view.apply("RtStat", full ? 0 : number++, seq);
  }
  benchmark::DoNotOptimize(view.size());
  // Reported per status applied: ns/status is the inverted rate.
  state.counters["ns_per_status"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(seq.length()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_WatchApply)->ArgsProduct({{0, 1}, {60000}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rtstat_bench

#endif
