// The start-up load of the NE tree: NERealStatistic::init counts each alarm
// on its own node and rolls the cells up once. Whatever the table and the
// clock, the tree must come out exactly as counting the alarms one by one up
// their chains leaves it: every node's cells, kind, parent, maximum level,
// flags and stamp, the record of changed nodes and the trace lines in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/FMResult.h"
#include "host/HostServices.h"
#include "host/ManualClock.h"
#include "model/StatusAlm.h"
#include "ne/NEAlarmNodeManager.h"
#include "ne/NERealStatistic.h"
#include "support/HostFixture.h"

using quilmfm::NEAlarmNodeManager;
using quilmfm::NERealStatistic;
using quilmfm::ObjectStatNode;
using quilmfm::StatusAlm_t;
using rtstat_test::makeAlm;

namespace {

constexpr int64_t kStart = 1000000000;

// Every reading of the clock is scripted: the i-th reading (from 0) first
// runs onReading(i), then returns stamp(i).
class ScriptedClock : public quilmcommon::ManualClock {
 public:
  int64_t now() override {
    const long i = m_readings++;
    if (onReading) onReading(i);
    return stamp(i);
  }
  void rewind() { m_readings = 0; }

  std::function<int64_t(long)> stamp;
  std::function<void(long)> onReading;

 private:
  long m_readings = 0;
};

using Table = std::map<long, StatusAlm_t>;

// Every observable of a tree: one line per node in key order, then the
// record of changed nodes (which the call empties), then the traces.
struct TreeView {
  std::vector<std::string> nodes;
  std::vector<std::string> changed;
  std::vector<std::string> traces;
};

std::string describe(const ObjectStatNode& n) {
  std::ostringstream out;
  out << n._oid << " type " << static_cast<int>(n._nodeType) << " parent "
      << (n._parent != nullptr ? n._parent->_oid : "-") << " cells";
  for (long c : n._counts) out << ' ' << c;
  out << " max " << n._maxLevel << (n._maxLevelChanged ? " flagged" : "") << " stamp "
      << n._timestamp << (n._bdelete ? " deleted" : "");
  return out.str();
}

template <class Tree>
TreeView view(Tree& tree, quilmcommon::CapturingTraceSink& traces) {
  TreeView v;
  std::list<ObjectStatNode> all;
  long timestamp = 0;
  tree.getAllNodes(all, timestamp);
  for (const ObjectStatNode& n : all) v.nodes.push_back(describe(n));
  std::list<ObjectStatNode> changed;
  tree.getNewNodes(changed);
  for (const ObjectStatNode& n : changed) v.changed.push_back(n._oid);
  std::sort(v.changed.begin(), v.changed.end());
  v.traces = traces.texts();
  return v;
}

// Counting alarm by alarm: the nodes of every alarm are made, and each
// counted alarm is counted up its chain at once.
void countOneByOne(NEAlarmNodeManager& m, const Table& table) {
  for (const auto& entry : table) {
    const StatusAlm_t& alm = entry.second;
    ObjectStatNode* const node = m.findNode(alm);
    if (node == nullptr || alm.lStatus == quilmfm::ALM_STATUS_NOT_COUNTED) continue;
    ObjectStatNode::countChain(node, quilmfm::statusArgument(alm.lStatus),
                               static_cast<int>(alm.cLevel), 1,
                               [&m](ObjectStatNode* p) { m.setNewNode(p); });
  }
}

class StartupLoadTest : public rtstat_test::SingletonTest<NERealStatistic> {};

// One alarm of a table: status, level, NE and object FDN.
struct Row {
  long status;
  int level;
  const char* ne;
  const char* fdn;
};

// The rows as a status map, with list ids 1, 2, ... in row order.
Table numbered(std::initializer_list<Row> rows) {
  Table t;
  long id = 0;
  for (const Row& r : rows) {
    ++id;
    t[id] = makeAlm(id, r.status, r.level, r.ne, r.fdn);
  }
  return t;
}

// Deep chains, objects that are also ancestors of other alarms' objects,
// several NEs, NE-level alarms and alarms with an empty object FDN.
Table treeOfManyShapes() {
  return numbered({
      {1, 3, "1.2", "1.2.3.4.5.6.7.8.9"},
      {3, 1, "1.2", "1.2.3.4"},
      {2, 2, "1.2", "1.2.3.4.5.6.7.8.9"},
      {1, 4, "1.2", "1.2.3"},
      {3, 2, "1.2", "1.2"},
      {1, 1, "1.2", ""},
      {2, 4, "1.2", "1.2.3.4.5.6.7.8.9.10"},
      {1, 2, "7", "7.1.1"},
      {3, 3, "7", "7.1"},
      {1, 2, "7", "7.1.1"},
      {2, 1, "1.2", "1.2.30.4"},
      {1, 4, "7", "7.2.1.1.1"},
      {3, 4, "1.2", "1.2.3.4.5"},
      {3, 2, "1.2", "1.2.3.4.5.6.7"},
      {3, 3, "7", "7.1"},
  });
}

// Statuses and levels that are not counted, objects not below their NE,
// invalid FDNs, an alarm without an NE, splitter-ended keys, an object first
// seen under one NE and then under another (its chain is re-linked), and an
// NE that later finds an existing node above it.
Table tableOfOddAlarms() {
  return numbered({
      {1, 2, "1.2", "1.2.3.4"},
      {4, 1, "1.2", "1.2.6"},        // made, not counted
      {1, 0, "1.2", "1.2.3"},        // level the host rejects
      {3, 9, "1.2", "1.2.3.4"},      // level the host rejects
      {1, 3, "1.2", "9.9.9"},        // object not below its NE
      {2, 2, "1.2", "1..2"},         // invalid FDN: no node
      {1, 2, "1.2", "1.2.40"},
      {2, 1, "", "1.2.40"},          // no NE: not counted
      {1, 1, "5.", "5.6.7."},        // splitter-ended keys
      {3, 4, "5.", "5.6."},
      {1, 4, "8.1", "8.1.2"},        // NE 8.1 without a node above it
      {2, 3, "8", "8.7"},            // 8 appears, 8.1 stays unlinked
      {3, 1, "8.1", "8.1.2.5"},      // a chain built to 8.1 hooks it under 8
      {1, 2, "8", "8.1.2.3"},        // 8.1 gets 8 as parent: re-linked
      {3, 1, "1.2", "1.2.3.4"},
      {1, 1, "1", "1.2.3.4"},        // NE 1 not on 1.2.3.4's chain: re-linked
      {2, 4, "1.2", "1.2.3.4"},
      {1, 3, "9.9", "9.9.9"},
  });
}

// Components that hold the other splitter: '.' cuts the first object up to
// its NE, '/' cuts the second object's FDN into another chain.
Table tableOfTwoSplitters() {
  return numbered({{1, 2, "a.b", "a.b.c/d.e"}, {3, 1, "a.b", "a.b.c/d.e/x"}});
}

TEST_F(StartupLoadTest, InitLeavesTheTreeAsCountingAlarmByAlarm) {
  ScriptedClock clock;
  quilmcommon::ScopedClock scoped(clock);
  quilmcommon::TraceClient::Instance()->setThreshold(1);

  const auto ticking = [](long i) { return kStart + i / 3; };
  const auto goesBack = [](long i) { return i < 20 ? kStart + i : kStart + i - 40; };
  // The level count becomes `levels` from reading `from` on (until `to`).
  const auto levelCount = [](long levels, long from, long to = 1000) {
    return [=](long i) {
      if (i == from) ObjectStatNode::setLevelCount(levels);
      if (i == to) ObjectStatNode::setLevelCount(4);
    };
  };
  struct Case {
    const char* name;
    Table table;
    std::function<int64_t(long)> stamp;
    std::function<void(long)> onReading;
  };
  // In the tree of many shapes, readings 0 to 7 stamp the first alarm's
  // eight new nodes; the last two alarms make no node and read the clock
  // last (readings 32 and 33).
  const std::vector<Case> cases = {
      {"many shapes, one second", treeOfManyShapes(), [](long) { return kStart; }, {}},
      {"many shapes, a ticking clock", treeOfManyShapes(), ticking, {}},
      {"many shapes, the clock goes back", treeOfManyShapes(), goesBack, {}},
      {"odd alarms, a ticking clock", tableOfOddAlarms(), ticking, {}},
      {"odd alarms, the clock goes back", tableOfOddAlarms(), goesBack, {}},
      {"the level count grows while nodes are made", treeOfManyShapes(), ticking,
       levelCount(5, 12)},
      {"the level count grows when no node is made any more", treeOfManyShapes(), ticking,
       levelCount(5, 32)},
      {"one node is made under a smaller level count", treeOfManyShapes(), ticking,
       levelCount(3, 2, 3)},
      {"the level count shrinks during the load", tableOfOddAlarms(), ticking, levelCount(3, 9)},
      {"the splitter changes during the load", tableOfTwoSplitters(), ticking,
       [](long i) {
         if (i == 3) quilmfm::CQuilmSettingOP::instance()->setFDNSplitter('/');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.stamp = c.stamp;
    clock.onReading = c.onReading;

    ObjectStatNode::setLevelCount(4);
    quilmfm::CQuilmSettingOP::instance()->setFDNSplitter('.');
    clock.rewind();
    traces().clear();
    NEAlarmNodeManager oneByOne;
    countOneByOne(oneByOne, c.table);
    const TreeView expected = view(oneByOne, traces());

    ObjectStatNode::setLevelCount(4);
    quilmfm::CQuilmSettingOP::instance()->setFDNSplitter('.');
    clock.rewind();
    traces().clear();
    NERealStatistic::destroy();
    ASSERT_EQ(NERealStatistic::instance()->init(c.table), quilmfm::FM_OK);
    const TreeView loaded = view(*NERealStatistic::instance(), traces());

    EXPECT_EQ(loaded.nodes, expected.nodes);
    EXPECT_EQ(loaded.changed, expected.changed);
    EXPECT_EQ(loaded.traces, expected.traces);
    EXPECT_FALSE(expected.nodes.empty());
  }
}

// The load runs only on an empty tree, and only for a pair that can be
// counted: otherwise the caller counts up the chain.
TEST_F(StartupLoadTest, LoadCountTakesValidPairsOnAnEmptyTreeOnly) {
  const StatusAlm_t alm = makeAlm(1, 1, 2, "1.2", "1.2.3");
  NEAlarmNodeManager m;
  {
    NEAlarmNodeManager::LoadScope load(m);
    ObjectStatNode* const node = m.findNode(alm);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(m.loadCount(node, 1, 2));
    EXPECT_FALSE(m.loadCount(node, 1, 0));
    EXPECT_EQ(node->count(1, 2), 1);
    EXPECT_EQ(node->_parent->count(1, 2), 0);  // not rolled up yet
  }
  ObjectStatNode ne;
  ASSERT_EQ(m.getNode("1.2", ne), quilmfm::FM_OK);
  EXPECT_EQ(ne.count(1, 2), 1);
  EXPECT_EQ(ne._maxLevel, 2);

  NEAlarmNodeManager::LoadScope again(m);
  EXPECT_FALSE(m.loadCount(m.findNode(alm), 1, 2));
}

}  // namespace
