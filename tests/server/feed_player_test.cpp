// rtstatd's feed player on the reference host: what becomes of each kind of
// line, what the runtime state counts, and that a line whose table change
// the store refuses is not played at all.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "host/FMRecords.h"
#include "host/FMResult.h"
#include "query/RealTimeStatisticTask.h"
#include "scenario/Replay.h"
#include "scenario/Scenario.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/SqliteAlarmStore.h"

namespace {

namespace fs = std::filesystem;
using rtstat::server::FeedPlayer;
using Kind = FeedPlayer::Outcome::Kind;

bool inTable(long listId) {
  return quilmfm::CurAlmMgr::instance("tbl_cur_alm")->isExistAlmByListId(listId);
}

// The count of ne's cell (status 1, level), or -1 when ne is not counted.
long count(const std::string& ne, int level) {
  quilmfm::NEStatus_t status;
  if (quilmfm::RealTimeStatisticTask::instance()->getNEAlarmInfo(ne, status) != quilmfm::FM_OK) {
    return -1;
  }
  for (const quilmfm::AlmStatInfo_t& c : status.lstAlmStat) {
    if (c.cStatus == 1 && c.cLevel == level) return c.lNum;
  }
  return 0;
}

class FeedPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "feed-player-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string storePath() const { return (m_dir / "alarms.db").string(); }

  std::ostringstream out;
  rtstat::scenario::Replay host{rtstat::scenario::Options(), out};
  rtstat::server::LibraryGate gate;
  rtstat::server::RuntimeState state;
  fs::path m_dir;
};

TEST_F(FeedPlayerTest, EachKindOfLineHasItsOutcomeAndIsCounted) {
  struct Case {
    std::string line;
    Kind kind;
    std::string error;  // the start of the message of a refused line
    int64_t waitMs;
  };
  const std::vector<Case> cases = {
      {"", Kind::SKIPPED, "", 0},
      {"  # a comment", Kind::SKIPPED, "", 0},
      {R"({"op":"wait","ms":250})", Kind::WAIT, "", 250},
      {R"({"op":"wait"})", Kind::REFUSED, "op \"wait\": missing required key \"ms\"", 0},
      {R"({"op":"wait","ms":-5})", Kind::REFUSED,
       "op \"wait\": \"ms\" must be an integer from 0 to 1099511627776, got -5", 0},
      {R"({"op":"wait","ms":1,"s":2})", Kind::REFUSED,
       "op \"wait\": unknown key \"s\"; allowed keys: ms", 0},
      {R"({"op":"cycle"})", Kind::REFUSED, "op \"cycle\" needs the virtual clock", 0},
      {R"({"op":"advance","seconds":3})", Kind::REFUSED, "op \"advance\" needs the virtual clock",
       0},
      {"not JSON", Kind::REFUSED, "invalid JSON", 0},
      {R"({"op":"table","set":[{"listId":1,"ne":"ne1","level":2}]})", Kind::PLAYED, "", 0},
      {R"({"op":"start","sendTask":false})", Kind::PLAYED, "", 0},
      {R"({"op":"post","alarms":[{"listId":2,"ne":"ne1","level":2}]})", Kind::PLAYED, "", 0},
  };
  FeedPlayer player(host, gate, nullptr, state);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    const FeedPlayer::Outcome o = player.play(cases[i].line, static_cast<long>(i + 1));
    EXPECT_EQ(o.kind, cases[i].kind);
    EXPECT_EQ(o.error.rfind(cases[i].error, 0), 0u) << o.error;
    EXPECT_EQ(o.waitMs, cases[i].waitMs);
  }
  EXPECT_EQ(count("ne1", 2), 2);
  EXPECT_EQ(state.linesRead, cases.size());
  EXPECT_EQ(state.linesApplied, 4u);  // the wait and the three ops
  EXPECT_EQ(state.linesRefused, 6u);

  // A source that cannot pause has its waits refused.
  EXPECT_EQ(player.play(R"({"op":"wait","ms":1})", 1, false).kind, Kind::REFUSED);
}

// The bytes of a line are checked before it is read as JSON, whatever the
// source; values from the line are cut in messages.
TEST_F(FeedPlayerTest, BadBytesAndLongValuesAreRefusedWithShortMessages) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string clock = R"({"op":"getMOMaxLevel"})";
  const std::string huge(10u << 20, 'k');
  struct Case {
    std::string line;
    long number;
    Kind kind;
    std::string error;  // the start of the message of a refused line
  };
  const std::vector<Case> cases = {
      {bom + clock, 1, Kind::PLAYED, ""},  // a byte-order mark may open the source
      {bom + "# comment", 1, Kind::SKIPPED, ""},
      {bom + clock, 2, Kind::REFUSED, "a byte-order mark (EF BB BF) at column 1"},
      {clock + " " + bom, 1, Kind::REFUSED, "a byte-order mark (EF BB BF) at column 24"},
      {clock + std::string("\0 garbage", 9), 3, Kind::REFUSED, "a NUL byte at column 23"},
      {std::string("# \0", 3), 3, Kind::REFUSED, "a NUL byte at column 3"},
      {std::string(rtstat::scenario::kMaxLineBytes + 1, ' '), 4, Kind::REFUSED,
       "line longer than 67108864 bytes"},
      {R"({"op":"getMOMaxLevel",")" + huge + R"(":1})", 5, Kind::REFUSED,
       "op \"getMOMaxLevel\": unknown key \"kkkkk"},
      {R"({"op":")" + huge + R"("})", 6, Kind::REFUSED, "unknown op \"kkkk"},
      {R"({"op":"wait","ms":1,")" + huge + R"(":2})", 7, Kind::REFUSED,
       "op \"wait\": unknown key \"kkkk"},
      {R"({"op":"linkData","links":{")" + huge + R"(":["x"]}})", 8, Kind::REFUSED,
       "op \"linkData\": \"links\"[\"kkkk"},
      {R"({"op":"deleteMO","fdn":")" + huge + "\x01\"}", 9, Kind::REFUSED, "invalid JSON: "},
  };
  FeedPlayer player(host, gate, nullptr, state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const FeedPlayer::Outcome o = player.play(c.line, c.number);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << o.error.substr(0, 300);
    EXPECT_LT(o.error.size(), 1000u);
  }
  EXPECT_EQ(state.linesRefused, cases.size() - 2);

  // A line its source dropped as too long is counted as refused.
  EXPECT_EQ(player.refuse(rtstat::scenario::lineTooLong()).kind, Kind::REFUSED);
  EXPECT_EQ(state.linesRefused, cases.size() - 1);
  // The metric counts the same lines.
  EXPECT_EQ(state.metrics.linesRefused.Value(), static_cast<double>(cases.size() - 1));
}

TEST_F(FeedPlayerTest, ALineIsStoredBeforeItIsPlayedAndNotPlayedWhenTheStoreRefusesIt) {
  rtstat::server::SqliteAlarmStore store(storePath());
  FeedPlayer player(host, gate, &store, state);
  ASSERT_EQ(player.play(R"({"op":"table","set":[{"listId":1,"ne":"ne1","level":3}]})", 1).kind,
            Kind::PLAYED);
  ASSERT_EQ(player.play(R"({"op":"start","sendTask":false})", 2).kind, Kind::PLAYED);
  ASSERT_EQ(player.play(R"({"op":"post","alarms":[{"listId":2,"ne":"ne1","level":3}]})", 3).kind,
            Kind::PLAYED);
  // A post that leaves the table alone is not stored.
  ASSERT_EQ(
      player.play(R"({"op":"post","table":false,"alarms":[{"listId":3,"ne":"ne2"}]})", 4).kind,
      Kind::PLAYED);
  EXPECT_EQ(state.storeCommits, 2u);
  EXPECT_EQ(store.load().size(), 2u);
  EXPECT_EQ(count("ne1", 3), 2);

  // The store cannot begin the line's transaction (it is inside another):
  // the line is refused, and neither the table nor the counts change.
  store.begin();
  const FeedPlayer::Outcome o =
      player.play(R"({"op":"post","alarms":[{"listId":4,"ne":"ne1","level":3}]})", 5);
  store.rollback();
  EXPECT_EQ(o.kind, Kind::REFUSED);
  EXPECT_EQ(o.error.rfind("not stored, not played: ", 0), 0u) << o.error;
  EXPECT_FALSE(inTable(4));
  EXPECT_EQ(count("ne1", 3), 2);
  EXPECT_EQ(state.storeFailures, 1u);
  EXPECT_EQ(store.load().size(), 2u);
}

}  // namespace
