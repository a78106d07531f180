/*
 * Measures, per alarm record, what writing through the SQLite store adds to playing alarm lists.
 * Two feed players share one host, gate and runtime state, one with the store and one without. The
 * store gets the initial table through the stored player, then the plain player starts the host.
 * Each repeat plays storms three ways through both players, alternating which goes first, and
 * keeps the best nanoseconds per record of each. Builds without RTSTAT_BENCH_STORE return figures
 * with measured left false.
 */
#include "bench/StoreBench.h"

#include "bench/FeedLines.h"
#include "bench/ScratchDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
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
// left out), in posts of perPost lines.
std::vector<std::vector<FeedPlayer::Line>> posts(FeedPlayer& player,
                                                 const std::vector<std::string>& lines,
                                                 size_t perPost) {
  std::vector<std::vector<FeedPlayer::Line>> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A new post starts every perPost lines: 2500 lines with perPost 1000 give posts of 1000, 1000
    // and 500. Line numbers passed to check count from 1.
    if (i % perPost == 0) out.emplace_back();
    out.back().push_back(player.check(lines[i], static_cast<long>(i + 1), false));
  }
  return out;
}

// Order matches costs and kWays in measureStoreUpdates, so one index w picks the way, its
// StoreCost and its label.
enum class Way { SINGLE, WAITED, HANDED_OVER };

}  // namespace

StoreFigures measureStoreUpdates(const StoreBenchOptions& o) {
  const ScratchDir scratch("rtstat-store-bench");
  const std::string& dir = scratch.path();
  StoreFigures f;
  {
    // A stream with no buffer drops everything written to it, so the host's output costs nothing
    // visible.
    std::ostream discard(nullptr);
    rtstat::scenario::Options options;
    rtstat::scenario::Replay host(options, discard);
    rtstat::server::SqliteAlarmStore alarmStore(dir + "/alarms.db");
    // rtstatd's feed player with the store and without it, on one host:
    // the same store-then-play steps as the server's.
    rtstat::server::LibraryGate gate;
    rtstat::server::RuntimeState state;
    FeedPlayer stored(host, gate, &alarmStore, state);
    FeedPlayer plain(host, gate, nullptr, state);
    FeedLines singles(o.tableAlarms, o.nes, o.records, o.batch, o.seed);
    FeedLines batches(o.tableAlarms, o.nes, o.batchedRecords, o.batch, o.seed);

    stored.playChecked(rtstat::scenario::parseLine(singles.initialTable().dump()), 1);
    batches.initialTable();  // the same table: both feeds go on from it
    plain.playChecked(rtstat::scenario::parseLine(R"({"op":"start","sendTask":false})"), 2);

    const Way ways[] = {Way::SINGLE, Way::WAITED, Way::HANDED_OVER};
    StoreCost* costs[] = {&f.single, &f.waited, &f.handedOver};
    // Starting at 1e300 lets the first storm's figure always win std::min below.
    for (StoreCost* c : costs) c->plainNs = c->storeNs = 1e300;
    for (int r = 0; r < o.repeat; ++r) {
      for (int w = 0; w < 3; ++w) {
        for (int side = 0; side < 2; ++side) {
          // Alternate which side goes first, so that neither always meets
          // the caches as the other left them.
          const bool withStore = (side + r) % 2 == 1;
          const Way way = ways[w];
          FeedLines& feed = way == Way::SINGLE ? singles : batches;
          const long records = way == Way::SINGLE ? o.records : o.batchedRecords;
          // Each side gets its own storm text, and it is checked and split into posts before the
          // clock starts.
          const std::vector<std::string> lines = feed.stormText();
          const size_t perPost = way == Way::SINGLE ? 1 : static_cast<size_t>(o.linesPerBatch);
          FeedPlayer& player = withStore ? stored : plain;
          std::vector<std::vector<FeedPlayer::Line>> toPost = posts(player, lines, perPost);
          const auto start = std::chrono::steady_clock::now();
          if (way == Way::HANDED_OVER) {
            std::vector<std::future<std::vector<FeedPlayer::Line>>> played;
            // Every post is queued before any is waited for, so storing one post can overlap
            // playing the previous; the clock stops only after all futures are done.
            for (auto& post : toPost) played.push_back(player.playLater(std::move(post)));
            for (auto& p : played) p.get();
          } else {
            for (auto& post : toPost) player.playBatch(post);
          }
          // For example 0.3 s over 60000 records gives 5000 ns per record.
          const double ns = seconds(start) * 1e9 / static_cast<double>(records);
          if (!withStore) {  // keep the store equal to the host's table, untimed
            alarmStore.begin();
            for (const std::string& line : lines) {
              rtstat::server::writeTableChange(alarmStore, rtstat::scenario::readOp(line));
            }
            alarmStore.commit();
          }
          static const char* const kWays[] = {"posts of 1 line, each waited for",
                                              "posts of %zu lines, each waited for",
                                              "posts of %zu lines, handed over as they come"};
          char how[80];
          std::snprintf(how, sizeof how, kWays[w], perPost);
          std::fprintf(stderr,
                       "  store bench: %ld records in lists of %d, %s, %s the store: %.0f ns per "
                       "record (%.1f us per line)\n",
                       records, o.batch, how, withStore ? "with" : "without", ns,
                       ns * o.batch / 1e3);
          double& best = withStore ? costs[w]->storeNs : costs[w]->plainNs;
          best = std::min(best, ns);
        }
      }
    }
    // Refused lines mean the players did not play the same work, so the ratios are left out and
    // measured stays false.
    if (state.linesRefused != 0) {
      std::fprintf(stderr, "  store bench: %lu lines were refused\n",
                   static_cast<unsigned long>(state.linesRefused.load()));
      return f;
    }
    // Above 1 means the store costs more: 6000 ns over 5000 ns gives 1.2.
    for (StoreCost* c : costs) c->ratio = c->storeNs / c->plainNs;
    f.measured = true;
  }
  return f;
}

#else

StoreFigures measureStoreUpdates(const StoreBenchOptions&) { return {}; }

#endif

}  // namespace rtstat_bench
