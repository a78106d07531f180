// Counts that the host hands over whole (initial link and board counts) may
// lie anywhere in the range of long: counting on top of them, and summing
// them for the maximum level, must not overflow.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "link/LinkRealStatistic.h"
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

TEST_F(CountLimitsTest, AlarmOnALinkWhoseInitialCountIsLongMax) {
  std::vector<long> counts(12, 0);
  counts[cell(1, 1)] = LONG_MAX;
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")->setLinkData({{"L", counts}});
  quilmfm::LinkRealStatistic* links = quilmfm::LinkRealStatistic::instance();
  ASSERT_EQ(quilmfm::FM_OK, links->init());
  links->addAlarm(rtstat_test::makeAlm(1, 1, 1, "ne", "", "L"));
  ObjectStatNode node;
  ASSERT_EQ(quilmfm::FM_OK, links->getNode("L", node));
  EXPECT_EQ(LONG_MAX, node._counts[cell(1, 1)]);
  EXPECT_EQ(1, node._maxLevel);
  quilmfm::LinkRealStatistic::destroy();
}

}  // namespace
