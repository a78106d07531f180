/*
 * Checks how ObjectStatNode counts alarms: a vector of cells indexed by status and level,
 * status-major, with a maximum level derived from statuses 1 and 3, single-alarm moves between
 * cells, a parent chain, and countChain walking that chain. Each test runs under HostTest, whose
 * clock() and traces() let it pin timestamps and count the trace lines written when a status,
 * level or cell is refused. A refused or out-of-vector cell must leave the counts, the changed
 * flag and the timestamp as they were.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/HostServices.h"
#include "model/ObjectStatNode.h"
#include "support/HostFixture.h"

using quilmfm::ObjectStatNode;

namespace {

class ObjectStatNodeTest : public rtstat_test::HostTest {};

// With three statuses and four levels the vector holds 12 zero cells; the node starts flagged as
// changed with no maximum, and takes its timestamp from the fixture clock, here 1234.
TEST_F(ObjectStatNodeTest, NewNodeIsZeroedAndReportedOnce) {
  clock().set(1234);
  ObjectStatNode node("1.2", 2);
  EXPECT_EQ(node._counts, std::vector<long>(12, 0));
  EXPECT_EQ(node._maxLevel, 0);
  EXPECT_TRUE(node._maxLevelChanged);
  EXPECT_EQ(node._timestamp, 1234);
  EXPECT_EQ(node._parent, nullptr);
  EXPECT_EQ(node._nodeType, 2);
  EXPECT_FALSE(node._bdelete);
}

TEST_F(ObjectStatNodeTest, CountsLandInTheirStatusMajorCell) {
  ObjectStatNode node("n", 1);
  // The cell index is (status - 1) * 4 + (level - 1): (1,1) is 0, (2,3) is 6 and (3,4) is 11,
  // where adding 5 and taking 1 leaves 4.
  node.increaseCount(1, 1, 2);
  node.increaseCount(2, 3, 1);
  node.increaseCount(3, 4, 5);
  node.decreaseCount(3, 4, 1);
  std::vector<long> expected(12, 0);
  expected[0] = 2;             // status 1, level 1
  expected[1 * 4 + 2] = 1;     // status 2, level 3
  expected[2 * 4 + 3] = 4;     // status 3, level 4
  EXPECT_EQ(node._counts, expected);
}

// Statuses outside 1 to 3 and levels outside 1 to 4 are refused: nothing is counted, and the flag
// and stamp stay although the clock moved by 10.
TEST_F(ObjectStatNodeTest, InvalidPairsAreRejectedWithTheirTrace) {
  struct Case {
    int status;
    int level;
  } cases[] = {{0, 1}, {4, 1}, {-1, 2}, {1, 0}, {1, 5}, {3, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " level " << c.level);
    traces().clear();
    ObjectStatNode node("n", 1);
    // Cleared first, so a set flag afterwards could only come from the refused calls.
    node._maxLevelChanged = false;
    const int32_t stamp = node._timestamp;
    clock().advance(10);
    node.increaseCount(c.status, c.level, 1);
    node.decreaseCount(c.status, c.level, 1);
    EXPECT_EQ(node._counts, std::vector<long>(12, 0));
    EXPECT_FALSE(node._maxLevelChanged);
    EXPECT_EQ(node._timestamp, stamp);
    const std::string text = "Invalid statistic, status : " + std::to_string(c.status) +
                             ", level : " + std::to_string(c.level);
    // The increase and the decrease each write the same line, hence a count of 2.
    EXPECT_EQ(traces().count(text), 2u);
  }
}

// The maximum is the lowest level whose status 1 and status 3 counts sum to non-zero, and 0 when
// no level does: with (1,3) and (3,2) it is 2, and after removing (3,2) it is 3.
TEST_F(ObjectStatNodeTest, MaxLevelIsTheLowestLevelOfStatusOneOrThree) {
  ObjectStatNode node("n", 1);
  node._maxLevelChanged = false;
  node.increaseCount(2, 1, 3);  // status 2 never counts
  EXPECT_EQ(node._maxLevel, 0);
  EXPECT_FALSE(node._maxLevelChanged);

  node.increaseCount(1, 3, 1);
  node.increaseCount(3, 2, 1);
  EXPECT_EQ(node._maxLevel, 2);
  EXPECT_TRUE(node._maxLevelChanged);

  node._maxLevelChanged = false;
  node.decreaseCount(3, 2, 1);
  EXPECT_EQ(node._maxLevel, 3);
  EXPECT_TRUE(node._maxLevelChanged);

  node._maxLevelChanged = false;
  node.decreaseCount(1, 3, 1);
  EXPECT_EQ(node._maxLevel, 0);
  EXPECT_TRUE(node._maxLevelChanged);

  // -1 of status 1 and +1 of status 3 at one level sum to zero: no maximum.
  node.decreaseCount(1, 1, 1);
  node.increaseCount(3, 1, 1);
  EXPECT_EQ(node._maxLevel, 0);
}

// Each case starts with one alarm at (1,1); dataTransition takes level before status. An invalid
// new pair still removes the old alarm, leaving the maximum 0, while an invalid old pair (level 7)
// leaves both cells as they were.
TEST_F(ObjectStatNodeTest, DataTransitionMovesOneAlarm) {
  struct Case {
    const char* name;
    int oldLevel, oldStatus, newLevel, newStatus;
    long oldCell, newCell;  // expected counts at (1,1) and (3,2) after the move
    int maxLevel;
  } cases[] = {
      {"valid move", 1, 1, 2, 3, 0, 1, 2},
      {"invalid new pair only removes", 1, 1, 9, 3, 0, 0, 0},
      {"invalid old pair changes nothing", 7, 1, 2, 3, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStatNode node("n", 1);
    node.increaseCount(1, 1, 1);
    node.dataTransition(c.oldLevel, c.oldStatus, c.newLevel, c.newStatus);
    EXPECT_EQ(node.count(1, 1), c.oldCell);
    EXPECT_EQ(node.count(3, 2), c.newCell);
    EXPECT_EQ(node._maxLevel, c.maxLevel);
  }
  EXPECT_TRUE(traces().contains("Invalid statistic, old status : 1, old level : 7"));
}

// isParentNode counts a node as its own parent and follows _parent links upward; a node off the
// chain, or null, is refused with a trace.
TEST_F(ObjectStatNodeTest, IsParentNodeWalksTheChain) {
  ObjectStatNode ne("1", 1);
  ObjectStatNode mid("1.2", 2);
  ObjectStatNode leaf("1.2.3", 2);
  ObjectStatNode other("9", 1);
  mid._parent = &ne;
  leaf._parent = &mid;
  EXPECT_TRUE(leaf.isParentNode(&leaf));
  EXPECT_TRUE(leaf.isParentNode(&mid));
  EXPECT_TRUE(leaf.isParentNode(&ne));
  EXPECT_FALSE(leaf.isParentNode(&other));
  EXPECT_TRUE(traces().contains("isParentNode, 9 not 1.2.3's parent in stat tree!"));
  EXPECT_FALSE(leaf.isParentNode(nullptr));
  EXPECT_TRUE(traces().contains("isParentNode, node empty!"));

  ObjectStatNode copy(leaf);
  // A copy keeps the same _parent pointer, so it points at the original's parent.
  EXPECT_EQ(copy._parent, &mid);
}

// A node whose vector does not match statuses x levels, or that was built
// before the level count changed, must never be read or written outside its
// counts (run under AddressSanitizer in CI).
TEST_F(ObjectStatNodeTest, CellsOutsideTheVectorAreRejected) {
  ObjectStatNode shortNode("short", 1);
  // Five cells cover only (1,1) to (2,1): (3,4) at index 11 and (2,2) at index 5 fall outside and
  // are ignored, as is a move whose old cell (3,4) lies outside.
  shortNode._counts.assign(5, 0);  // a host vector of the wrong length
  shortNode.increaseCount(3, 4, 1);
  shortNode.decreaseCount(2, 2, 1);
  shortNode.dataTransition(4, 3, 1, 1);  // old cell outside: nothing moves
  EXPECT_EQ(shortNode._counts, std::vector<long>(5, 0));
  EXPECT_EQ(shortNode.count(3, 4), 0);
  shortNode.increaseCount(1, 1, 1);  // inside: still counted
  EXPECT_EQ(shortNode._counts[0], 1);

  ObjectStatNode emptyNode("empty", 1);
  emptyNode._counts.clear();
  emptyNode.increaseCount(1, 1, 1);
  emptyNode.judgeMaxLevelChange();
  EXPECT_TRUE(emptyNode._counts.empty());

  ObjectStatNode before("before", 1);  // 3 x 4 cells
  // With eight levels the index becomes (status - 1) * 8 + (level - 1), while the node keeps the
  // 12 cells it was built with; the host string map is given the same count.
  ObjectStatNode::setLevelCount(8);
  quilmfm::CRecStringMap::Instance()->setAlmLevelCount(8);
  before.increaseCount(3, 8, 1);  // index 23 lies outside the 12 cells
  before.increaseCount(1, 8, 1);  // index 7 lies inside
  EXPECT_EQ(before._counts.size(), 12u);
  EXPECT_EQ(before._counts[7], 1);
  EXPECT_TRUE(traces().contains("Invalid statistic, status : 3, level : 8"));
}

}  // namespace

namespace {

// countChain must leave a chain exactly as increaseCount/decreaseCount on
// each node in turn would, traces included, also when one node's vector is
// too short for the cell.
TEST_F(ObjectStatNodeTest, CountChainActsAsTheCountOfEachNodeInTurn) {
  struct Case {
    int status;
    int level;
    int delta;
  };
  // The cases mix both directions: (1,1) fits every node, statuses 2 and 3 miss the short middle
  // node, and invalid pairs (status 4, status 0, level 9) are refused everywhere.
  const Case cases[] = {{1, 1, 1}, {3, 4, -1}, {2, 3, 1}, {4, 1, 1}, {0, 2, -1}, {1, 9, 1}, {3, 2, 1}};
  for (const Case& c : cases) {
    const auto chain = [](std::vector<ObjectStatNode>& nodes) {
      // The chain runs leaf, middle, top; the parent pointers are set after the vector is
      // assigned, so they point at its elements.
      nodes = {ObjectStatNode("1.2.3", 2), ObjectStatNode("1.2", 2), ObjectStatNode("1", 1)};
      nodes[1]._counts.resize(5);  // no cell of status 2 or 3 here
      nodes[0]._parent = &nodes[1];
      nodes[1]._parent = &nodes[2];
      for (ObjectStatNode& n : nodes) {
        n._maxLevelChanged = false;
      }
    };
    std::vector<ObjectStatNode> expected;
    std::vector<ObjectStatNode> actual;
    // Built at 100, counted at 500 for the reference and 600 for countChain, so each stamp shows
    // whether that node counted.
    clock().set(100);
    chain(expected);
    chain(actual);
    clock().set(500);
    traces().clear();
    // The reference applies a single +1 or -1 per node, which matches countChain only because
    // every delta in the cases is 1 or -1.
    for (ObjectStatNode& n : expected) {
      if (c.delta > 0) {
        n.increaseCount(c.status, c.level, 1);
      } else {
        n.decreaseCount(c.status, c.level, 1);
      }
    }
    const auto expectedTraces = traces().lines().size();
    clock().set(600);
    traces().clear();
    std::vector<const ObjectStatNode*> visited;
    // countChain follows _parent from the leaf and calls the callback on each node, leaf first;
    // all three visits are expected even where the cell was refused.
    ObjectStatNode::countChain(&actual[0], c.status, c.level, c.delta,
                               [&visited](ObjectStatNode* p) { visited.push_back(p); });
    EXPECT_EQ(traces().lines().size(), expectedTraces) << c.status << "/" << c.level;
    ASSERT_EQ(visited.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(visited[i], &actual[i]);
      EXPECT_EQ(actual[i]._counts, expected[i]._counts) << c.status << "/" << c.level << " " << i;
      EXPECT_EQ(actual[i]._maxLevel, expected[i]._maxLevel);
      EXPECT_EQ(actual[i]._maxLevelChanged, expected[i]._maxLevelChanged);
      // A node that counted carries the new stamp, one that did not keeps its own.
      EXPECT_EQ(actual[i]._timestamp == 600, expected[i]._timestamp == 500) << i;
    }
  }
}

}  // namespace
