/*
 * Exercises NEAlarmNodeManager, the FDN-keyed tree of alarm-statistics nodes for network elements.
 * addNode and findNode build the chain from an object up to its NE, setting each node's kind and
 * parent and recording what they touch. delNode marks a subtree deleted and zeroes its cells, and
 * the next getNewNodes or clearNewNodesSet erases the marked nodes. Further tests cover timestamp
 * filters, the max-level change report and the dump appended to the log under the install root.
 * The fixture's helpers read the tree through getNode and getAllNodes, and collected() empties the
 * change record, so each check sees only what happened since the last one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/FMResult.h"
#include "ne/NEAlarmNodeManager.h"
#include "support/HostFixture.h"
#include "support/ScopedInstallRoot.h"

using quilmfm::FM_NODE_NOT_EXIST;
using quilmfm::FM_OK;
using quilmfm::MOMaxLevel_t;
using quilmfm::NEAlarmNodeManager;
using quilmfm::ObjectStatNode;
using rtstat_test::makeAlm;

namespace {

// Nodes made before the test advances the clock carry this stamp, as the dump and timestamp tests
// show.
constexpr int64_t kStart = 1000000000;  // the manual clock's start

using Chain = std::vector<std::pair<std::string, std::string>>;  // (child, parent) calls

class NodeManagerTest : public rtstat_test::HostTest {
 protected:
  // Builds the tree through addNode calls and empties the record of changes.
  void build(const Chain& calls) {
    for (const auto& call : calls) {
      // A null result means the FDN was rejected; the child key in the message tells which call
      // failed.
      ASSERT_NE(m.addNode(call.first, call.second), nullptr) << call.first;
    }
    // The records made by build are dropped, so collected() later sees only the test's own
    // changes.
    m.clearNewNodesSet();
  }

  // The node under an existing key: addNode(key, key) returns it untouched
  // (and records it).
  ObjectStatNode* node(const std::string& key) {
    // The getNode check fails the test on a missing key, which addNode(key, key) would otherwise
    // create as a new NE node.
    ObjectStatNode probe;
    EXPECT_EQ(m.getNode(key, probe), FM_OK) << key;
    return m.addNode(key, key);
  }

  std::string parentOf(const std::string& key) {
    ObjectStatNode copy;
    EXPECT_EQ(m.getNode(key, copy), FM_OK) << key;
    // The copy keeps the tree's parent pointer, so the parent's _oid is read from the live node.
    return copy._parent != nullptr ? copy._parent->_oid : "";
  }

  std::list<ObjectStatNode> all() {
    std::list<ObjectStatNode> out;
    // A zero timestamp asks for every node, as TimeStampQueries shows.
    long timestamp = 0;
    m.getAllNodes(out, timestamp);
    return out;
  }

  std::set<std::string> collected() {
    std::list<ObjectStatNode> out;
    m.getNewNodes(out);
    std::set<std::string> keys;
    for (const ObjectStatNode& n : out) keys.insert(n._oid);
    // Keys go into a set, so a duplicate in out would leave the set smaller than out.
    EXPECT_EQ(keys.size(), out.size()) << "a node was reported twice";
    return keys;
  }

  NEAlarmNodeManager m;
};

struct Expected {
  std::string key;
  // 1 for nodes made as an NE, 2 for object nodes, as the cases below show.
  char kind;
  std::string parent;  // "" for none
};

TEST_F(NodeManagerTest, AddNodeBuildsTheChainWithKindsAndParentLinks) {
  struct Case {
    const char* name;
    Chain before;
    std::string child, parent;
    std::vector<Expected> nodes;  // the whole tree afterwards, in key order
    std::set<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"chain up to the NE, nothing above it",
       {},
       "1.2.3.4",
       "1.2",
       {{"1.2", 1, ""}, {"1.2.3", 2, "1.2"}, {"1.2.3.4", 2, "1.2.3"}},
       {"1.2", "1.2.3", "1.2.3.4"}},
      {"NE linked to the existing node above it",
       {{"1", "1"}},
       "1.2.3.4",
       "1.2",
       {{"1", 1, ""}, {"1.2", 1, "1"}, {"1.2.3", 2, "1.2"}, {"1.2.3.4", 2, "1.2.3"}},
       {"1.2", "1.2.3", "1.2.3.4"}},
      {"splitter-ended keys",
       {{"1.", "1."}},
       "1.2.3.4.",
       "1.2.",
       {{"1.", 1, ""}, {"1.2.", 1, "1."}, {"1.2.3.", 2, "1.2."}, {"1.2.3.4.", 2, "1.2.3."}},
       {"1.2.", "1.2.3.", "1.2.3.4."}},
      {"child equal to parent is not linked upwards",
       {{"1", "1"}},
       "1.2",
       "1.2",
       {{"1", 1, ""}, {"1.2", 1, ""}},
       {"1.2"}},
      {"child not below parent: no NE node",
       {},
       "9.9",
       "1.2",
       {{"9", 2, ""}, {"9.9", 2, "9"}},
       {"9", "9.9"}},
      {"existing chain: nothing new, kinds kept, all recorded again",
       {{"1.2.3.4", "1.2"}, {"1.2.3", "1.2.3"}},
       "1.2.3.4",
       "1.2",
       {{"1.2", 1, ""}, {"1.2.3", 2, "1.2"}, {"1.2.3.4", 2, "1.2.3"}},
       {"1.2", "1.2.3", "1.2.3.4"}},
  };
  // Each case starts from an empty tree built only from its before calls.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.clear();
    build(c.before);
    ObjectStatNode* result = m.addNode(c.child, c.parent);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->_oid, c.child);

    std::vector<Expected> actual;
    // all() lists nodes in key order, which the expected vectors follow.
    for (const ObjectStatNode& n : all()) {
      actual.push_back({n._oid, n._nodeType, n._parent != nullptr ? n._parent->_oid : ""});
    }
    ASSERT_EQ(actual.size(), c.nodes.size());
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].key, c.nodes[i].key);
      EXPECT_EQ(actual[i].kind, c.nodes[i].kind) << actual[i].key;
      EXPECT_EQ(actual[i].parent, c.nodes[i].parent) << actual[i].key;
    }
    // The last case shows that addNode records every node on the chain even when none is new.
    EXPECT_EQ(collected(), c.recorded);
  }
}

// An empty component, from ".." inside a key or a leading splitter, rejects the call with nothing
// made or recorded. findNode reaches the same check as addNode with the object FDN as child and
// the NE FDN as parent. So the "1..2" trace appears twice, once from each call.
TEST_F(NodeManagerTest, AddNodeRejectsAnInvalidFdn) {
  EXPECT_EQ(m.addNode("1..2", "1"), nullptr);
  EXPECT_EQ(m.addNode("1.2", ".1"), nullptr);
  EXPECT_EQ(m.findNode(makeAlm(1, 1, 2, "1", "1..2")), nullptr);
  EXPECT_TRUE(all().empty());
  EXPECT_TRUE(collected().empty());
  EXPECT_EQ(traces().count("NEAlarmNodeManager::addNode, invalid fdn:child:1..2,parent:1"), 2u);
  EXPECT_EQ(traces().count("NEAlarmNodeManager::addNode, invalid fdn:child:1.2,parent:.1"), 1u);
}

// Rebuilding an existing chain keeps the cells and the maximum level already on its nodes.
TEST_F(NodeManagerTest, ExistingNodeKeepsItsCounts) {
  build({{"1.2.3", "1.2"}});
  node("1.2.3")->increaseCount(1, 2, 1);
  m.addNode("1.2.3.4", "1.2");
  ObjectStatNode copy;
  ASSERT_EQ(m.getNode("1.2.3", copy), FM_OK);
  EXPECT_EQ(copy.count(1, 2), 1);
  EXPECT_EQ(copy._maxLevel, 2);
}

// An object FDN equal to the NE FDN, or an empty one, resolves to the NE node itself, and both
// calls return the same pointer.
TEST_F(NodeManagerTest, FindNodeOfAnExistingObjectCreatesAndRecordsNothing) {
  build({{"1.2.3", "1.2"}});
  ObjectStatNode* object = m.findNode(makeAlm(1, 1, 2, "1.2", "1.2.3"));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->_oid, "1.2.3");
  ObjectStatNode* ne = m.findNode(makeAlm(2, 1, 2, "1.2", "1.2"));
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->_oid, "1.2");
  EXPECT_EQ(m.findNode(makeAlm(3, 1, 2, "1.2")), ne);
  EXPECT_TRUE(collected().empty());
  EXPECT_EQ(all().size(), 2u);
}

TEST_F(NodeManagerTest, FindNodeCreatesMissingNodes) {
  // With no object FDN the NE alone is made, with the NE kind.
  ObjectStatNode* ne = m.findNode(makeAlm(1, 1, 2, "1.2"));
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->_oid, "1.2");
  EXPECT_EQ(ne->_nodeType, NEAlarmNodeManager::NODE_TYPE_NE);

  // The intermediate "1.2.3" is made and linked to the NE, and all three new nodes are recorded.
  ObjectStatNode* object = m.findNode(makeAlm(2, 1, 2, "1.2", "1.2.3.4"));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->_oid, "1.2.3.4");
  EXPECT_EQ(parentOf("1.2.3"), "1.2");
  EXPECT_EQ(collected(), (std::set<std::string>{"1.2", "1.2.3", "1.2.3.4"}));
}

TEST_F(NodeManagerTest, FindNodeRelinksAnObjectWhoseChainMissesItsNe) {
  build({{"1.2", "1.2"}, {"1.2.3.4", "1.2.3"}});  // 1.2.3 made as an NE of its own
  // Naming "1.2" as the NE moves "1.2.3" under it, joining the two chains.
  ObjectStatNode* object = m.findNode(makeAlm(1, 1, 2, "1.2", "1.2.3.4"));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(parentOf("1.2.3"), "1.2");
  EXPECT_TRUE(object->isParentNode(node("1.2")));
}

// delNode marks the node and everything below it, component by component, so "1.20" is not below
// "1.2". Marked cells drop to zero while the twelve-cell size stays. One INFO trace is expected
// per marked node.
TEST_F(NodeManagerTest, DelNodeMarksTheSubtreeAndCollectionDropsIt) {
  struct Case {
    const char* name;
    Chain tree;
    std::string oid;
    std::set<std::string> marked;
  };
  const std::vector<Case> cases = {
      {"plain keys: 1.20 is no child of 1.2",
       {{"1", "1"}, {"1.2.3.4", "1.2"}, {"1.20.5", "1.20"}},
       "1.2",
       {"1.2", "1.2.3", "1.2.3.4"}},
      {"splitter-ended keys",
       {{"1.2.3.4.", "1.2."}, {"1.20.", "1.20."}},
       "1.2.",
       {"1.2.", "1.2.3.", "1.2.3.4."}},
      {"a leaf", {{"1.2.3.4", "1.2"}}, "1.2.3.4", {"1.2.3.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.clear();
    traces().clear();
    build(c.tree);
    std::set<std::string> kept;
    for (const ObjectStatNode& n : all()) {
      // One count on every node shows which cells the deletion zeroes; node() records each, hence
      // the clearNewNodesSet below.
      node(n._oid)->increaseCount(1, 2, 1);
      if (c.marked.count(n._oid) == 0) kept.insert(n._oid);
    }
    m.clearNewNodesSet();

    m.delNode(c.oid);
    for (const ObjectStatNode& n : all()) {
      const bool marked = c.marked.count(n._oid) > 0;
      EXPECT_EQ(n._bdelete, marked) << n._oid;
      EXPECT_EQ(n.count(1, 2), marked ? 0 : 1) << n._oid;
      EXPECT_EQ(n._counts.size(), 12u);
    }
    EXPECT_EQ(traces().count("NEAlarmNodeManager::delNode, oid:" + c.oid), 1u);
    EXPECT_EQ(traces().texts(quilmfm::TRACE_INFO).size(), c.marked.size());

    // Reported once more, with the mark, then gone.
    std::list<ObjectStatNode> out;
    // The marked nodes are reported once with their flag still set, then erased, each erase
    // traced.
    m.getNewNodes(out);
    std::set<std::string> reported;
    for (const ObjectStatNode& n : out) {
      EXPECT_TRUE(n._bdelete) << n._oid;
      reported.insert(n._oid);
    }
    EXPECT_EQ(reported, c.marked);
    std::set<std::string> left;
    for (const ObjectStatNode& n : all()) left.insert(n._oid);
    EXPECT_EQ(left, kept);
    for (const std::string& key : c.marked) {
      EXPECT_EQ(traces().count("NEAlarmNodeManager::getNewNodes, remove oid:" + key), 1u);
    }
    // After the erase nothing is left to report.
    EXPECT_TRUE(collected().empty());
  }
}

TEST_F(NodeManagerTest, DelNodeOfAMissingKeyTracesOnly) {
  build({{"1.2", "1.2"}});
  // A key with no node only traces; existing nodes stay unmarked and nothing is recorded.
  m.delNode("1.3");
  EXPECT_EQ(traces().count("NEAlarmNodeManager::delNode, not find the node:1.3"), 1u);
  EXPECT_FALSE(all().front()._bdelete);
  EXPECT_TRUE(collected().empty());
}

TEST_F(NodeManagerTest, ClearNewNodesSetDropsDeletedNodesWithoutReport) {
  build({{"1.2.3", "1.2"}});
  m.delNode("1.2.3");
  // The record now holds the marked "1.2.3" and the changed "1.2". clearNewNodesSet erases the
  // former with a trace and drops both without reporting.
  node("1.2")->increaseCount(1, 1, 1);
  m.clearNewNodesSet();
  EXPECT_EQ(traces().count("NEAlarmNodeManager::clearNewNodesSet, remove oid:1.2.3"), 1u);
  ASSERT_EQ(all().size(), 1u);
  EXPECT_EQ(all().front()._oid, "1.2");
  EXPECT_TRUE(collected().empty());
  // An alarm on the dropped key makes a fresh node.
  ObjectStatNode* fresh = m.findNode(makeAlm(1, 1, 2, "1.2", "1.2.3"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->_bdelete);
}

// A node made below a deleted node before the collection belongs to the
// deleted subtree: it is marked with it and erased with it (it used to stay,
// pointing at the erased node, whose next alarm walked freed memory, and its
// alarms were counted into the marked nodes, whose counts were then erased).
TEST_F(NodeManagerTest, NodeMadeBelowADeletedNodeIsDeletedWithIt) {
  // Both ways of emptying the record must erase the whole marked subtree.
  for (const bool report : {true, false}) {
    SCOPED_TRACE(report ? "getNewNodes" : "clearNewNodesSet");
    m.clear();
    build({{"1.2.3", "1.2"}});
    m.delNode("1.2.3");
    const auto alarm = makeAlm(1, 1, 2, "1.2", "1.2.3.9.8");
    ObjectStatNode* object = m.findNode(alarm);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->_bdelete);
    ASSERT_NE(object->_parent, nullptr);
    EXPECT_TRUE(object->_parent->_bdelete);
    ObjectStatNode copy;
    ASSERT_EQ(m.getNode("1.2", copy), FM_OK);
    EXPECT_FALSE(copy._bdelete);

    if (report) {
      std::list<ObjectStatNode> out;
      m.getNewNodes(out);
    } else {
      m.clearNewNodesSet();
    }
    for (const char* gone : {"1.2.3", "1.2.3.9", "1.2.3.9.8"}) {
      EXPECT_EQ(m.getNode(gone, copy), FM_NODE_NOT_EXIST) << gone;
    }

    // After the erase, the same alarm rebuilds the chain from "1.2" down with unmarked nodes,
    // "1.2.3" now of the object kind.
    object = m.findNode(alarm);
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(object->_bdelete);
    EXPECT_EQ(parentOf("1.2.3.9.8"), "1.2.3.9");
    EXPECT_EQ(parentOf("1.2.3"), "1.2");
    ASSERT_EQ(m.getNode("1.2.3", copy), FM_OK);
    EXPECT_FALSE(copy._bdelete);
    EXPECT_EQ(copy._nodeType, NEAlarmNodeManager::NODE_TYPE_OBJECT);
  }
}

// addNode of a node copy files it under the copy's _oid without the copy's parent link. A second
// copy under the same key leaves the filed cells as they were, and only "1.2.4" is recorded.
TEST_F(NodeManagerTest, AddNodeCopyIsFiledOnceWithoutParentLink) {
  build({{"1.2.3", "1.2"}});
  ObjectStatNode copy;
  ASSERT_EQ(m.getNode("1.2.3", copy), FM_OK);
  ASSERT_NE(copy._parent, nullptr);
  copy._oid = "1.2.4";
  m.addNode(copy);
  EXPECT_EQ(parentOf("1.2.4"), "");
  copy._counts.assign(12, 7);
  m.addNode(copy);  // the filed node is left alone
  ObjectStatNode filed;
  ASSERT_EQ(m.getNode("1.2.4", filed), FM_OK);
  EXPECT_EQ(filed.count(1, 1), 0);
  EXPECT_EQ(collected(), (std::set<std::string>{"1.2.4"}));
}

// A missing key leaves out untouched and returns FM_NODE_NOT_EXIST. An existing node is copied
// even while marked, with the delete flag false in the copy.
TEST_F(NodeManagerTest, GetNodeCopiesAllButTheDeleteFlag) {
  build({{"1.2.3", "1.2"}});
  m.delNode("1.2.3");
  ObjectStatNode out("sentinel", 9);
  EXPECT_EQ(m.getNode("1.9", out), FM_NODE_NOT_EXIST);
  EXPECT_EQ(out._oid, "sentinel");
  EXPECT_EQ(m.getNode("1.2.3", out), FM_OK);
  EXPECT_EQ(out._oid, "1.2.3");
  EXPECT_EQ(out._nodeType, NEAlarmNodeManager::NODE_TYPE_OBJECT);
  EXPECT_FALSE(out._bdelete);
}

TEST_F(NodeManagerTest, TimeStampQueries) {
  build({{"1.2.3", "1.2"}, {"1.20", "1.20"}});  // stamped kStart
  clock().advance(10);
  build({{"1.5", "1.5"}});  // stamped kStart + 10

  std::list<ObjectStatNode> out(1, ObjectStatNode("stale", 2));
  long timestamp = 0;
  // A zero timestamp returns all four nodes, replacing the stale entry, and sets timestamp to the
  // clock.
  m.getAllNodes(out, timestamp);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(timestamp, kStart + 10);

  clock().advance(5);
  m.setStatNodeTimestamp("1.2.3");
  EXPECT_EQ(traces().count("setStatNodeTimestamp, oid:1.2.3"), 1u);
  // With timestamp at kStart + 10, only nodes stamped at or after it come back: "1.5" at kStart +
  // 10 and the restamped "1.2.3" at kStart + 15. "1.2" and "1.20" at kStart are left out, and
  // timestamp becomes kStart + 15.
  m.getAllNodes(out, timestamp);
  std::vector<std::string> keys;
  for (const ObjectStatNode& n : out) keys.push_back(n._oid);
  EXPECT_EQ(keys, (std::vector<std::string>{"1.2.3", "1.5"}));
  EXPECT_EQ(timestamp, kStart + 15);

  // getNodeLike appends the subtree's nodes stamped no later than timestamp.
  m.delNode("1.2");
  out.assign(1, ObjectStatNode("kept", 2));
  timestamp = kStart + 10;
  clock().advance(1);
  // The subtree of "1.2" holds "1.2" stamped kStart and "1.2.3" stamped kStart + 15. Against
  // kStart + 10, only "1.2" lands after "kept", without the delete mark, and timestamp becomes
  // kStart + 16.
  m.getNodeLike("1.2", out, timestamp);
  keys.clear();
  for (const ObjectStatNode& n : out) {
    keys.push_back(n._oid);
    EXPECT_FALSE(n._bdelete);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"kept", "1.2"}));
  EXPECT_EQ(timestamp, kStart + 16);

  m.setStatNodeTimestamp("");
  m.setStatNodeTimestamp("1.9");
  // An empty oid traces a fixed line; a key with no node traces nothing about it.
  EXPECT_EQ(traces().count("setStatNodeTimestamp, oid is NULL"), 1u);
  EXPECT_FALSE(traces().contains("oid:1.9"));
}

TEST_F(NodeManagerTest, MaxLevelReportsEachChangeOnce) {
  build({{"1.2.3", "1.2"}});
  const auto report = [this] {
    // The stale entry shows that getMOMaxLevel replaces out's contents.
    std::list<MOMaxLevel_t> out(1, MOMaxLevel_t{"stale", 9});
    m.getMOMaxLevel(out);
    std::vector<std::pair<std::string, long>> entries;
    for (const MOMaxLevel_t& e : out) entries.emplace_back(e.strOid, e.lMaxLevel);
    return entries;
  };
  using Entries = std::vector<std::pair<std::string, long>>;
  // Both new nodes start flagged with level 0; a report clears the flags, so the next one is
  // empty.
  EXPECT_EQ(report(), (Entries{{"1.2", 0}, {"1.2.3", 0}}));
  EXPECT_TRUE(report().empty());

  node("1.2.3")->increaseCount(1, 2, 1);
  // Counting on "1.2.3" alone flags only that node, not its NE.
  EXPECT_EQ(report(), (Entries{{"1.2.3", 2}}));

  // A missing key flags nothing. An existing key flags that node and traces its level, and an
  // empty oid flags every node, tracing each.
  m.resetMOMaxLevelChange("1.9");
  EXPECT_TRUE(report().empty());
  m.resetMOMaxLevelChange("1.2.3");
  EXPECT_EQ(traces().count("resetMOMaxLevelChange, oid:1.2.3, maxlevel:2"), 1u);
  EXPECT_EQ(report(), (Entries{{"1.2.3", 2}}));
  m.resetMOMaxLevelChange("");
  EXPECT_EQ(traces().count("resetMOMaxLevelChange, oid:1.2, maxlevel:0"), 1u);
  EXPECT_EQ(report(), (Entries{{"1.2", 0}, {"1.2.3", 2}}));
}

class NodeDumpTest : public NodeManagerTest {
 protected:
  // The dump file sits in the log directory of the scoped install root that each test of this
  // fixture gets.
  std::string logPath() const { return m_root.logFile("rtstatInfo.log"); }

  rtstat_test::ScopedInstallRoot m_root{"ne-dump"};
};

TEST_F(NodeDumpTest, AppendsTheNodeDump) {
  { std::ofstream(logPath()) << "earlier\n"; }
  build({{"1.2.3", "1.2"}});
  node("1.2.3")->increaseCount(1, 2, 2);
  node("1.2.3")->decreaseCount(3, 4, 1);
  // Each call appends a full dump, hence two copies below.
  m.getStatNodes4Test();
  m.getStatNodes4Test();

  // The dump gives the node count, a header and a 76-dash rule. Then comes each node by index with
  // its key, nefdn field and stamp, followed by one line per nonzero cell. The increase gives
  // num=2 and the decrease of an empty cell num=-1.
  const std::string dump =
      "statistic node size:2\n"
      "index  Key(oid)\t\tValue(ObjectStatNode)\n" +
      std::string(76, '-') +
      "\n"
      "1      1.2\t   nefdn:1.2  timestamp:1000000000\n"
      "2      1.2.3\t   nefdn:1.2.3  timestamp:1000000000\n"
      "\t\t\t status=1, level=2, num=2\n"
      "\t\t\t status=3, level=4, num=-1\n";
  std::ifstream in(logPath());
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "earlier\n" + dump + dump);
}

TEST_F(NodeDumpTest, WithoutRootTracesAndWritesNothing) {
  // Without QUILM_ROOT the dump traces the failed lookup and creates no file.
  unsetenv("QUILM_ROOT");
  build({{"1.2", "1.2"}});
  m.getStatNodes4Test();
  EXPECT_EQ(traces().count(" Init QUILM_ROOT from env fail !"), 1u);
  EXPECT_FALSE(std::ifstream(logPath()).good());
}

}  // namespace
