#include "bench/StoreBench.h"

#include "bench/FeedLines.h"
#include "bench/ScratchDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#ifdef RTSTAT_BENCH_STORE
#include <nlohmann/json.hpp>

#include "scenario/CheckedOp.h"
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

using rtstat::server::FeedPlayer;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The storm's lines, checked (reading them costs both sides the same and is
// left out), in batches of perBatch lines.
std::vector<std::vector<FeedPlayer::Line>> batches(FeedPlayer& player,
                                                   const std::vector<std::string>& lines,
                                                   size_t perBatch) {
  std::vector<std::vector<FeedPlayer::Line>> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i % perBatch == 0) out.emplace_back();
    out.back().push_back(player.check(lines[i], static_cast<long>(i + 1), false));
  }
  return out;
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
    FeedPlayer stored(host, gate, &alarmStore, state);
    FeedPlayer plain(host, gate, nullptr, state);
    FeedLines feed(o.tableAlarms, o.nes, o.records, o.batch, o.seed);

    stored.playChecked(rtstat::scenario::parseLine(feed.initialTable().dump()), 1);
    plain.playChecked(rtstat::scenario::parseLine(R"({"op":"start","sendTask":false})"), 2);

    f.plainNs = f.storeNs = f.singlePlainNs = f.singleStoreNs = 1e300;
    for (int r = 0; r < o.repeat; ++r) {
      for (int run = 0; run < 4; ++run) {
        // Alternate which side goes first, so that neither always meets the
        // caches as the other left them.
        const bool withStore = (run + r) % 2 == 1;
        const bool single = run >= 2;
        const std::vector<std::string> lines = feed.stormText();
        const size_t perBatch = single ? 1 : static_cast<size_t>(o.linesPerBatch);
        FeedPlayer& player = withStore ? stored : plain;
        std::vector<std::vector<FeedPlayer::Line>> posts = batches(player, lines, perBatch);
        const auto start = std::chrono::steady_clock::now();
        for (std::vector<FeedPlayer::Line>& post : posts) player.playBatch(post);
        const double ns = seconds(start) * 1e9 / static_cast<double>(o.records);
        if (!withStore) {  // keep the store equal to the host's table, untimed
          alarmStore.begin();
          for (const std::string& line : lines) {
            rtstat::server::writeTableChange(alarmStore, rtstat::scenario::readOp(line));
          }
          alarmStore.commit();
        }
        std::fprintf(stderr,
                     "  store bench: %ld records in lists of %d, %zu line%s a transaction, %s "
                     "the store: %.0f ns per record (%.1f us per line)\n",
                     o.records, o.batch, perBatch, perBatch == 1 ? "" : "s",
                     withStore ? "with" : "without", ns, ns * o.batch / 1e3);
        double& best = single ? (withStore ? f.singleStoreNs : f.singlePlainNs)
                              : (withStore ? f.storeNs : f.plainNs);
        best = std::min(best, ns);
      }
    }
    if (state.linesRefused != 0) {
      std::fprintf(stderr, "  store bench: %lu lines were refused\n",
                   static_cast<unsigned long>(state.linesRefused.load()));
      return f;
    }
    f.ratio = f.storeNs / f.plainNs;
    f.singleRatio = f.singleStoreNs / f.singlePlainNs;
    f.measured = true;
  }
  return f;
}

#else

StoreFigures measureStoreUpdates(const StoreBenchOptions&) { return {}; }

#endif

}  // namespace rtstat_bench
