// rtstatd's feed player on the reference host: what becomes of each kind of
// line, what the runtime state counts, and that a line whose table change
// the store refuses is not played at all. Lines that arrive together are
// one store transaction, committed before any of them is played; a line
// refused by its checks or by the store is refused alone. The feed file
// plays what one read delivered as one batch, cut at a wait and at a
// refused line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "host/FMRecords.h"
#include "host/FMResult.h"
#include "query/RealTimeStatisticTask.h"
#include "scenario/Replay.h"
#include "scenario/Scenario.h"
#include "live/Log.h"
#include "server/FeedFile.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/SqliteAlarmStore.h"
#include "server/StopSignal.h"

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

// A store in memory that keeps a journal of its calls, refuses to put the
// list ids in refusePut, and runs atCommit before each commit.
class JournalStore : public rtstat::server::AlarmStore {
 public:
  std::vector<quilmfm::AlmRecord_t> load() const override { return {}; }
  void begin() override {
    journal.push_back("begin");
    staged = table;
  }
  void commit() override {
    if (atCommit) atCommit();
    journal.push_back("commit");
    table = staged;
  }
  void rollback() override { journal.push_back("rollback"); }
  void replaceAll(const std::vector<quilmfm::AlmRecord_t>& alarms) override {
    staged.clear();
    for (const auto& a : alarms) staged[a.lListId] = a.cLevel;
  }
  void put(const quilmfm::AlmRecord_t& alarm) override {
    if (refusePut.count(alarm.lListId) != 0) {
      throw rtstat::server::StoreError("cannot store alarm " + std::to_string(alarm.lListId));
    }
    staged[alarm.lListId] = alarm.cLevel;
  }
  void remove(long listId) override { staged.erase(listId); }

  std::vector<std::string> journal;
  std::map<long, int> table;  // list id: level, as committed
  std::map<long, int> staged;
  std::set<long> refusePut;
  std::function<void()> atCommit;
};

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

  // An unknown op is answered with the ops a feed takes: wait among them,
  // not the virtual clock's.
  const std::string unknown = player.play(R"({"op":"nope"})", 1).error;
  const size_t list = unknown.find("known ops: ");
  ASSERT_NE(list, std::string::npos) << unknown;
  std::set<std::string> known;
  std::istringstream names(unknown.substr(list + 11));
  for (std::string name; std::getline(names, name, ',');) known.insert(name.substr(name[0] == ' '));
  EXPECT_EQ(known.count("wait"), 1u) << unknown;
  EXPECT_EQ(known.count("post"), 1u) << unknown;
  for (const char* clockOp : {"cycle", "advance", "clock"}) EXPECT_EQ(known.count(clockOp), 0u) << unknown;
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

// A batch of a body: its table changes in one transaction, committed before
// the library has any of them; a line that fails its checks is refused
// alone, and the lines around it are played in order.
TEST_F(FeedPlayerTest, ABatchIsOneTransactionCommittedBeforeAnyOfItsLinesIsPlayed) {
  JournalStore store;
  FeedPlayer player(host, gate, &store, state);
  ASSERT_EQ(player.play(R"({"op":"start","sendTask":false})", 1).kind, Kind::PLAYED);
  store.journal.clear();
  std::vector<bool> seenAtCommit;
  store.atCommit = [&] {
    for (long id : {10, 11, 12}) seenAtCommit.push_back(inTable(id));
  };
  const std::vector<std::string> lines = {
      R"({"op":"post","alarms":[{"listId":10,"ne":"ne1","level":1}]})",
      R"({"op":"post","alarms":[{"listId":11,"ne":"ne1","level":1},)",  // cut short
      R"({"op":"getNEAlarmInfo","fdn":"ne1"})",
      R"({"op":"table","add":[{"listId":12,"ne":"ne1","level":1}]})",
      R"({"op":"post","alarms":[{"listId":12,"ne":"ne1","level":1}]})",
  };
  std::vector<FeedPlayer::Line> batch;
  for (size_t i = 0; i < lines.size(); ++i) batch.push_back(player.check(lines[i], i + 1, false));
  EXPECT_EQ(state.linesRead, 1u);  // counted when played
  player.playBatch(batch);

  EXPECT_EQ(store.journal, (std::vector<std::string>{"begin", "commit"}));
  EXPECT_EQ(seenAtCommit, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(store.table, (std::map<long, int>{{10, 1}, {12, 1}}));
  std::vector<Kind> kinds;
  for (const FeedPlayer::Line& l : batch) kinds.push_back(l.outcome.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::PLAYED, Kind::REFUSED, Kind::PLAYED, Kind::PLAYED,
                                      Kind::PLAYED}));
  EXPECT_EQ(batch[1].outcome.error.rfind("invalid JSON", 0), 0u) << batch[1].outcome.error;
  // The query saw the line before it played, not the one after it.
  EXPECT_NE(out.str().find(R"("out":"getNEAlarmInfo","result":33000,"status":{"type":1,"fdn":"ne1","cells":[[1,1,1]]})"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(count("ne1", 1), 2);
  EXPECT_EQ(state.linesRead, 6u);
  EXPECT_EQ(state.linesApplied, 5u);
  EXPECT_EQ(state.linesRefused, 1u);
  EXPECT_EQ(state.storeCommits, 1u);
}

// When the batch's transaction fails, each line is stored on its own: only
// the line the store cannot keep is refused and left unplayed.
TEST_F(FeedPlayerTest, ALineTheStoreCannotKeepIsRefusedAloneNotItsBatch) {
  JournalStore store;
  store.refusePut = {21};
  FeedPlayer player(host, gate, &store, state);
  ASSERT_EQ(player.play(R"({"op":"start","sendTask":false})", 1).kind, Kind::PLAYED);
  store.journal.clear();
  std::vector<FeedPlayer::Line> batch;
  for (long id : {20, 21, 22}) {
    batch.push_back(player.check(R"({"op":"post","alarms":[{"listId":)" + std::to_string(id) +
                                     R"(,"ne":"ne2","level":2}]})",
                                 id, false));
  }
  player.playBatch(batch);
  EXPECT_EQ(store.journal,
            (std::vector<std::string>{"begin", "rollback", "begin", "commit", "begin", "rollback",
                                      "begin", "commit"}));
  EXPECT_EQ(batch[0].outcome.kind, Kind::PLAYED);
  EXPECT_EQ(batch[1].outcome.kind, Kind::REFUSED);
  EXPECT_EQ(batch[1].outcome.error, "not stored, not played: cannot store alarm 21");
  EXPECT_EQ(batch[2].outcome.kind, Kind::PLAYED);
  EXPECT_EQ(store.table, (std::map<long, int>{{20, 2}, {22, 2}}));
  EXPECT_FALSE(inTable(21));
  EXPECT_EQ(count("ne2", 2), 2);
  EXPECT_EQ(state.storeFailures, 1u);
}

// The feed file plays the lines that one read delivered as one batch, cut
// where a line waits (after the lines before it) and where one is refused
// (its error reported after the lines before it have played).
TEST_F(FeedPlayerTest, TheFeedFilePlaysWhatOneReadDeliversAsOneBatch) {
  const std::string path = (m_dir / "feed.jsonl").string();
  auto post = [](long id) {
    return R"({"op":"post","alarms":[{"listId":)" + std::to_string(id) + R"(,"ne":"ne3"}]})";
  };
  std::ofstream(path) << R"({"op":"start","sendTask":false})" << "\n"
                      << post(1) << "\n" << post(2) << "\n" << post(3) << "\n"
                      << R"({"op":"wait","ms":1})" << "\n"
                      << post(4) << "\n" << post(5) << "\n"
                      << "not JSON\n"
                      << post(6) << "\n" << post(7) << "\n";
  JournalStore store;
  FeedPlayer player(host, gate, &store, state);
  rtstat::server::FeedFile feed;
  std::string error;
  ASSERT_TRUE(feed.open(path, error)) << error;
  rtstat::server::StopSignal stop;
  std::ostringstream logged;
  rtstat::live::Log log("rtstatd", logged);
  const rtstat::server::FeedFile::Result fed = feed.play(player, stop, log);
  EXPECT_EQ(fed.lines, 10);
  EXPECT_FALSE(fed.stopped);
  EXPECT_EQ(store.journal, (std::vector<std::string>{"begin", "commit", "begin", "commit", "begin",
                                                     "commit"}));
  EXPECT_EQ(store.table.size(), 7u);
  EXPECT_EQ(count("ne3", 1), 7);
  EXPECT_NE(logged.str().find(path + ":8: invalid JSON"), std::string::npos) << logged.str();
  EXPECT_EQ(state.linesApplied, 9u);
  EXPECT_EQ(state.linesRefused, 1u);
}

}  // namespace
