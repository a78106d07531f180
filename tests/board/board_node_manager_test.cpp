/*
 * Checks BoardAlarmNodeManager's list of board nodes: addNode appends a node even for an oid
 * already present, findNode gives the first node in list order that matches the alarm's object or
 * traces an error, and delNode removes only the first node with exactly that oid. A separate
 * new-node set holds each marked node once, empties on every read and must lose any node that is
 * deleted. Copies and assignments must build their own nodes and marks. The fixture's traces()
 * gathers trace lines, which are compared with the exact texts below.
 */
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "board/BoardAlarmNodeManager.h"
#include "board/BoardAlarmRealStatNode.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::BoardAlarmNodeManager;
using quilmfm::ObjectStatNode;
using rtstat_test::makeAlm;

// The object text is appended to these prefixes, e.g. kFindTrace + "NE1.B10".
const char kFindTrace[] = "BoardAlarmNodeManager::findNode, Can't find the node! ";
const char kDelTrace[] = "BoardAlarmNodeManager::delNode, Can't find the node require be deleted! ";

std::vector<std::string> oidsOf(const std::list<ObjectStatNode>& nodes) {
  std::vector<std::string> oids;
  for (const ObjectStatNode& n : nodes) {
    oids.push_back(n._oid);
  }
  return oids;
}

// Reads into a fresh list because getAllNodes appends to what the list already holds, as the
// "kept" entry shows below.
std::vector<std::string> allOids(const BoardAlarmNodeManager& m) {
  std::list<ObjectStatNode> nodes;
  m.getAllNodes(nodes);
  return oidsOf(nodes);
}

class BoardNodeManagerTest : public rtstat_test::HostTest {};

TEST_F(BoardNodeManagerTest, AddNodeAppendsBoardNodesInOrderEvenForTheSameOid) {
  BoardAlarmNodeManager m;
  ObjectStatNode* first = m.addNode("NE1.B1");
  ObjectStatNode* second = m.addNode("NE1.B1");
  m.addNode("NE1.B2");
  ASSERT_NE(first, second);
  EXPECT_EQ(first->_nodeType, 1);
  EXPECT_EQ(first->_parent, nullptr);
  // Twelve cells, one per (status, level) pair; the statistic tests index them as (status - 1) * 4
  // + (level - 1), so status 3, level 4 is cell 11.
  EXPECT_EQ(first->_counts.size(), 12u);

  std::list<ObjectStatNode> out;
  out.emplace_back("kept", 1);
  m.getAllNodes(out);
  EXPECT_EQ(oidsOf(out), (std::vector<std::string>{"kept", "NE1.B1", "NE1.B1", "NE1.B2"}));
}

TEST_F(BoardNodeManagerTest, FindNodeReturnsFirstMatchInListOrder) {
  BoardAlarmNodeManager m;
  ObjectStatNode* board = m.addNode("NE1.B1");
  m.addNode("NE1.B1.P1");
  m.addNode("NE1.B1");

  // The port's own node equals the object exactly but comes second.
  EXPECT_EQ(m.findNode(makeAlm(1, 1, 1, "NE1", "NE1.B1.P1")), board);
  EXPECT_EQ(m.findNode(makeAlm(1, 1, 1, "NE1", "NE1.B1")), board);
  EXPECT_TRUE(traces().texts(quilmfm::TRACE_ERROR).empty());
}

TEST_F(BoardNodeManagerTest, FindNodeWithoutMatchTracesTheObject) {
  BoardAlarmNodeManager empty;
  EXPECT_EQ(empty.findNode(makeAlm(1, 1, 1, "NE1", "NE1.B1")), nullptr);

  BoardAlarmNodeManager m;
  m.addNode("NE1.B1");
  // The test expects no match for a longer sibling such as "NE1.B10" and none for an object above
  // the board such as "NE1"; a plain text-prefix test would wrongly accept "NE1.B10".
  EXPECT_EQ(m.findNode(makeAlm(1, 1, 1, "NE1", "NE1.B10")), nullptr);
  EXPECT_EQ(m.findNode(makeAlm(1, 1, 1, "NE1", "NE1")), nullptr);

  // One line per failed lookup in call order, including the one from the empty manager.
  EXPECT_EQ(traces().texts(quilmfm::TRACE_ERROR),
            (std::vector<std::string>{std::string(kFindTrace) + "NE1.B1",
                                      std::string(kFindTrace) + "NE1.B10",
                                      std::string(kFindTrace) + "NE1"}));
}

TEST_F(BoardNodeManagerTest, DelNodeRemovesOnlyTheFirstExactMatch) {
  BoardAlarmNodeManager m;
  m.addNode("NE1.B1");
  m.addNode("NE1.B2");
  m.addNode("NE1.B1");

  m.delNode("NE1.B1");
  EXPECT_EQ(allOids(m), (std::vector<std::string>{"NE1.B2", "NE1.B1"}));
  m.delNode("NE1.B1");  // the last node of the list
  EXPECT_EQ(allOids(m), (std::vector<std::string>{"NE1.B2"}));
  EXPECT_TRUE(traces().texts(quilmfm::TRACE_ERROR).empty());

  m.delNode("NE1");  // a prefix of an oid is not that oid
  EXPECT_EQ(allOids(m), (std::vector<std::string>{"NE1.B2"}));
  EXPECT_EQ(traces().texts(quilmfm::TRACE_ERROR),
            (std::vector<std::string>{std::string(kDelTrace) + "NE1"}));
}

TEST_F(BoardNodeManagerTest, DelNodeDropsTheRemovedNodeFromTheNewNodeSet) {
  BoardAlarmNodeManager m;
  ObjectStatNode* b1 = m.addNode("NE1.B1");
  ObjectStatNode* b2 = m.addNode("NE1.B2");
  // Marks both nodes as new; only marked nodes come back from getNewNodes.
  m.setNewNode(b1);
  m.setNewNode(b2);

  m.delNode("NE1.B1");
  // A node added now may reuse the freed address; it was never marked.
  m.addNode("NE1.B3");

  std::list<ObjectStatNode> out;
  m.getNewNodes(out);
  // Had delNode left B1's pointer in the set, a reused address could make B3 appear here.
  EXPECT_EQ(oidsOf(out), (std::vector<std::string>{"NE1.B2"}));
}

TEST_F(BoardNodeManagerTest, NewNodeSetKeepsEachNodeOnceAndEmptiesOnRead) {
  BoardAlarmNodeManager m;
  ObjectStatNode* b1 = m.addNode("NE1.B1");
  m.setNewNode(b1);
  // Marking the same node twice still yields one entry.
  m.setNewNode(b1);

  std::list<ObjectStatNode> out;
  // Unlike getAllNodes, getNewNodes replaces the output, so "stale" must vanish.
  out.emplace_back("stale", 1);
  m.getNewNodes(out);
  EXPECT_EQ(oidsOf(out), (std::vector<std::string>{"NE1.B1"}));

  m.getNewNodes(out);  // nothing recorded: the output is emptied all the same
  EXPECT_TRUE(out.empty());

  m.setNewNode(b1);
  m.clearNewNodesSet();
  m.getNewNodes(out);
  EXPECT_TRUE(out.empty());

  m.setNewNode(b1);
  // clear drops both the node list and the new-node set.
  m.clear();
  m.getNewNodes(out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(allOids(m).empty());
}

// A copy must mark its own nodes, never the source's: the source may change
// or go away while the copy lives.
TEST_F(BoardNodeManagerTest, CopyMarksItsOwnNodes) {
  for (bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "assignment" : "copy construction");
    auto source = std::make_unique<BoardAlarmNodeManager>();
    source->addNode("NE1.B1");
    ObjectStatNode* b2 = source->addNode("NE1.B2");
    source->setNewNode(b2);

    std::unique_ptr<BoardAlarmNodeManager> copy;
    if (assign) {
      copy = std::make_unique<BoardAlarmNodeManager>();
      // The target's own marked node must not survive the assignment.
      copy->setNewNode(copy->addNode("NE9.old"));
      *copy = *source;
    } else {
      copy = std::make_unique<BoardAlarmNodeManager>(*source);
    }
    // Changes to the source after copying must not show in the copy, whose count stays 0.
    b2->increaseCount(1, 2, 5);
    // Destroying the source leaves the copy's set pointing only at the copy's own nodes.
    source.reset();

    std::list<ObjectStatNode> out;
    copy->getNewNodes(out);
    ASSERT_EQ(oidsOf(out), (std::vector<std::string>{"NE1.B2"}));
    EXPECT_EQ(out.front().count(1, 2), 0);
    EXPECT_EQ(allOids(*copy), (std::vector<std::string>{"NE1.B1", "NE1.B2"}));
  }
}

// A fresh holder starts with serial 0, no sessions and no board nodes.
TEST_F(BoardNodeManagerTest, NewHolderIsEmpty) {
  quilmfm::BoardAlarmRealStatNode holder("NE1");
  EXPECT_EQ(holder.strNEFDN, "NE1");
  EXPECT_EQ(holder.lSerial, 0);
  EXPECT_TRUE(holder.sessionIdList.empty());
  std::list<ObjectStatNode> nodes;
  holder.statistic.getAllNodes(nodes);
  EXPECT_TRUE(nodes.empty());
}

}  // namespace
