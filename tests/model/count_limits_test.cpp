// Counts that the host hands over whole (initial board counts) may
// lie anywhere in the range of long: counting on top of them, and summing
// them for the maximum level, must not overflow.
#include <gtest/gtest.h>

#include <climits>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "host/CurAlmMgr.h"
#include "model/ObjectStatNode.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::ObjectStatNode;

class CountLimitsTest : public rtstat_test::HostTest {};

// Cell of status s, level l with four levels.
size_t cell(int s, int l) { return static_cast<size_t>((s - 1) * 4 + (l - 1)); }

TEST_F(CountLimitsTest, HostCountsAtTheLimitsOfLongStayThereInsteadOfOverflowing) {
  ObjectStatNode node("L", 1);
  node._counts[cell(1, 1)] = LONG_MAX;
  node._counts[cell(2, 1)] = LONG_MIN;
  node.increaseCount(1, 1, 1);
  node.decreaseCount(2, 1, 1);
  EXPECT_EQ(LONG_MAX, node._counts[cell(1, 1)]);
  EXPECT_EQ(LONG_MIN, node._counts[cell(2, 1)]);
  node.dataTransition(1, 2, 1, 1);  // one alarm from (2, 1) to (1, 1)
  EXPECT_EQ(LONG_MIN, node._counts[cell(2, 1)]);
  EXPECT_EQ(LONG_MAX, node._counts[cell(1, 1)]);
}

TEST_F(CountLimitsTest, MaximumLevelOfCountsWhoseSumExceedsLong) {
  struct Case {
    long status1, status3;
    long maxLevel;
  } cases[] = {
      {LONG_MAX, LONG_MAX, 2},
      {LONG_MIN, LONG_MIN, 2},
      {LONG_MAX, -LONG_MAX, 0},  // the sum is zero: no alarm decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status1) + " " + std::to_string(c.status3));
    ObjectStatNode node("n", 1);
    node._counts[cell(1, 2)] = c.status1;
    node._counts[cell(3, 2)] = c.status3;
    node.judgeMaxLevelChange();
    EXPECT_EQ(c.maxLevel, node._maxLevel);
  }
}

TEST_F(CountLimitsTest, AlarmOnABoardWhoseInitialCountIsLongMax) {
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")
      ->setBoardDataHook([](std::list<quilmfm::boardStatInfo_t>& boards) {
        for (quilmfm::boardStatInfo_t& b : boards) b.vecAlmCount[cell(1, 1)] = LONG_MAX;
      });
  quilmfm::BoardAlarmStatistic* boards = quilmfm::BoardAlarmStatistic::instance();
  boards->startBoardAlarmInfoStatistic(1, "ne", {"ne.b"});
  boards->newAlarmReport(rtstat_test::makeAlm(1, 1, 1, "ne", "ne.b"), 0);
  std::list<ObjectStatNode> nodes;
  ASSERT_EQ(quilmfm::FM_OK, boards->getBoardAlarmInfoStatistic("ne", nodes));
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(LONG_MAX, nodes.front()._counts[cell(1, 1)]);
  EXPECT_EQ(1, nodes.front()._maxLevel);
  quilmfm::BoardAlarmStatistic::destroy();
}

}  // namespace
