/*
 * Tests BoardAlarmStatistic, the singleton that keeps one holder per watched NE. The first session
 * start for an NE asks the host CurAlmMgr for board counts, stamps the holder with the next serial
 * and builds one node per returned record; later sessions only register. Alarm reports and
 * deletions then move the cells of the first matching board node, but only when their serial is
 * not below the holder's. A holder goes when its last session entry ends, on deleteMO of the NE,
 * or on destroy. The fixture destroys the singleton before and after each test and removes the
 * host hook so no state leaks between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "host/CurAlmMgr.h"
#include "support/AlarmRecords.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::BoardAlarmStatistic;
using quilmfm::boardStatInfo_t;
using quilmfm::CurAlmMgr;
using quilmfm::FM_NODE_NOT_EXIST;
using quilmfm::FM_OK;
using quilmfm::ObjectStatNode;
using quilmfm::TRACE_ERROR;
using quilmfm::TRACE_WARN;
using rtstat_test::makeAlm;

typedef std::list<std::string> Boards;

// The host fake for this table: it serves a settable alarm table, records every board request and
// can run a hook over the records it returns.
CurAlmMgr* host() { return CurAlmMgr::instance("tbl_cur_alm"); }

// Status 1: confirm and restore 0.
quilmfm::AlmRecord_t hostAlarm(long listId, const std::string& ne, const std::string& fdn,
                               char level) {
  // Builds one host table record for the given list id, NE, object and level.
  return rtstat_test::AlarmRecord(listId).on(ne, fdn).level(level);
}

class BoardStatisticTest : public rtstat_test::HostTest {
 protected:
  // Starting from a destroyed singleton makes holders and serials begin at 0 in every test.
  void SetUp() override {
    HostTest::SetUp();
    BoardAlarmStatistic::destroy();
  }
  void TearDown() override {
    BoardAlarmStatistic::destroy();
    // A hook left behind would alter the next test's initial loads.
    host()->setBoardDataHook(nullptr);
    HostTest::TearDown();
  }

  static BoardAlarmStatistic* stat() { return BoardAlarmStatistic::instance(); }

  // The NE's board nodes; empty when the NE is not watched.
  static std::list<ObjectStatNode> nodes(const std::string& ne) {
    std::list<ObjectStatNode> out;
    // The result is ignored: for an absent NE the call returns FM_NODE_NOT_EXIST and adds nothing,
    // so the list stays empty.
    stat()->getBoardAlarmInfoStatistic(ne, out);
    return out;
  }

  static std::vector<std::string> oids(const std::string& ne) {
    std::vector<std::string> out;
    for (const ObjectStatNode& n : nodes(ne)) {
      out.push_back(n._oid);
    }
    return out;
  }

  // Count of cell (status, level) of every board node of the NE, in order.
  static std::vector<long> cells(const std::string& ne, int status, int level) {
    std::vector<long> out;
    for (const ObjectStatNode& n : nodes(ne)) {
      out.push_back(n.count(status, level));
    }
    return out;
  }

  // One request per holder creation, each carrying the serial given to that holder.
  static std::vector<long> serials() {
    std::vector<long> out;
    for (const CurAlmMgr::BoardRequest& r : host()->boardRequests()) {
      out.push_back(r.serial);
    }
    return out;
  }
};

// --- holder state: absent or watched -------------------------------------

enum class Op { Start, End, Clean, DeleteMO, Destroy };

// session is unused by DeleteMO and Destroy, fdn by Clean and Destroy.
struct Step {
  Op op;
  unsigned long session;
  std::string fdn;
};

struct StateCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> watched;
  std::vector<std::string> absent;
  std::vector<std::string> warnings;  // level-4 lines, in order
  // Number of board requests the host saw during the steps, i.e. how many holders were created.
  size_t hostCalls;
  long openSessions;  // BoardAlarmStatistic::openSessions() after the steps
};

// Start always watches the one board fdn + ".B1", so a watched NE must read back exactly one node.
void apply(const Step& s) {
  BoardAlarmStatistic* b = BoardAlarmStatistic::instance();
  switch (s.op) {
    case Op::Start:
      b->startBoardAlarmInfoStatistic(s.session, s.fdn, Boards{s.fdn + ".B1"});
      break;
    case Op::End:
      b->endBoardAlarmInfoStatistic(s.session, s.fdn);
      break;
    case Op::Clean:
      b->sessionClean(s.session);
      break;
    case Op::DeleteMO:
      b->deleteMO(s.fdn);
      break;
    case Op::Destroy:
      BoardAlarmStatistic::destroy();
      break;
  }
}

// Each row gives steps and expected holders, warnings, host calls and open sessions. A session
// started twice on an NE counts twice and needs two ends. In the clean row session 1 holds NE1
// twice, NE2 once and NE3 once, session 2 holds NE2: cleaning session 1 drops four entries,
// leaving NE2 with one open session after three loads.
TEST_F(BoardStatisticTest, HolderStateFollowsSessionSequences) {
  // These warning prefixes get the fdn and "!" appended, e.g. noNe + "NE1!".
  const std::string noNe =
      "BoardAlarmStatistic::endBoardAlarmInfoStatistic : Can't find ne object : ";
  const std::string noSession =
      "BoardAlarmStatistic::endBoardAlarmInfoStatistic : Can't find session!";
  const std::string noMo = "BoardAlarmStatistic::deleteMO : Can't find ne object : ";
  // One-letter names keep each table row short.
  const Op S = Op::Start, E = Op::End, C = Op::Clean, D = Op::DeleteMO, X = Op::Destroy;

  // clang-format off
  const std::vector<StateCase> cases = {
      {"first start watches", {{S, 1, "NE1"}}, {"NE1"}, {}, {}, 1, 1},
      {"second session only registers", {{S, 1, "NE1"}, {S, 2, "NE1"}}, {"NE1"}, {}, {}, 1, 2},
      {"one end of a session started twice keeps the holder",
       {{S, 1, "NE1"}, {S, 1, "NE1"}, {E, 1, "NE1"}}, {"NE1"}, {}, {}, 1, 1},
      {"second end of a session started twice removes it",
       {{S, 1, "NE1"}, {S, 1, "NE1"}, {E, 1, "NE1"}, {E, 1, "NE1"}}, {}, {"NE1"}, {}, 1, 0},
      {"other session keeps the holder", {{S, 1, "NE1"}, {S, 2, "NE1"}, {E, 1, "NE1"}},
       {"NE1"}, {}, {}, 1, 1},
      {"last end removes the holder", {{S, 1, "NE1"}, {E, 1, "NE1"}}, {}, {"NE1"}, {}, 1, 0},
      {"end by an unregistered session", {{S, 1, "NE1"}, {E, 2, "NE1"}}, {"NE1"}, {},
       {noSession}, 1, 1},
      {"end for an absent NE", {{E, 1, "NE1"}}, {}, {"NE1"}, {noNe + "NE1!"}, 0, 0},
      {"clean removes every entry of the session",
       {{S, 1, "NE1"}, {S, 1, "NE1"}, {S, 2, "NE2"}, {S, 1, "NE2"}, {S, 1, "NE3"}, {C, 1, ""}},
       {"NE2"}, {"NE1", "NE3"}, {}, 3, 1},
      {"clean of a session that watches nothing", {{S, 1, "NE1"}, {C, 2, ""}}, {"NE1"}, {}, {}, 1, 1},
      {"deleteMO drops the holder whatever sessions remain",
       {{S, 1, "NE1"}, {S, 2, "NE1"}, {D, 0, "NE1"}}, {}, {"NE1"}, {}, 1, 0},
      {"deleteMO of a board leaves its NE watched", {{S, 1, "NE1"}, {D, 0, "NE1.B1"}}, {"NE1"},
       {}, {noMo + "NE1.B1!"}, 1, 1},
      {"deleteMO of an absent NE", {{D, 0, "NE1"}}, {}, {"NE1"}, {noMo + "NE1!"}, 0, 0},
      {"destroy removes every holder", {{S, 1, "NE1"}, {S, 2, "NE2"}, {X, 0, ""}}, {},
       {"NE1", "NE2"}, {}, 2, 0},
      {"start after removal loads anew", {{S, 1, "NE1"}, {E, 1, "NE1"}, {S, 1, "NE1"}},
       {"NE1"}, {}, {}, 2, 1},
  };
  // clang-format on

  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a fresh singleton, an empty request record and no traces, so its
    // counts stand alone.
    BoardAlarmStatistic::destroy();
    host()->resetCalls();
    traces().clear();

    for (const Step& s : c.steps) {
      apply(s);
    }
    EXPECT_EQ(traces().texts(TRACE_WARN), c.warnings);
    EXPECT_EQ(host()->boardRequests().size(), c.hostCalls);
    // Counts (session, NE) entries, duplicates included: the deleteMO row opens two and drops
    // both, giving 0.
    EXPECT_EQ(BoardAlarmStatistic::openSessions(), c.openSessions);
    for (const std::string& ne : c.watched) {
      std::list<ObjectStatNode> out;
      EXPECT_EQ(stat()->getBoardAlarmInfoStatistic(ne, out), FM_OK) << ne;
      EXPECT_EQ(out.size(), 1u) << ne;
    }
    for (const std::string& ne : c.absent) {
      std::list<ObjectStatNode> out;
      EXPECT_EQ(stat()->getBoardAlarmInfoStatistic(ne, out), FM_NODE_NOT_EXIST) << ne;
    }
  }
}

TEST_F(BoardStatisticTest, GetAppendsCopiesAndLeavesTheListAloneWhenAbsent) {
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1", "NE1.B2"});

  std::list<ObjectStatNode> out;
  // The pre-filled entry shows that the result is appended after it.
  out.emplace_back("kept", 1);
  EXPECT_EQ(stat()->getBoardAlarmInfoStatistic("NE1", out), FM_OK);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.back()._oid, "NE1.B2");

  traces().clear();
  // An unwatched NE adds nothing and leaves a warning.
  EXPECT_EQ(stat()->getBoardAlarmInfoStatistic("NE2", out), FM_NODE_NOT_EXIST);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(
      traces().texts(TRACE_WARN),
      (std::vector<std::string>{
          "BoardAlarmStatistic::getBoardAlarmInfoStatistic : Statistic node NE2 not found!"}));
}

// --- initial data ---------------------------------------------------------

TEST_F(BoardStatisticTest, FirstStartLoadsTheHostCountsOnce) {
  // Expected from this table: NE1.B1 gets both level-2 alarms, its port's one included, NE1.B2 one
  // level-4 alarm, NE1.B3 none; the NE2 record is not NE1's.
  host()->setTable({hostAlarm(1, "NE1", "NE1.B1.P1", 2), hostAlarm(2, "NE1", "NE1.B1", 2),
                    hostAlarm(3, "NE1", "NE1.B2", 4), hostAlarm(4, "NE2", "NE2.B1", 1)});
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1", "NE1.B2", "NE1.B3"});
  // Another session, other boards: the first start's boards stay.
  stat()->startBoardAlarmInfoStatistic(2, "NE1", Boards{"NE1.B9"});

  const std::vector<CurAlmMgr::BoardRequest> requests = host()->boardRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].neFdn, "NE1");
  // The request asks for four levels and the three boards of the first start.
  EXPECT_EQ(requests[0].levelCount, 4);
  EXPECT_EQ(requests[0].boards, 3u);

  EXPECT_EQ(oids("NE1"), (std::vector<std::string>{"NE1.B1", "NE1.B2", "NE1.B3"}));
  EXPECT_EQ(cells("NE1", 1, 2), (std::vector<long>{2, 0, 0}));
  EXPECT_EQ(cells("NE1", 1, 4), (std::vector<long>{0, 1, 0}));
  std::vector<long> maxLevels;
  for (const ObjectStatNode& n : nodes("NE1")) {
    maxLevels.push_back(n._maxLevel);
  }
  // The tests expect _maxLevel to be the lowest level with a nonzero count, 0 when there is none:
  // 2 for B1, 4 for B2, 0 for B3.
  EXPECT_EQ(maxLevels, (std::vector<long>{2, 4, 0}));
}

// Even with no boards the NE is loaded and watched; an alarm then finds no node and only traces
// the findNode error.
TEST_F(BoardStatisticTest, StartWithoutBoardsStillAsksTheHost) {
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{});
  ASSERT_EQ(host()->boardRequests().size(), 1u);
  EXPECT_EQ(host()->boardRequests()[0].boards, 0u);

  std::list<ObjectStatNode> out;
  EXPECT_EQ(stat()->getBoardAlarmInfoStatistic("NE1", out), FM_OK);
  EXPECT_TRUE(out.empty());

  traces().clear();
  stat()->newAlarmReport(makeAlm(1, 1, 2, "NE1", "NE1.B1"), 0);
  EXPECT_EQ(
      traces().texts(TRACE_ERROR),
      (std::vector<std::string>{"BoardAlarmNodeManager::findNode, Can't find the node! NE1.B1"}));
}

TEST_F(BoardStatisticTest, FailedInitialLoadLeavesNoHalfBuiltHolder) {
  host()->setTable({hostAlarm(1, "NE1", "NE1.B1", 2)});
  host()->setBoardDataHook(
      [](std::list<boardStatInfo_t>&) { throw std::runtime_error("table unavailable"); });
  // The host's exception reaches the caller of the start.
  EXPECT_THROW(stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1"}),
               std::runtime_error);

  // No holder: a read answers "not found", an alarm change is ignored.
  std::list<ObjectStatNode> out;
  EXPECT_EQ(stat()->getBoardAlarmInfoStatistic("NE1", out), FM_NODE_NOT_EXIST);
  // Ignored: no holder exists, so it must not count toward the later load.
  stat()->newAlarmReport(makeAlm(2, 1, 2, "NE1", "NE1.B1"), 5);

  // The next session loads the NE afresh and watches its board.
  host()->setBoardDataHook(nullptr);
  stat()->startBoardAlarmInfoStatistic(2, "NE1", Boards{"NE1.B1"});
  // The failed load still took serial 0, so the reload gets serial 1.
  EXPECT_EQ(serials(), (std::vector<long>{0, 1}));
  // Just the table's one alarm; the report at serial 5 above left no trace in the counts.
  EXPECT_EQ(cells("NE1", 1, 2), (std::vector<long>{1}));
  // Serial 1 equals the holder's, so this report counts.
  stat()->newAlarmReport(makeAlm(3, 1, 2, "NE1", "NE1.B1"), 1);
  EXPECT_EQ(cells("NE1", 1, 2), (std::vector<long>{2}));
}

// Nodes come from the records the host returns, in that order, not from the boards asked for.
TEST_F(BoardStatisticTest, OneNodePerReturnedRecordInReturnedOrder) {
  auto record = [](const std::string& fdn, long cell) {
    boardStatInfo_t r;
    r.strBoardFDN = fdn;
    // Twelve zeros with a single 1 in the given cell; cell 0 is status 1, level 1.
    r.vecAlmCount.assign(12, 0);
    r.vecAlmCount[cell] = 1;
    return r;
  };
  struct HookCase {
    const char* name;
    std::function<void(std::list<boardStatInfo_t>&)> hook;
    std::vector<std::string> oids;
  };
  const std::vector<HookCase> cases = {
      {"fewer", [](std::list<boardStatInfo_t>& b) { b.pop_front(); }, {"NE1.B2", "NE1.B3"}},
      {"more",
       [&](std::list<boardStatInfo_t>& b) { b.push_back(record("NE1.B4", 0)); },
       {"NE1.B1", "NE1.B2", "NE1.B3", "NE1.B4"}},
      {"reordered",
       [](std::list<boardStatInfo_t>& b) { b.reverse(); },
       {"NE1.B3", "NE1.B2", "NE1.B1"}},
      {"none", [](std::list<boardStatInfo_t>& b) { b.clear(); }, {}},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoardAlarmStatistic::destroy();
    host()->setBoardDataHook(c.hook);
    stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1", "NE1.B2", "NE1.B3"});
    EXPECT_EQ(oids("NE1"), c.oids);
  }
  // The added record's counts are the node's counts.
  BoardAlarmStatistic::destroy();
  // Reruns the "more" hook, whose added NE1.B4 record carries a 1 in cell 0.
  host()->setBoardDataHook(cases[1].hook);
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1"});
  EXPECT_EQ(cells("NE1", 1, 1), (std::vector<long>{0, 1}));
}

// Count vectors of the wrong length: only cells inside a node's own vector
// are ever read or written (checked by the sanitizer build).
TEST_F(BoardStatisticTest, CountVectorsOfTheWrongLengthStayInsideTheirBounds) {
  // Gives the three boards vectors of 2, 40 and 0 cells.
  host()->setBoardDataHook([](std::list<boardStatInfo_t>& boards) {
    auto it = boards.begin();
    it->vecAlmCount = {0, 1};  // only status 1, levels 1 and 2
    (++it)->vecAlmCount.assign(40, 7);
    (++it)->vecAlmCount.clear();
  });
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1", "NE1.B2", "NE1.B3"});

  std::vector<long> maxLevels;
  for (const ObjectStatNode& n : nodes("NE1")) {
    maxLevels.push_back(n._maxLevel);
  }
  // B1 counts at level 2, B2 has 7 in every cell so level 1, B3 has no cells.
  EXPECT_EQ(maxLevels, (std::vector<long>{2, 1, 0}));

  traces().clear();
  for (const char* board : {"NE1.B1", "NE1.B2", "NE1.B3"}) {
    // Status 3, level 4 is (3 - 1) * 4 + (4 - 1) = 11, outside B1's two cells and B3's empty
    // vector.
    stat()->newAlarmReport(makeAlm(1, 3, 4, "NE1", board), 0);  // cell 11
    stat()->newAlarmReport(makeAlm(2, 1, 1, "NE1", board), 0);  // cell 0
    stat()->delAlarm(makeAlm(2, 1, 2, "NE1", board), 0);        // cell 1
  }
  EXPECT_EQ(traces().count("Invalid statistic, status : 3, level : 4"), 2u);  // B1, B3
  EXPECT_EQ(traces().count("Invalid statistic, status : 1, level : 1"), 1u);  // B3
  EXPECT_EQ(traces().count("Invalid statistic, status : 1, level : 2"), 1u);  // B3
  const std::list<ObjectStatNode> after = nodes("NE1");
  auto it = after.begin();
  // B1: the add puts cell 0 at 1, and the delete takes cell 1 from 1 to 0.
  EXPECT_EQ(it->_counts, (std::vector<long>{1, 0}));
  EXPECT_EQ((++it)->_counts.size(), 40u);
  // B2 moved inside its 40 cells: 7 + 1 at cell 11 and 7 - 1 at cell 1.
  EXPECT_EQ(it->count(3, 4), 8);
  EXPECT_EQ(it->count(1, 2), 6);
  EXPECT_EQ(it->_counts[39], 7);  // beyond the matrix: never touched
  EXPECT_TRUE((++it)->_counts.empty());
}

TEST_F(BoardStatisticTest, DuplicateBoardFdnsCountInTheFirstNodeOnly) {
  host()->setTable({hostAlarm(1, "NE1", "NE1.B1", 3)});
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1", "NE1.B1"});
  // On the initial load each node takes the host count for its oid, so both start at 1.
  EXPECT_EQ(cells("NE1", 1, 3), (std::vector<long>{1, 1}));

  // A port below NE1.B1 goes to the first of the two equal nodes only.
  stat()->newAlarmReport(makeAlm(2, 1, 3, "NE1", "NE1.B1.P2"), 0);
  stat()->newAlarmReport(makeAlm(3, 2, 1, "NE1", "NE1.B1"), 0);
  EXPECT_EQ(cells("NE1", 1, 3), (std::vector<long>{2, 1}));
  EXPECT_EQ(cells("NE1", 2, 1), (std::vector<long>{1, 0}));
}

// --- serials ---------------------------------------------------------------

TEST_F(BoardStatisticTest, SerialsCountHoldersOverTheSingletonsLife) {
  // Holders take serials 0, 1, 2, 3 in order of creation: NE1, NE2, NE2 again after its end, NE3;
  // a second session on NE1 takes none.
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{});
  stat()->startBoardAlarmInfoStatistic(1, "NE2", Boards{});
  stat()->startBoardAlarmInfoStatistic(2, "NE1", Boards{});  // no new holder
  stat()->endBoardAlarmInfoStatistic(1, "NE2");
  stat()->startBoardAlarmInfoStatistic(3, "NE2", Boards{});  // NE2 anew
  stat()->startBoardAlarmInfoStatistic(3, "NE3", Boards{});
  EXPECT_EQ(serials(), (std::vector<long>{0, 1, 2, 3}));

  // Destroy starts serials again from 0.
  BoardAlarmStatistic::destroy();
  host()->resetCalls();
  stat()->startBoardAlarmInfoStatistic(1, "NE9", Boards{});
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{});
  EXPECT_EQ(serials(), (std::vector<long>{0, 1}));
}

TEST_F(BoardStatisticTest, AlarmChangesWithALowerSerialAreNotCounted) {
  // NE0 gets serial 0 and NE1 serial 1.
  stat()->startBoardAlarmInfoStatistic(1, "NE0", Boards{"NE0.B1"});  // serial 0
  stat()->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1"});  // serial 1
  struct SerialCase {
    const char* name;
    bool add;
    long serial;
    long expected;
  };
  // A change counts only if its serial is at least the holder's: against NE1's serial 1, adds at 1
  // and 5 count, adds at 0 and -1 and the delete at 0 are dropped, giving 1, 2, 2, 2, 1, 1.
  const std::vector<SerialCase> cases = {
      {"add, equal", true, 1, 1},  {"add, higher", true, 5, 2}, {"add, lower", true, 0, 2},
      {"del, lower", false, 0, 2}, {"del, equal", false, 1, 1}, {"add, negative", true, -1, 1},
  };
  const quilmfm::StatusAlm_t alm = makeAlm(1, 1, 2, "NE1", "NE1.B1");
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.add) {
      stat()->newAlarmReport(alm, c.serial);
    } else {
      stat()->delAlarm(alm, c.serial);
    }
    EXPECT_EQ(cells("NE1", 1, 2), (std::vector<long>{c.expected}));
  }
  // The first holder (serial 0) takes serial 0 but not -1.
  stat()->newAlarmReport(makeAlm(2, 1, 2, "NE0", "NE0.B1"), -1);
  stat()->newAlarmReport(makeAlm(2, 1, 2, "NE0", "NE0.B1"), 0);
  // Only the report at serial 0 counted.
  EXPECT_EQ(cells("NE0", 1, 2), (std::vector<long>{1}));
}

// --- the per-alarm path ------------------------------------------------------

TEST_F(BoardStatisticTest, AlarmChangesReachOnlyTheMatchingBoardOfAWatchedNe) {
  BoardAlarmStatistic* b = stat();
  b->startBoardAlarmInfoStatistic(1, "NE1", Boards{"NE1.B1", "NE1.B2"});
  traces().clear();

  b->newAlarmReport(makeAlm(1, 1, 2, "NE1", "NE1.B2.P1"), 0);
  b->newAlarmReport(makeAlm(2, 3, 1, "NE1", "NE1.B2"), 0);
  // Status 4 lies outside the three counted statuses, so no cell moves.
  b->newAlarmReport(makeAlm(3, 4, 1, "NE1", "NE1.B2"), 0);  // status 4: not counted
  // The holder is chosen by the alarm's NE, so this object under NE1.B1 is ignored because NE2 is
  // not watched.
  b->newAlarmReport(makeAlm(4, 1, 1, "NE2", "NE1.B1"), 0);  // unwatched NE
  b->delAlarm(makeAlm(5, 1, 1, "NE2", "NE2.B1"), 0);

  // The per-alarm path writes no trace and no entry mark of its own.
  EXPECT_TRUE(traces().texts().empty());
  // functions() lists entry marks; none may come from BoardAlarmStatistic on this path.
  for (const std::string& f : traces().functions()) {
    EXPECT_EQ(f.find("BoardAlarmStatistic::"), std::string::npos) << f;
  }

  EXPECT_EQ(cells("NE1", 1, 2), (std::vector<long>{0, 1}));
  EXPECT_EQ(cells("NE1", 3, 1), (std::vector<long>{0, 1}));
  // B2 has status 3 at level 1, so its lowest level with a count is 1.
  EXPECT_EQ(nodes("NE1").back()._maxLevel, 1);

  b->delAlarm(makeAlm(2, 3, 1, "NE1", "NE1.B2"), 0);
  EXPECT_EQ(cells("NE1", 3, 1), (std::vector<long>{0, 0}));
  // With the level-1 alarm gone, B2's lowest counted level is 2 again.
  EXPECT_EQ(nodes("NE1").back()._maxLevel, 2);

  b->newAlarmReport(makeAlm(6, 1, 1, "NE1", "NE1.B3"), 0);
  // An unwatched board of a watched NE is traced by findNode and counted nowhere.
  EXPECT_EQ(traces().count("BoardAlarmNodeManager::findNode, Can't find the node! NE1.B3"), 1u);
  EXPECT_EQ(cells("NE1", 1, 1), (std::vector<long>{0, 0}));
}

}  // namespace
