#include "bench/StoreBench.h"

#include "bench/FeedLines.h"
#include "bench/ScratchDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <vector>

#ifdef RTSTAT_BENCH_STORE
#include <nlohmann/json.hpp>

#include "scenario/Replay.h"
#include "scenario/Scenario.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/SqliteAlarmStore.h"
#include "server/TableStore.h"
#endif

namespace rtstat_bench {

#ifdef RTSTAT_BENCH_STORE
namespace {

using nlohmann::json;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

StoreFigures measureStoreUpdates(const StoreBenchOptions& o) {
  const ScratchDir scratch("rtstat-store-bench");
  const std::string& dir = scratch.path();
  StoreFigures f;
  {
    std::ostream discard(nullptr);
    rtstat::scenario::Options options;
    rtstat::scenario::Replay host(options, discard);
    rtstat::server::SqliteAlarmStore alarmStore(dir + "/alarms.db");
    // rtstatd's feed player with the store and without it, on one host:
    // the same store-then-play step as the server's.
    rtstat::server::LibraryGate gate;
    rtstat::server::RuntimeState state;
    rtstat::server::FeedPlayer stored(host, gate, &alarmStore, state);
    rtstat::server::FeedPlayer plain(host, gate, nullptr, state);
    FeedLines feed(o.tableAlarms, o.nes, o.records, o.batch, o.seed);

    stored.playChecked(rtstat::scenario::parseLine(feed.initialTable().dump()), 1);
    plain.playChecked(rtstat::scenario::parseLine(R"({"op":"start","sendTask":false})"), 2);

    f.plainNs = f.storeNs = 1e300;
    for (int r = 0; r < o.repeat; ++r) {
      for (int side = 0; side < 2; ++side) {
        const bool withStore = (side + r) % 2 == 1;  // alternate which side goes first
        // Reading the feed lines is left out: it costs both sides the same
        // and more than either.
        const std::vector<json> lines = feed.storm();
        const auto start = std::chrono::steady_clock::now();
        rtstat::server::FeedPlayer& player = withStore ? stored : plain;
        for (const json& line : lines) player.playChecked(line, 3);
        const double ns = seconds(start) * 1e9 / static_cast<double>(o.records);
        if (!withStore) {  // keep the store equal to the host's table, untimed
          for (const json& line : lines) rtstat::server::storeTableChange(alarmStore, line);
        }
        std::fprintf(stderr, "  store bench: %ld records in lists of %d, %s the store: %.0f ns per record\n",
                     o.records, o.batch, withStore ? "with" : "without", ns);
        double& best = withStore ? f.storeNs : f.plainNs;
        best = std::min(best, ns);
      }
    }
    f.ratio = f.storeNs / f.plainNs;
    f.measured = true;
  }
  return f;
}

#else

StoreFigures measureStoreUpdates(const StoreBenchOptions&) { return {}; }

#endif

std::string storeSummaryField(long tableAlarms, long records, int batch, int repeat) {
  StoreBenchOptions o;
  o.tableAlarms = tableAlarms;
  o.records = records;
  o.batch = batch;
  o.repeat = repeat;
  const StoreFigures f = measureStoreUpdates(o);
  if (!f.measured) return "";
  std::fprintf(stderr, "store: %.0f ns per record with it, %.0f ns without, ratio %.2f\n", f.storeNs,
               f.plainNs, f.ratio);
  char field[64];
  std::snprintf(field, sizeof field, ",\"store_update_ratio\":%.2f", f.ratio);
  return field;
}

}  // namespace rtstat_bench
