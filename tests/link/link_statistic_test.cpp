#include "link/LinkRealStatistic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::CurAlmMgr;
using quilmfm::FM_NODE_NOT_EXIST;
using quilmfm::FM_OK;
using quilmfm::LinkRealStatistic;
using quilmfm::ObjectStatNode;
using rtstat_test::makeAlm;

// The count vector (status-major, four levels) with the given cells set.
std::vector<long> counts(std::initializer_list<std::pair<int, long>> cells) {
  std::vector<long> v(12, 0);
  for (const auto& [index, value] : cells) v[static_cast<size_t>(index)] = value;
  return v;
}
constexpr int cell(int status, int level) { return (status - 1) * 4 + (level - 1); }

class LinkRealStatisticTest : public rtstat_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    stat = LinkRealStatistic::instance();
  }
  void TearDown() override {
    LinkRealStatistic::destroy();
    HostTest::TearDown();
  }

  ObjectStatNode node(const std::string& link) {
    ObjectStatNode out;
    EXPECT_EQ(stat->getNode(link, out), FM_OK) << link;
    return out;
  }
  std::list<ObjectStatNode> collect() {
    std::list<ObjectStatNode> out;
    stat->getNewNodes(out);
    return out;
  }
  void initWith(const std::map<std::string, std::vector<long>>& links) {
    CurAlmMgr::instance("tbl_cur_alm")->setLinkData(links);
    ASSERT_EQ(stat->init(), FM_OK);
  }

  LinkRealStatistic* stat = nullptr;
};

TEST_F(LinkRealStatisticTest, InstanceIsSingleAndDestroyDropsItsNodes) {
  EXPECT_EQ(LinkRealStatistic::instance(), stat);
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  LinkRealStatistic::destroy();
  stat = LinkRealStatistic::instance();
  ObjectStatNode out;
  EXPECT_EQ(stat->getNode("L1", out), FM_NODE_NOT_EXIST);
}

TEST_F(LinkRealStatisticTest, FirstAlarmOfAnUnknownLinkFilesCountsAndQueuesIt) {
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "NE1.B1", "L1"));
  ObjectStatNode n = node("L1");
  EXPECT_EQ(n._counts, counts({{cell(1, 2), 1}}));
  EXPECT_EQ(n._maxLevel, 2);
  EXPECT_EQ(n._nodeType, 1);
  std::list<ObjectStatNode> changed = collect();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.front()._oid, "L1");

  stat->addAlarm(makeAlm(2, 3, 1, "NE2", "", "L1"));
  EXPECT_EQ(node("L1")._counts, counts({{cell(1, 2), 1}, {cell(3, 1), 1}}));
  EXPECT_EQ(node("L1")._maxLevel, 1);
  EXPECT_EQ(collect().size(), 1u);
}

TEST_F(LinkRealStatisticTest, InvalidLevelIsRejectedByTheNodeButTheLinkIsStillFiled) {
  stat->addAlarm(makeAlm(1, 1, 9, "NE1", "", "L1"));
  EXPECT_EQ(node("L1")._counts, counts({}));
  EXPECT_EQ(traces().count("Invalid statistic, status : 1, level : 9"), 1u);
  EXPECT_EQ(collect().size(), 1u);
}

TEST_F(LinkRealStatisticTest, DeletedLinkCountsNothingUntilCollectedThenStartsFresh) {
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  collect();
  stat->deleteMO("L1");

  stat->addAlarm(makeAlm(2, 1, 1, "NE1", "", "L1"));
  EXPECT_TRUE(traces().texts().empty());  // skipped silently, unlike the holder
  stat->delAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  EXPECT_EQ(traces().count("delAlarm, reset _bdelete oid:L1"), 1u);
  EXPECT_EQ(node("L1")._counts, counts({}));

  std::list<ObjectStatNode> changed = collect();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed.front()._bdelete);
  ObjectStatNode gone;
  EXPECT_EQ(stat->getNode("L1", gone), FM_NODE_NOT_EXIST);

  stat->addAlarm(makeAlm(3, 2, 4, "NE1", "", "L1"));
  EXPECT_EQ(node("L1")._counts, counts({{cell(2, 4), 1}}));
}

TEST_F(LinkRealStatisticTest, DeleteMOOfAnythingButAFiledLinkChangesAndTracesNothing) {
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  collect();
  traces().clear();
  stat->deleteMO("NE1");
  stat->deleteMO("NE1.B1");
  EXPECT_TRUE(traces().texts().empty());
  EXPECT_TRUE(collect().empty());
  EXPECT_EQ(node("L1")._counts, counts({{cell(1, 2), 1}}));
}

TEST_F(LinkRealStatisticTest, DelAlarmOfALinkWithoutANodeFilesItWithMinusOne) {
  stat->delAlarm(makeAlm(1, 3, 2, "NE1", "", "L1"));
  EXPECT_EQ(node("L1")._counts, counts({{cell(3, 2), -1}}));
  EXPECT_EQ(collect().size(), 1u);

  stat->delAlarm(makeAlm(2, 1, 1, "NE1", "", ""));
  stat->delAlarm(makeAlm(3, 4, 1, "NE1", "", "L2"));
  ObjectStatNode none;
  EXPECT_EQ(stat->getNode("L2", none), FM_NODE_NOT_EXIST);
  EXPECT_TRUE(collect().empty());
}

TEST_F(LinkRealStatisticTest, InitSetsTheMaxLevelAndFlagsOnlyLinksWithAMaxLevel) {
  initWith({{"L1", counts({{cell(1, 2), 1}, {cell(2, 1), 1}})},
            {"L2", counts({{cell(2, 1), 3}})},
            {"L3", counts({{cell(3, 4), 2}, {cell(1, 4), -2}})}});
  EXPECT_EQ(traces().count("LinkRealStatistic::init, get link stat node number is: 3"), 1u);

  struct Expect {
    const char* link;
    long maxLevel;
    bool changed;
  };
  for (const Expect& e : {Expect{"L1", 2, true}, Expect{"L2", 0, false}, Expect{"L3", 0, false}}) {
    SCOPED_TRACE(e.link);
    ObjectStatNode n = node(e.link);
    EXPECT_EQ(n._maxLevel, e.maxLevel);
    EXPECT_EQ(n._maxLevelChanged, e.changed);
    EXPECT_EQ(n._timestamp, clock().now());
  }
  EXPECT_EQ(node("L1")._counts, counts({{cell(1, 2), 1}, {cell(2, 1), 1}}));
  EXPECT_EQ(collect().size(), 3u);

  stat->addAlarm(makeAlm(1, 1, 1, "NE1", "", "L2"));
  EXPECT_EQ(node("L2")._counts, counts({{cell(1, 1), 1}, {cell(2, 1), 3}}));
}

TEST_F(LinkRealStatisticTest, InitWithoutLinksFilesNothing) {
  initWith({});
  EXPECT_EQ(traces().count("LinkRealStatistic::init, get link stat node number is: 0"), 1u);
  std::list<ObjectStatNode> all;
  long ts = 0;
  stat->getAllNodes(all, ts);
  EXPECT_TRUE(all.empty());
}

// Host vectors of the wrong length: the node keeps what it was given and
// touches only the cells inside it (run under ASan to see no stray access).
TEST_F(LinkRealStatisticTest, HostVectorOfTheWrongLengthIsNeverAccessedOutsideItsSize) {
  struct Case {
    const char* name;
    std::vector<long> given;
    long maxLevel;
  };
  std::vector<long> longer(20, 0);
  longer[cell(2, 3)] = 4;
  longer[12] = 7;  // past the matrix: never read as a count
  const std::vector<Case> cases = {
      {"shorter", {0, 0, 1, 0, 5}, 3},
      {"longer", longer, 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRealStatistic::destroy();
    stat = LinkRealStatistic::instance();
    traces().clear();
    initWith({{"L1", c.given}});
    EXPECT_EQ(traces().count("LinkRealStatistic::init, link L1 has " +
                             std::to_string(c.given.size()) + " counts, expected 12"),
              1u);
    EXPECT_EQ(node("L1")._maxLevel, c.maxLevel);

    traces().clear();
    for (int status = 1; status <= 3; ++status) {
      for (int level = 1; level <= 4; ++level) {
        stat->addAlarm(makeAlm(1, status, level, "NE1", "", "L1"));
      }
    }
    const size_t inside = std::min<size_t>(c.given.size(), 12);
    std::vector<long> expected = c.given;
    for (size_t i = 0; i < inside; ++i) ++expected[i];
    ObjectStatNode n = node("L1");
    EXPECT_EQ(n._counts, expected);
    EXPECT_EQ(traces().texts(quilmfm::TRACE_ERROR).size(), 12 - inside);

    for (int status = 1; status <= 3; ++status) {
      for (int level = 1; level <= 4; ++level) {
        stat->delAlarm(makeAlm(1, status, level, "NE1", "", "L1"));
      }
    }
    EXPECT_EQ(node("L1")._counts, c.given);
    std::list<ObjectStatNode> changed = collect();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed.front()._counts, c.given);
  }
}

TEST_F(LinkRealStatisticTest, QueriesReachTheLinkSet) {
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "A.1"));
  clock().advance(5);
  stat->addAlarm(makeAlm(2, 1, 2, "NE1", "", "B.1"));

  std::list<ObjectStatNode> out;
  long ts = clock().now();
  stat->getAllNodes(out, ts);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front()._oid, "B.1");

  out.clear();
  ts = clock().now();
  stat->getNodeLike("A", out, ts);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front()._oid, "A.1");
}

}  // namespace
