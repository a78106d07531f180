/*
 * Tests LinkAlarmNodeManager, which keeps one ObjectStatNode per link oid and a queue of changed
 * nodes that getNewNodes drains. findNode files and queues a node on a link's first alarm. delNode
 * zeroes a node's counts and marks it deleted, and the node leaves the store once it is reported
 * or the queue is cleared. Queries filter nodes by timestamp and hand back the call time.
 * getMOMaxLevel reports each node's max level once per change until the report is re-armed.
 */
#include "link/LinkAlarmNodeManager.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <type_traits>
#include <vector>

#include "host/FMResult.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::FM_NODE_NOT_EXIST;
using quilmfm::FM_OK;
using quilmfm::LinkAlarmNodeManager;
using quilmfm::MOMaxLevel_t;
using quilmfm::ObjectStatNode;
using rtstat_test::makeAlm;

static_assert(!std::is_copy_constructible_v<LinkAlarmNodeManager> &&
                  !std::is_copy_assignable_v<LinkAlarmNodeManager>,
              "a copied manager's change set would point at the source's nodes");

class LinkAlarmNodeManagerTest : public rtstat_test::HostTest {
 protected:
  // Drains the change queue, so a second call with no changes in between returns empty.
  std::list<ObjectStatNode> collect() {
    std::list<ObjectStatNode> out;
    m.getNewNodes(out);
    return out;
  }
  // getAllNodes with ts 0 returns every filed node.
  std::vector<std::string> filedOids() {
    std::list<ObjectStatNode> all;
    long ts = 0;
    m.getAllNodes(all, ts);
    std::vector<std::string> oids;
    for (const ObjectStatNode& n : all) oids.push_back(n._oid);
    return oids;
  }
  ObjectStatNode* findLink(const std::string& link) {
    // An alarm with an empty link yields no node.
    return m.findNode(makeAlm(1, 1, 1, "NE1", "", link));
  }

  LinkAlarmNodeManager m;
};

TEST_F(LinkAlarmNodeManagerTest, FindNodeFilesAndQueuesALinkOnItsFirstAlarmOnly) {
  EXPECT_EQ(findLink(""), nullptr);
  EXPECT_TRUE(filedOids().empty());

  ObjectStatNode* node = findLink("L1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->_oid, "L1");
  EXPECT_EQ(node->_counts, std::vector<long>(12, 0));
  EXPECT_EQ(node->_maxLevel, 0);
  // A new node starts with twelve zero counts and max level 0, and is marked as having a changed
  // max level.
  EXPECT_TRUE(node->_maxLevelChanged);
  EXPECT_EQ(node->_nodeType, 1);
  EXPECT_EQ(node->_parent, nullptr);
  EXPECT_FALSE(node->_bdelete);
  ASSERT_EQ(collect().size(), 1u);

  // A second alarm on the same link returns the same node and queues nothing.
  EXPECT_EQ(findLink("L1"), node);
  EXPECT_TRUE(collect().empty());
}

TEST_F(LinkAlarmNodeManagerTest, AddNodeNeverReplacesAFiledNode) {
  // addNode by oid returns null for an empty oid and, below, for an oid already filed.
  EXPECT_EQ(m.addNode(std::string()), nullptr);
  ObjectStatNode* node = m.addNode("L1");
  ASSERT_NE(node, nullptr);
  node->increaseCount(1, 2, 1);
  EXPECT_EQ(collect().size(), 1u);

  // By oid: null and nothing queued.
  EXPECT_EQ(m.addNode("L1"), nullptr);
  EXPECT_TRUE(collect().empty());

  // By node: the filed node keeps its counts but is queued.
  ObjectStatNode other("L1", 1);
  other.increaseCount(3, 1, 5);
  // Adding a node whose oid is already filed requeues the filed node without taking the other
  // node's counts.
  m.addNode(other);
  std::list<ObjectStatNode> out = collect();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().count(1, 2), 1);
  EXPECT_EQ(out.front().count(3, 1), 0);
}

TEST_F(LinkAlarmNodeManagerTest, DeletedLinkIsReportedOnceThenDroppedAndRefiledFresh) {
  ObjectStatNode* node = findLink("L1");
  node->increaseCount(1, 2, 1);
  collect();

  // Deleting zeroes the counts but keeps the max level, here 2.
  m.delNode("L1");
  ObjectStatNode snap;
  ASSERT_EQ(m.getNode("L1", snap), FM_OK);
  EXPECT_EQ(snap._counts, std::vector<long>(12, 0));
  EXPECT_EQ(snap._maxLevel, 2);  // left as it was

  std::list<ObjectStatNode> out = collect();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out.front()._bdelete);
  EXPECT_EQ(out.front()._counts, std::vector<long>(12, 0));
  EXPECT_EQ(traces().count("LinkAlarmNodeManager::getNewNodes, remove oid:L1"), 1u);
  // After being reported once as deleted, the node is dropped, so a new alarm on L1 files a fresh
  // node.
  EXPECT_EQ(m.getNode("L1", snap), FM_NODE_NOT_EXIST);

  ObjectStatNode* fresh = findLink("L1");
  EXPECT_FALSE(fresh->_bdelete);
  EXPECT_EQ(fresh->_maxLevel, 0);
  EXPECT_EQ(collect().size(), 1u);
}

TEST_F(LinkAlarmNodeManagerTest, ClearNewNodesSetDropsDeletedLinksUnreportedAndKeepsTheRest) {
  findLink("L1");
  findLink("L2");
  m.delNode("L1");
  // Clearing the queue drops deleted nodes without reporting them and keeps live ones filed.
  m.clearNewNodesSet();
  EXPECT_EQ(traces().count("LinkAlarmNodeManager::clearNewNodesSet, remove oid:L1"), 1u);
  EXPECT_EQ(filedOids(), std::vector<std::string>{"L2"});
  EXPECT_TRUE(collect().empty());
}

TEST_F(LinkAlarmNodeManagerTest, DelNodeOfAnUnknownLinkTracesTheBoardManagerText) {
  findLink("L1");
  collect();
  // An unknown oid traces an error and leaves the queue empty.
  m.delNode("L9");
  EXPECT_EQ(traces().texts(quilmfm::TRACE_ERROR),
            std::vector<std::string>{
                "BoardAlarmNodeManager::delNode, Can't find the node require be deleted! L9"});
  EXPECT_TRUE(collect().empty());
}

TEST_F(LinkAlarmNodeManagerTest, NodeQueuedManyTimesIsReportedOnce) {
  ObjectStatNode* node = findLink("L1");
  // Queuing the same node several times still yields one entry.
  for (int i = 0; i < 3; ++i) m.setNewNode(node);
  EXPECT_EQ(collect().size(), 1u);
  EXPECT_TRUE(collect().empty());
}

TEST_F(LinkAlarmNodeManagerTest, QueriesFilterByTimeStampAndHandBackTheCallTime) {
  const long t0 = clock().now();
  findLink("A.1");
  clock().advance(10);
  findLink("A.2");
  findLink("B.1");
  clock().advance(10);
  const long t2 = clock().now();

  std::list<ObjectStatNode> out{ObjectStatNode("stale", 1)};
  long ts = 0;
  // ts returns as the call time t2. Only A.2 and B.1 were stamped after t0 + 5.
  m.getAllNodes(out, ts);  // empties out first
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(ts, t2);
  ts = t0 + 5;
  m.getAllNodes(out, ts);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front()._oid, "A.2");

  // Below A, stamped at or before ts; appended to what out holds.
  out.clear();
  out.emplace_back("kept", 1);
  ts = t0 + 5;
  m.delNode("A.1");
  // A.1 is still found here with its delete flag clear: getNodeLike looks at stored nodes, and the
  // deletion has not been reported yet.
  m.getNodeLike("A", out, ts);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.back()._oid, "A.1");
  EXPECT_FALSE(out.back()._bdelete);
  EXPECT_EQ(ts, t2);
}

TEST_F(LinkAlarmNodeManagerTest, GetNodeLeavesTheCallersDeleteFlag) {
  findLink("L1");
  ObjectStatNode out;
  out._bdelete = true;
  // getNode copies the node's fields but leaves the caller's _bdelete, and on a miss leaves out
  // untouched.
  ASSERT_EQ(m.getNode("L1", out), FM_OK);
  EXPECT_EQ(out._oid, "L1");
  EXPECT_TRUE(out._bdelete);

  ObjectStatNode untouched("x", 2);
  EXPECT_EQ(m.getNode("L9", untouched), FM_NODE_NOT_EXIST);
  EXPECT_EQ(untouched._oid, "x");
}

TEST_F(LinkAlarmNodeManagerTest, MaxLevelReportIsOncePerChangeAndReArmable) {
  findLink("L1")->increaseCount(1, 3, 1);
  findLink("L2");
  auto report = [this] {
    // The stale entry checks that getMOMaxLevel empties out before filling it.
    std::list<MOMaxLevel_t> out{MOMaxLevel_t{"stale", 9}};
    m.getMOMaxLevel(out);
    std::vector<std::string> r;
    for (const MOMaxLevel_t& e : out) r.push_back(e.strOid + "=" + std::to_string(e.lMaxLevel));
    return r;
  };
  EXPECT_EQ(report(), (std::vector<std::string>{"L1=3", "L2=0"}));
  EXPECT_TRUE(report().empty());

  // Re-arming an unknown oid traces nothing, while an empty oid re-arms every node.
  m.resetLinkMaxLevelChange("L9");
  EXPECT_TRUE(report().empty());
  EXPECT_TRUE(traces().texts().empty());

  m.resetLinkMaxLevelChange("L1");
  EXPECT_EQ(report(), std::vector<std::string>{"L1=3"});
  EXPECT_EQ(traces().texts(quilmfm::TRACE_DEBUG),
            std::vector<std::string>{"resetLinkMaxLevelChange, oid:L1, maxlevel:3"});

  traces().clear();
  m.resetLinkMaxLevelChange("");
  EXPECT_EQ(report(), (std::vector<std::string>{"L1=3", "L2=0"}));
  EXPECT_EQ(traces().texts(quilmfm::TRACE_DEBUG),
            (std::vector<std::string>{"resetLinkMaxLevelChange, oid:L1, maxlevel:3",
                                      "resetLinkMaxLevelChange, oid:L2, maxlevel:0"}));
}

TEST_F(LinkAlarmNodeManagerTest, ClearDropsEveryNodeAndTheQueue) {
  findLink("L1");
  findLink("L2");
  // clear removes every filed node and empties the queue.
  m.clear();
  EXPECT_TRUE(filedOids().empty());
  EXPECT_TRUE(collect().empty());
}

}  // namespace
