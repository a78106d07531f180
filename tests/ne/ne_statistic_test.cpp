/*
 * Checks how the NE statistic keeps alarm counts on a tree of object ids and how it reports and
 * drops deleted objects. Each alarm is counted on its object's node and again on every ancestor,
 * where ancestors are found by cutting the dotted id. deleteMO takes a node's counts out of its
 * ancestors and marks the node and its subtree. getNewNodes then reports each changed node and
 * erases the marked ones. The fixture works on the singleton, and clearNewNodesSet starts a test
 * from an empty change set.
 */
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>

#include "host/FMResult.h"
#include "ne/NERealStatistic.h"
#include "support/HostFixture.h"

using quilmfm::FM_NODE_NOT_EXIST;
using quilmfm::FM_OK;
using quilmfm::NERealStatistic;
using quilmfm::ObjectStatNode;
using quilmfm::StatusAlm_t;
using rtstat_test::makeAlm;

namespace {

class NEStatisticTest : public rtstat_test::SingletonTest<NERealStatistic> {
 protected:
  static NERealStatistic* stat() { return NERealStatistic::instance(); }

  // Copies a node out of the statistic and records a test failure when it is missing. A missing
  // node comes back default-built.
  static ObjectStatNode node(const std::string& oid) {
    ObjectStatNode copy;
    EXPECT_EQ(stat()->getNode(oid, copy), FM_OK) << oid;
    return copy;
  }

  // Oids of the nodes getNewNodes reports. As the deletion tests show, this call also erases the
  // nodes marked as deleted.
  static std::set<std::string> collected() {
    std::list<ObjectStatNode> out;
    stat()->getNewNodes(out);
    std::set<std::string> keys;
    for (const ObjectStatNode& n : out) keys.insert(n._oid);
    return keys;
  }
};

// Alarm 3 has status 4, so its node 1.2.6 is made with all cells zero. Alarm 4 has only an NE, so
// it counts on 1.2 alone.
TEST_F(NEStatisticTest, InitCountsEveryAlarmOnItsChain) {
  const std::map<long, StatusAlm_t> alarms = {
      {1, makeAlm(1, 1, 3, "1.2", "1.2.3.4")},
      {2, makeAlm(2, 3, 2, "1.2", "1.2.5")},
      {3, makeAlm(3, 4, 1, "1.2", "1.2.6")},  // made, not counted
      {4, makeAlm(4, 2, 1, "1.2")},
  };
  EXPECT_EQ(stat()->init(alarms), FM_OK);

  const ObjectStatNode ne = node("1.2");
  EXPECT_EQ(ne.count(1, 3), 1);
  EXPECT_EQ(ne.count(3, 2), 1);
  EXPECT_EQ(ne.count(2, 1), 1);
  EXPECT_EQ(ne._maxLevel, 2);
  EXPECT_EQ(node("1.2.3").count(1, 3), 1);
  EXPECT_EQ(node("1.2.3.4").count(1, 3), 1);
  EXPECT_EQ(node("1.2.5").count(3, 2), 1);
  const ObjectStatNode uncounted = node("1.2.6");
  for (long c : uncounted._counts) EXPECT_EQ(c, 0);
  EXPECT_EQ(collected(), (std::set<std::string>{"1.2", "1.2.3", "1.2.3.4", "1.2.5", "1.2.6"}));
}

// 1 holds the NE 1.2; 1.2.3 carries two (1, 3) alarms, one of them on
// 1.2.3.4; 1.2.7 has no alarm left.
class DeleteMOTest : public NEStatisticTest {
 protected:
  // The NE "1" sits above 1.2, so 1.2's three (1, 3) alarms also count on it.
  void SetUp() override {
    NEStatisticTest::SetUp();
    stat()->addAlarm(makeAlm(1, 2, 1, "1"));
    stat()->addAlarm(makeAlm(2, 1, 3, "1.2", "1.2.3.4"));
    stat()->addAlarm(makeAlm(3, 1, 3, "1.2", "1.2.3"));
    stat()->addAlarm(makeAlm(4, 1, 3, "1.2", "1.2.5"));
    stat()->addAlarm(makeAlm(5, 2, 2, "1.2", "1.2.7"));
    stat()->delAlarm(makeAlm(5, 2, 2, "1.2", "1.2.7"));  // 1.2.7 stays, all zero
    // Only the changes made by the test's own deleteMO should be reported.
    stat()->clearNewNodesSet();
    ASSERT_EQ(node("1.2").count(1, 3), 3);
    ASSERT_EQ(node("1").count(1, 3), 3);
  }
};

TEST_F(DeleteMOTest, TakesTheObjectsCellsOutOfEveryAncestor) {
  stat()->deleteMO("1.2.3");
  EXPECT_EQ(node("1.2").count(1, 3), 1);
  EXPECT_EQ(node("1").count(1, 3), 1);
  EXPECT_EQ(node("1").count(2, 1), 1);
  for (const char* oid : {"1.2.3", "1.2.3.4"}) {
    ObjectStatNode copy;
    ASSERT_EQ(stat()->getNode(oid, copy), FM_OK);
    for (long c : copy._counts) EXPECT_EQ(c, 0) << oid;
  }
  std::list<ObjectStatNode> out;
  stat()->getNewNodes(out);
  std::set<std::string> marked, unmarked;
  for (const ObjectStatNode& n : out) (n._bdelete ? marked : unmarked).insert(n._oid);
  EXPECT_EQ(marked, (std::set<std::string>{"1.2.3", "1.2.3.4"}));
  // The ancestors are reported as changed without being marked, so a collection keeps them.
  EXPECT_EQ(unmarked, (std::set<std::string>{"1", "1.2"}));
  ObjectStatNode gone;
  // The collection in getNewNodes erased the marked 1.2.3.4.
  EXPECT_EQ(stat()->getNode("1.2.3.4", gone), FM_NODE_NOT_EXIST);
  EXPECT_EQ(node("1.2.5").count(1, 3), 1);
}

TEST_F(DeleteMOTest, NodeWithoutParentOnlyMarksItsSubtree) {
  // With no ancestor to subtract from, every node in the subtree is marked, including the all-zero
  // 1.2.7.
  stat()->deleteMO("1");
  std::list<ObjectStatNode> out;
  stat()->getNewNodes(out);
  std::set<std::string> reported;
  for (const ObjectStatNode& n : out) {
    EXPECT_TRUE(n._bdelete) << n._oid;
    reported.insert(n._oid);
  }
  EXPECT_EQ(reported, (std::set<std::string>{"1", "1.2", "1.2.3", "1.2.3.4", "1.2.5", "1.2.7"}));
}

TEST_F(DeleteMOTest, NodeWithoutCountsLeavesItsAncestorsAlone) {
  // 1.2.7 has all cells zero, so it is marked and reported, and nothing above it changes.
  stat()->deleteMO("1.2.7");
  EXPECT_EQ(collected(), (std::set<std::string>{"1.2.7"}));
  EXPECT_EQ(node("1.2").count(1, 3), 3);
  EXPECT_EQ(node("1").count(1, 3), 3);
}

TEST_F(DeleteMOTest, UnknownObjectChangesNothing) {
  // An unknown oid leaves no trace and no reported node.
  traces().clear();
  stat()->deleteMO("1.9");
  EXPECT_TRUE(traces().texts().empty());
  EXPECT_TRUE(collected().empty());
}

// An alarm on an object made below a deleted node before the collection is
// not counted, as on the deleted node itself: counted into the marked nodes,
// it would leave its count on the nodes above them once the collection
// erased them, and its clear would drive the nodes made again below zero.
// Once the subtree is dropped, the alarm counts on a fresh chain.
TEST_F(NEStatisticTest, AlarmBelowADeletedNodeCountsOnlyOnceTheSubtreeIsDropped) {
  const StatusAlm_t first = makeAlm(1, 1, 2, "1.2", "1.2.3");
  const StatusAlm_t below = makeAlm(2, 1, 2, "1.2", "1.2.3.9");
  stat()->addAlarm(first);
  // 1.2.3 is now marked, and its (1, 2) count has been taken out of 1.2.
  stat()->deleteMO("1.2.3");
  EXPECT_FALSE(stat()->countAlarm(below));  // made below the marked 1.2.3
  EXPECT_EQ(traces().count("addAlarm, reset _bdelete oid:1.2.3.9"), 1u);
  EXPECT_EQ(node("1.2").count(1, 2), 0);
  // This collection erases the marked 1.2.3 together with its new child.
  EXPECT_EQ(collected(), (std::set<std::string>{"1.2", "1.2.3", "1.2.3.9"}));

  EXPECT_TRUE(stat()->countAlarm(below));
  EXPECT_EQ(node("1.2.3.9").count(1, 2), 1);
  const ObjectStatNode fresh = node("1.2.3");
  EXPECT_FALSE(fresh._bdelete);
  EXPECT_EQ(fresh.count(1, 2), 1);
  EXPECT_EQ(node("1.2").count(1, 2), 1);
  EXPECT_EQ(collected(), (std::set<std::string>{"1.2", "1.2.3", "1.2.3.9"}));
}

TEST_F(NEStatisticTest, ClearStatDataAndDestroyEmptyTheStatistic) {
  stat()->addAlarm(makeAlm(1, 1, 2, "1.2", "1.2.3"));
  stat()->clearStatData();
  std::list<ObjectStatNode> out;
  long timestamp = 0;
  stat()->getAllNodes(out, timestamp);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(collected().empty());

  stat()->addAlarm(makeAlm(1, 1, 2, "1.2", "1.2.3"));
  // A second destroy on an already destroyed singleton must do no harm. instance() afterwards
  // gives a statistic with no nodes.
  NERealStatistic::destroy();
  NERealStatistic::destroy();
  timestamp = 0;
  stat()->getAllNodes(out, timestamp);
  EXPECT_TRUE(out.empty());
}

}  // namespace
