/*
 * Drives the alarm-statistics holder template with a small in-test manager whose nodes live in a
 * map keyed by FDN, each linked to the key cut at its last '.', and whose touched nodes gather in
 * a set. Holder only exposes that manager, so each test can call the holder and then inspect
 * nodes, cells and the change record directly. The tests check four things: an alarm is counted on
 * its node and every ancestor and undone by delAlarm; status 4, a missing node or a delete-marked
 * node changes nothing; addNode files counts and derives the maximum level; and reported changes
 * are forgotten.
 */
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/ObjectStatNode.h"
#include "model/RealTimeAlarmStatistic.h"
#include "support/HostFixture.h"

using quilmfm::ObjectStatNode;
using quilmfm::StatusAlm_t;
using rtstat_test::makeAlm;

namespace {

// The smallest manager the holder accepts: nodes by FDN, each linked to the
// node of the FDN cut at its last '.', created on demand by findNode.
class TestManager {
 public:
  ObjectStatNode* findNode(const StatusAlm_t& alm) {
    // An empty object FDN falls back to the NE FDN; the key "none" yields null so tests can
    // exercise an alarm whose node cannot be found.
    const std::string& key = alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN;
    if (key == "none") {
      return nullptr;
    }
    return make(key);
  }
  void setNewNode(ObjectStatNode* node) { newNodes.insert(node); }
  void clear() {
    ++clears;
    newNodes.clear();
    nodes.clear();
  }
  // Copies the nodes out and empties the record, so a second call returns an empty list, as
  // NewNodesAreReportedOnceThenForgotten checks.
  void getNewNodes(std::list<ObjectStatNode>& out) {
    out.clear();
    for (ObjectStatNode* n : newNodes) out.push_back(*n);
    newNodes.clear();
  }
  void clearNewNodesSet() { newNodes.clear(); }
  // An empty oid gives null, the case the holder must skip; std::list keeps the returned address
  // valid across later appends.
  ObjectStatNode* addNode(const std::string& oid) {
    if (oid.empty()) return nullptr;
    added.emplace_back(oid, 1);
    return &added.back();
  }
  // Appends without clearing out, so an entry already in out stays in front.
  void getAllNodes(std::list<ObjectStatNode>& out) {
    out.insert(out.end(), added.begin(), added.end());
  }

  // Returns an existing node, otherwise makes one of type 2 and, recursively, its ancestors:
  // "1.2.3" makes "1.2" and then "1". std::map never moves its elements, so the _parent pointers
  // stay valid until clear.
  ObjectStatNode* make(const std::string& key) {
    auto it = nodes.find(key);
    if (it != nodes.end()) return &it->second;
    ObjectStatNode* node = &nodes.emplace(key, ObjectStatNode(key, 2)).first->second;
    const size_t cut = key.rfind('.');
    if (cut != std::string::npos) node->_parent = make(key.substr(0, cut));
    return node;
  }

  std::map<std::string, ObjectStatNode> nodes;
  std::set<ObjectStatNode*> newNodes;
  std::list<ObjectStatNode> added;
  int clears = 0;
};

class Holder : public quilmfm::RealTimeAlarmStatistic<TestManager> {
 public:
  // Lets tests reach the holder's own manager instance rather than a separate one.
  TestManager& manager() { return m_nodeManager; }
};

class HolderTest : public rtstat_test::HostTest {};

TEST_F(HolderTest, AlarmIsCountedOnItsNodeAndEveryAncestor) {
  Holder holder;
  const StatusAlm_t alm = makeAlm(1, 1, 2, "1", "1.2.3");
  holder.addAlarm(alm);
  TestManager& m = holder.manager();
  for (const char* key : {"1.2.3", "1.2", "1"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(m.nodes.at(key).count(1, 2), 1);
    EXPECT_EQ(m.nodes.at(key)._maxLevel, 2);
    EXPECT_EQ(m.newNodes.count(&m.nodes.at(key)), 1u);
  }

  // Emptying the record here lets the checks below prove that delAlarm itself records each node it
  // decrements.
  m.newNodes.clear();
  holder.delAlarm(alm);
  for (const char* key : {"1.2.3", "1.2", "1"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(m.nodes.at(key)._counts, std::vector<long>(12, 0));
    EXPECT_EQ(m.newNodes.count(&m.nodes.at(key)), 1u);
  }
}

TEST_F(HolderTest, StatusFourAndMissingNodesChangeNothing) {
  Holder holder;
  holder.addAlarm(makeAlm(1, 4, 1, "1", "1.2"));
  holder.delAlarm(makeAlm(1, 4, 1, "1", "1.2"));
  // A null node from findNode must be skipped without touching anything.
  holder.addAlarm(makeAlm(2, 1, 1, "none"));
  EXPECT_TRUE(holder.manager().nodes.empty());  // findNode was never asked
  EXPECT_TRUE(holder.manager().newNodes.empty());
}

TEST_F(HolderTest, DeletedNodeIsLeftAloneWithOneTrace) {
  Holder holder;
  // The node and its ancestor "1" exist before the alarm; the mark makes the holder leave both
  // untouched on add and delete, keep the flag set and emit one trace per call.
  ObjectStatNode* node = holder.manager().make("1.2");
  node->_bdelete = true;
  holder.addAlarm(makeAlm(1, 1, 1, "1", "1.2"));
  holder.delAlarm(makeAlm(1, 1, 1, "1", "1.2"));
  EXPECT_EQ(node->_counts, std::vector<long>(12, 0));
  EXPECT_EQ(holder.manager().nodes.at("1")._counts, std::vector<long>(12, 0));
  EXPECT_TRUE(node->_bdelete);
  EXPECT_TRUE(holder.manager().newNodes.empty());
  EXPECT_EQ(traces().count("addAlarm, reset _bdelete oid:1.2"), 1u);
  EXPECT_EQ(traces().count("delAlarm, reset _bdelete oid:1.2"), 1u);
}

TEST_F(HolderTest, AddNodeTakesCountsAndComputesTheMaxLevel) {
  Holder holder;
  std::vector<long> counts(12, 0);
  counts[1] = 1;  // status 1, level 2
  holder.addNode("b1", counts);
  holder.addNode("", counts);  // no node can be made: nothing happens
  // One default entry is already present, so getAllNodes must append after it.
  std::list<ObjectStatNode> out(1);
  holder.getAllNodes(out);
  ASSERT_EQ(out.size(), 2u);  // appended after the entry already there
  EXPECT_EQ(out.back()._oid, "b1");
  EXPECT_EQ(out.back()._counts, counts);
  EXPECT_EQ(out.back()._maxLevel, 2);

  // A vector of another length is taken whole, and later counts stay inside it.
  holder.addNode("short", std::vector<long>(2, 1));
  // added.back() is the node just filed; increaseCount with status 3 and level 4 lies outside a
  // two-cell vector and leaves both cells at 1.
  ObjectStatNode& shortNode = holder.manager().added.back();
  shortNode.increaseCount(3, 4, 1);
  EXPECT_EQ(shortNode._counts, std::vector<long>(2, 1));
}

TEST_F(HolderTest, NewNodesAreReportedOnceThenForgotten) {
  Holder holder;
  // Status 3, level 1 on "1.2" touches "1.2" and "1", hence two reported nodes.
  holder.addAlarm(makeAlm(1, 3, 1, "1", "1.2"));
  std::list<ObjectStatNode> out;
  holder.getNewNodes(out);
  EXPECT_EQ(out.size(), 2u);
  holder.getNewNodes(out);
  EXPECT_TRUE(out.empty());

  holder.addAlarm(makeAlm(2, 3, 1, "1", "1.2"));
  // Dropping the record hides the second alarm's nodes from the next report, while their cells
  // still take it: "1" holds 2 for status 3, level 1.
  holder.clearNewNodesSet();
  holder.getNewNodes(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(holder.manager().nodes.at("1").count(3, 1), 2);
}

}  // namespace
