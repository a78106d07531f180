// Two sources play lines through one feed player while clients query the
// library and ask for full refreshes through the gate, as the servant and
// the channel's rejoin do: lines are played one at a time (no line is lost
// or half played), the store holds exactly the table, and nothing races.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/FMRecords.h"
#include "host/FMResult.h"
#include "query/RealTimeStatisticTask.h"
#include "scenario/Replay.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/SqliteAlarmStore.h"

namespace {

namespace fs = std::filesystem;
using rtstat::server::FeedPlayer;

// The count of ne's cells of status 1 and that level (0 when none).
long count(const std::string& ne, int level) {
  quilmfm::NEStatus_t status;
  if (quilmfm::RealTimeStatisticTask::instance()->getNEAlarmInfo(ne, status) != quilmfm::FM_OK) {
    return 0;
  }
  for (const quilmfm::AlmStatInfo_t& c : status.lstAlmStat) {
    if (c.cStatus == 1 && c.cLevel == level) return c.lNum;
  }
  return 0;
}

std::string post(long listId, const std::string& ne, int level) {
  return R"({"op":"post","alarms":[{"listId":)" + std::to_string(listId) + R"(,"ne":")" + ne +
         R"(","fdn":")" + ne + ".shelf" + std::to_string(listId % 5) + R"(","level":)" +
         std::to_string(level) + "}]}";
}

TEST(FeedPlayerConcurrency, TwoSourcesAndClientsShareTheLibrary) {
  std::string tmpl = (fs::temp_directory_path() / "feed-player-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  {
    std::ostringstream out;
    rtstat::scenario::Replay host{rtstat::scenario::Options(), out};
    rtstat::server::LibraryGate gate;
    rtstat::server::RuntimeState state;
    rtstat::server::SqliteAlarmStore store((dir / "alarms.db").string());
    FeedPlayer player(host, gate, &store, state);
    ASSERT_EQ(player.play(R"({"op":"start","sendTask":false})", 1).kind,
              FeedPlayer::Outcome::PLAYED);

    constexpr int kLines = 150;
    std::atomic<bool> done{false};
    // A source of its own line numbers; the second one also creates the
    // publishing task halfway (an op that holds the gate exclusively).
    auto source = [&](long firstId, const std::string& ne, int level, bool refresh) {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(player.play(post(firstId + i, ne, level), i + 1).kind,
                  FeedPlayer::Outcome::PLAYED);
        if (refresh && i == kLines / 2) {
          EXPECT_EQ(player.play(R"({"op":"refresh"})", i + 1).kind, FeedPlayer::Outcome::PLAYED);
        }
      }
    };
    std::thread a(source, 1000, "nea", 1, false);
    std::thread b(source, 5000, "neb", 2, true);
    // A client's queries, as the servant makes them, and full refreshes.
    std::thread client([&] {
      while (!done) {
        {
          std::shared_lock<std::shared_mutex> lock(gate.mutex());
          const long n = count("nea", 1);
          EXPECT_TRUE(n >= 0 && n <= kLines) << n;
        }
        gate.fullRefresh();
        std::this_thread::yield();
      }
    });
    a.join();
    b.join();
    done = true;
    client.join();

    EXPECT_EQ(count("nea", 1), kLines);
    EXPECT_EQ(count("neb", 2), kLines);
    EXPECT_EQ(state.linesApplied, 2u * kLines + 2);
    EXPECT_EQ(state.linesRefused, 0u);
    EXPECT_EQ(state.storeCommits, 2u * kLines);
    EXPECT_EQ(store.load().size(), 2u * kLines);
  }
  fs::remove_all(dir);
}

}  // namespace
