/*
 * Tests of the query task's answers over the NE and link statistics: the full status query and its
 * incremental form, single-node reads, lookups by FDN list and by FDN prefix, the collection of
 * changed nodes, and board requests. QueryTest starts the alarm processing on host link data when
 * a test needs it, and feeds alarms straight into the NE and link statistics. The helpers turn
 * results into tuples, so whole answers compare in one expectation. Most queries get a list that
 * already holds a sentinel entry, which shows that a query appends to the caller's list, or leaves
 * it alone on failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "link/LinkRealStatistic.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"
#include "support/HostFixture.h"

using quilmfm::BoardAlarmStatistic;
using quilmfm::CurAlmMgr;
using quilmfm::FMBoardAlarmInfo;
using quilmfm::LinkRealStatistic;
using quilmfm::NERealStatistic;
using quilmfm::NEStatus_t;
using quilmfm::RealStatProcess;
using quilmfm::RealTimeStatisticTask;
using rtstat_test::makeAlm;

namespace {

// The field order makes sorted Rows compare by FDN, then node type, then cells.
typedef std::tuple<long, int, int> Cell;  // count, status, level

// Keeps the node's own cell order, so comparisons also check the order the query reported in.
std::vector<Cell> cells(const NEStatus_t& status) {
  std::vector<Cell> out;
  for (const auto& c : status.lstAlmStat) {
    out.emplace_back(c.lNum, c.cStatus, c.cLevel);
  }
  return out;
}

// The statuses of a result as (FDN, node type, cells), in result order.
typedef std::tuple<std::string, long, std::vector<Cell>> Row;
// Keeps result order; tests where that order carries no meaning sort ranges of the output
// themselves.
std::vector<Row> rows(const std::list<NEStatus_t>& statuses) {
  std::vector<Row> out;
  for (const NEStatus_t& s : statuses) {
    out.emplace_back(s.strFDN, s.lNodeType, cells(s));
  }
  return out;
}

// A preset entry for the caller's list; it should still be first after a query, or be the only
// entry after a failed one.
NEStatus_t sentinel() {
  NEStatus_t s;
  s.strFDN = "caller's";
  return s;
}

// Counts: status-major, four levels.
std::vector<long> linkCounts(int status, int level, long n) {
  // Twelve cells, three statuses by four levels; status 1, level 2 lands at index (1-1)*4+(2-1) =
  // 1.
  std::vector<long> v(12, 0);
  v[static_cast<size_t>((status - 1) * 4 + (level - 1))] = n;
  return v;
}

class QueryTest : public rtstat_test::HostTest {
 protected:
  void TearDown() override {
    // Stops the processing that startProcessing began, ahead of the host fixture's own teardown.
    quilmfm::RealStatLifecycle::stop();
    HostTest::TearDown();
  }

  RealTimeStatisticTask* task() { return RealTimeStatisticTask::instance(); }
  NERealStatistic* ne() { return NERealStatistic::instance(); }
  LinkRealStatistic* link() { return LinkRealStatistic::instance(); }

  // Starts the alarm processing on an empty alarm table; links L0 (no alarm)
  // and L1 come from the host's link data, and L1 then counts two alarms of
  // status 1, level 2.
  void startProcessing() {
    // The link data is set before initialize, because start-up files L0 and L1 from it.
    CurAlmMgr::instance("tbl_cur_alm")
        ->setLinkData({{"L0", std::vector<long>(12, 0)}, {"L1", linkCounts(1, 2, 2)}});
    ASSERT_EQ(quilmfm::FM_OK, RealStatProcess::instance()->initialize());
    // The queries below report these two alarms on L1 as count 2 at status 1, level 2.
    link()->addAlarm(makeAlm(901, 1, 2, "ne0", "", "L1"));
    link()->addAlarm(makeAlm(902, 1, 2, "ne0", "", "L1"));
  }
};

TEST_F(QueryTest, OnlyTheFullStatusQueryWaitsForTheStartUp) {
  ne()->addAlarm(makeAlm(1, 1, 2, "1.1"));
  std::list<NEStatus_t> out{sentinel()};
  long timestamp = 77;

  // Before start-up the full query fails and touches neither the list nor the timestamp.
  EXPECT_EQ(quilmfm::FM_FAIL, task()->getNEStatus(out, timestamp));
  EXPECT_EQ(1u, out.size());
  EXPECT_EQ(77, timestamp);
  EXPECT_EQ(1u,
            traces().count("RealTimeStatisticTask::getNEStatus, RealStatProcess hasn't inited!"));

  // The other queries answer from whatever the statistics hold.
  EXPECT_EQ(quilmfm::FM_OK, task()->getNewNEStatus(out));
  EXPECT_EQ(2u, out.size());
  EXPECT_EQ("1.1", out.back().strFDN);
}

TEST_F(QueryTest, FullQueryLeavesOutEmptyNodesIncrementalQueryReportsThem) {
  startProcessing();
  ne()->addAlarm(makeAlm(1, 1, 2, "1.1", "1.1.2"));
  ne()->addAlarm(makeAlm(2, 3, 1, "1.5"));
  // 1.5 keeps a node whose count is back to zero, and the full query leaves it out.
  ne()->delAlarm(makeAlm(2, 3, 1, "1.5"));  // 1.5 is left without alarms
  clock().advance(10);

  std::list<NEStatus_t> out{sentinel()};
  long timestamp = 0;
  ASSERT_EQ(quilmfm::FM_OK, task()->getNEStatus(out, timestamp));
  const std::vector<Cell> one12{{1, 1, 2}};
  // Node types as the expectations show them: 1 for an NE, 2 for an object below it, 3 for a link.
  EXPECT_EQ((std::vector<Row>{Row{"caller's", 0, {}}, Row{"1.1", 1, one12}, Row{"1.1.2", 2, one12},
                              Row{"L1", 3, {{2, 1, 2}}}}),
            rows(out));
  EXPECT_EQ(clock().now(), timestamp);

  // Since then: the object's alarm clears, link L0 gets one.
  clock().advance(10);
  ne()->delAlarm(makeAlm(1, 1, 2, "1.1", "1.1.2"));
  link()->addAlarm(makeAlm(3, 2, 4, "1.7", "", "L0"));
  clock().advance(10);
  out.clear();
  // Passing back the timestamp from the last query narrows the answer to nodes changed since then,
  // and nodes left without alarms are reported with empty cells.
  ASSERT_EQ(quilmfm::FM_OK, task()->getNEStatus(out, timestamp));
  EXPECT_EQ((std::vector<Row>{Row{"1.1", 1, {}}, Row{"1.1.2", 2, {}}, Row{"L0", 3, {{1, 2, 4}}}}),
            rows(out));
  EXPECT_EQ(clock().now(), timestamp);
}

TEST_F(QueryTest, CellsAreReportedStatusByStatusThenLevelOnlyWhenPositive) {
  ne()->addAlarm(makeAlm(1, 3, 4, "1.1"));
  ne()->addAlarm(makeAlm(2, 2, 3, "1.1"));
  ne()->addAlarm(makeAlm(3, 1, 1, "1.1"));
  ne()->addAlarm(makeAlm(4, 1, 1, "1.1"));
  // Deleting an alarm that was never added drives status 2, level 1 to -1, and that cell is
  // skipped.
  ne()->delAlarm(makeAlm(5, 2, 1, "1.1"));  // a count of -1 is not reported

  NEStatus_t status;
  status.strFDN = "old";
  status.lNodeType = 9;
  // The preset cell stays in front: the read sets the FDN and type and appends cells after it.
  status.lstAlmStat.push_back({5, 1, 1});
  ASSERT_EQ(quilmfm::FM_OK, task()->getNEAlarmInfo("1.1", status));
  EXPECT_EQ("1.1", status.strFDN);
  EXPECT_EQ(1, status.lNodeType);
  // After the preset cell: status 1, level 1 with count 2, then status 2, level 3, then status 3,
  // level 4.
  EXPECT_EQ((std::vector<Cell>{{5, 1, 1}, {2, 1, 1}, {1, 2, 3}, {1, 3, 4}}), cells(status));

  NEStatus_t untouched = sentinel();
  // L1 is a link, so the single-node read finds no node and leaves the status unchanged.
  EXPECT_EQ(quilmfm::FM_NODE_NOT_EXIST, task()->getNEAlarmInfo("L1", untouched));
  EXPECT_EQ("caller's", untouched.strFDN);
}

// The full query and the collection read their copies of the nodes as a
// single node's query reads the node, also when the level counts of the
// host and of the nodes differ from the one the nodes were made with.
TEST_F(QueryTest, EveryQueryReadsTheCellsAsTheNodeReadsThem) {
  startProcessing();
  for (int level = 1; level <= 4; ++level) {
    for (int status = 1; status <= 3; ++status) {
      ne()->addAlarm(makeAlm(level * 10 + status, status, level, "1.1", "1.1.2"));
    }
  }
  ne()->addAlarm(makeAlm(99, 2, 4, "1.1", "1.1.3"));
  // Drops the changes recorded so far, so the collection in the loop holds only the loop's own.
  task()->clearNewNodesSet();

  const struct {
    long hostLevels;
    long nodeLevels;
  } cases[] = {{4, 4}, {2, 4}, {6, 6}, {3, 6}, {6, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hostLevels) + " host levels, " + std::to_string(c.nodeLevels) +
                 " node levels");
    quilmfm::CRecStringMap::Instance()->setAlmLevelCount(c.hostLevels);
    quilmfm::ObjectStatNode::setLevelCount(c.nodeLevels);
    std::vector<Row> nodes;
    for (const char* fdn : {"1.1", "1.1.2", "1.1.3"}) {
      NEStatus_t status;
      ASSERT_EQ(quilmfm::FM_OK, task()->getNEAlarmInfo(fdn, status));
      nodes.emplace_back(status.strFDN, status.lNodeType, cells(status));
    }
    std::list<NEStatus_t> link;
    // Node type 2 reads the link statistic alone.
    ASSERT_EQ(quilmfm::FM_OK, task()->getNEStatusbyfdn(2, {"L1"}, link));
    std::vector<Row> expected;
    for (const Row& row : nodes) {
      if (!std::get<2>(row).empty()) {
        expected.push_back(row);  // a full query leaves out nodes without alarms
      }
    }
    expected.push_back(rows(link).front());

    std::list<NEStatus_t> out;
    long timestamp = 0;
    ASSERT_EQ(quilmfm::FM_OK, task()->getNEStatus(out, timestamp));
    EXPECT_EQ(expected, rows(out));

    // One alarm in and out again records the nodes as changed.
    for (const char* object : {"1.1.2", "1.1.3"}) {
      // Adding and removing the same alarm leaves the counts as they were but records the node as
      // changed.
      ne()->addAlarm(makeAlm(100, 1, 1, "1.1", object));
      ne()->delAlarm(makeAlm(100, 1, 1, "1.1", object));
    }
    out.clear();
    ASSERT_EQ(quilmfm::FM_OK, task()->getNewNEStatus(out));
    std::vector<Row> collected = rows(out);
    // Sorting both sides makes the collection's order irrelevant to the comparison.
    std::sort(collected.begin(), collected.end());  // a collection has no key order
    EXPECT_EQ(nodes, collected);
  }
}

TEST_F(QueryTest, StatusByFdnLooksWhereTheNodeTypeSays) {
  startProcessing();
  ne()->addAlarm(makeAlm(1, 1, 3, "1.1"));
  const std::list<std::string> fdns{"1.1", "L0", "9.9"};
  const Row ne11{"1.1", 1, {{1, 1, 3}}};
  const Row l0{"L0", 3, {}};

  struct Case {
    long nodeType;
    std::list<std::string> fdns;
    long rc;
    std::vector<Row> rows;
    std::vector<std::string> errors;
  } cases[] = {
      {0,
       fdns,
       quilmfm::FM_PART_FOUND,
       {ne11, l0},
       {"CViewBounder::getNEStatusbyFdn, NE:9.9 Error!"}},
      {1,
       fdns,
       quilmfm::FM_PART_FOUND,
       {ne11},
       {"getNEStatusbyfdn, NE:L0 Error!", "getNEStatusbyfdn, NE:9.9 Error!"}},
      {2,
       fdns,
       quilmfm::FM_PART_FOUND,
       {l0},
       {"getNEStatusbyfdn, LinkDN:1.1  Error!", "getNEStatusbyfdn, LinkDN:9.9  Error!"}},
      {0, {"L0", "1.1"}, quilmfm::FM_OK, {l0, ne11}, {}},
      {0, {}, quilmfm::FM_OK, {}, {}},
      {1,
       {"9.9", "L0"},
       quilmfm::FM_FAIL,
       {},
       {"getNEStatusbyfdn, NE:9.9 Error!", "getNEStatusbyfdn, NE:L0 Error!"}},
      {5, fdns, quilmfm::FM_FAIL, {}, {"CViewBounder::getNEStatusbyFdn, unsupported NodeType 5!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeType);
    traces().clear();
    std::list<NEStatus_t> out{sentinel()};
    EXPECT_EQ(c.rc, task()->getNEStatusbyfdn(c.nodeType, c.fdns, out));
    // Removes the sentinel, so the rows compared are only those the query appended.
    out.pop_front();
    EXPECT_EQ(c.rows, rows(out));
    EXPECT_EQ(c.errors, traces().texts(quilmfm::TRACE_ERROR));
  }
}

TEST_F(QueryTest, StatusLikeFdnReportsTheSubtreeWithOrWithoutAlarms) {
  // The link's FDN starts with the prefix, so the subtree answer includes the link as well.
  link()->addAlarm(makeAlm(9, 3, 1, "1", "", "1.1.9"));
  ne()->addAlarm(makeAlm(1, 1, 2, "1.1", "1.1.2"));
  ne()->addAlarm(makeAlm(2, 2, 2, "1.1", "1.1.3"));
  ne()->delAlarm(makeAlm(2, 2, 2, "1.1", "1.1.3"));
  // "1.10" begins with the characters "1.1" but is left out of the expected rows, so the prefix
  // match goes by whole dotted segments.
  ne()->addAlarm(makeAlm(3, 1, 1, "1.10"));
  clock().advance(5);

  std::list<NEStatus_t> out{sentinel()};
  long timestamp = 0;
  ASSERT_EQ(quilmfm::FM_OK, task()->getNEStatusbyLikefdn("1.1", out, timestamp));
  const std::vector<Cell> one12{{1, 1, 2}};
  EXPECT_EQ((std::vector<Row>{Row{"caller's", 0, {}}, Row{"1.1", 1, one12}, Row{"1.1.2", 2, one12},
                              Row{"1.1.3", 2, {}}, Row{"1.1.9", 3, {{1, 3, 1}}}}),
            rows(out));
  EXPECT_EQ(clock().now(), timestamp);
}

TEST_F(QueryTest, NewStatusReportsEachChangeOnceAndDeletedNodesOnceMore) {
  startProcessing();
  ne()->addAlarm(makeAlm(1, 1, 2, "1.1", "1.1.2"));
  std::list<NEStatus_t> out;
  ASSERT_EQ(quilmfm::FM_OK, task()->getNewNEStatus(out));
  const std::vector<Cell> one12{{1, 1, 2}};
  // The NE statistic's changes first, then the links filed at start-up; each
  // part in the order of its record, which carries no meaning.
  std::vector<Row> got = rows(out);
  ASSERT_EQ(4u, got.size());
  // Both NE rows come first, then the two links filed at start-up; each part is sorted on its own.
  std::sort(got.begin(), got.begin() + 2);
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ((std::vector<Row>{Row{"1.1", 1, one12}, Row{"1.1.2", 2, one12}, Row{"L0", 3, {}},
                              Row{"L1", 3, {{2, 1, 2}}}}),
            got);

  out.clear();
  task()->getNewNEStatus(out);
  EXPECT_TRUE(out.empty());

  ne()->addAlarm(makeAlm(2, 1, 1, "1.1", "1.1.2"));
  // Clearing the record drops the pending change, so the next collection finds nothing.
  task()->clearNewNodesSet();
  task()->getNewNEStatus(out);
  EXPECT_TRUE(out.empty());

  // Deleted nodes are collected once more with empty cells, then they are gone.
  ne()->deleteMO("1.1.2");
  link()->deleteMO("L1");
  task()->getNewNEStatus(out);
  got = rows(out);
  ASSERT_EQ(3u, got.size());
  std::sort(got.begin(), got.begin() + 2);
  EXPECT_EQ((std::vector<Row>{Row{"1.1", 1, {}}, Row{"1.1.2", 2, {}}, Row{"L1", 3, {}}}), got);

  out.clear();
  task()->getNewNEStatus(out);
  EXPECT_TRUE(out.empty());
  NEStatus_t status;
  EXPECT_EQ(quilmfm::FM_NODE_NOT_EXIST, task()->getNEAlarmInfo("1.1.2", status));
  // 1.1 is still found but L1 is not, which makes the result a partial one.
  EXPECT_EQ(quilmfm::FM_PART_FOUND, task()->getNEStatusbyfdn(0, {"1.1", "L1"}, out));
}

TEST_F(QueryTest, BoardRequestsReachTheBoardStatistic) {
  std::list<FMBoardAlarmInfo> out(1);
  out.front().strOid = "caller's";
  // No session watches 1.1 yet, so the one preset entry is all the list holds.
  EXPECT_EQ(quilmfm::FM_NODE_NOT_EXIST, task()->getBoardAlarmInfoStatistic("1.1", out));
  EXPECT_EQ(1u, out.size());

  task()->startBoardAlarmInfoStatistic(7, "1.1", {"1.1.2", "1.1.3"});
  // Only 1.1.3 receives an alarm, at level 3; the other watched board, 1.1.2, stays at level 0.
  BoardAlarmStatistic::instance()->newAlarmReport(makeAlm(1, 1, 3, "1.1", "1.1.3"), 0);
  ASSERT_EQ(quilmfm::FM_OK, task()->getBoardAlarmInfoStatistic("1.1", out));
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ("caller's", out.front().strOid);
  EXPECT_EQ("1.1.2", std::next(out.begin())->strOid);
  EXPECT_EQ(0, std::next(out.begin())->lMaxLevel);
  EXPECT_EQ("1.1.3", out.back().strOid);
  EXPECT_EQ(3, out.back().lMaxLevel);

  task()->endBoardAlarmInfoStatistic(7, "1.1");
  // After the session ends the request fails and leaves the three entries as they were.
  EXPECT_EQ(quilmfm::FM_NODE_NOT_EXIST, task()->getBoardAlarmInfoStatistic("1.1", out));
  EXPECT_EQ(3u, out.size());
}

}  // namespace
