/*
 * Tests the link statistic singleton. Alarms are added to or deleted from a link's node. Each node
 * keeps twelve counts, status-major over four levels, plus a max level, a timestamp and a delete
 * mark. Changed nodes queue until getNewNodes drains them. init rebuilds the nodes from a start-up
 * load of alarms and the host's link names. The fixture takes the instance in SetUp and destroys
 * it in TearDown, so every test starts with no nodes.
 */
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
  // Twelve cells: statuses 1 to 3, each with levels 1 to 4; cells not named stay zero.
  std::vector<long> v(12, 0);
  for (const auto& [index, value] : cells) v[static_cast<size_t>(index)] = value;
  return v;
}
// Maps status and level to the cell index: cell(1, 2) is 1, cell(3, 1) is 8 and cell(2, 4) is 7.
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

  // Fails the test, naming the link, when the link has no node; in that case it returns a default
  // node.
  ObjectStatNode node(const std::string& link) {
    ObjectStatNode out;
    EXPECT_EQ(stat->getNode(link, out), FM_OK) << link;
    return out;
  }
  // Drains the queue of changed nodes. A second call with no change between returns an empty list.
  std::list<ObjectStatNode> collect() {
    std::list<ObjectStatNode> out;
    stat->getNewNodes(out);
    return out;
  }
  // A start-up: the host names links, the status map holds alarms (held:
  // counted on their links before); the alarms counted now, in order.
  std::vector<bool> initWith(
      const std::map<std::string, std::vector<long>>& links,
      const std::vector<std::pair<quilmfm::StatusAlm_t, bool>>& alarms = {}) {
    // The host's link data is read from the "tbl_cur_alm" manager. Only the names of its links are
    // taken, not their counts.
    CurAlmMgr::instance("tbl_cur_alm")->setLinkData(links);
    std::vector<LinkRealStatistic::LoadAlarm> load;
    // Each LoadAlarm points into `alarms`, which outlives the init call. `held` says the alarm was
    // already counted on its link.
    for (const auto& [alm, held] : alarms) load.push_back({&alm, held});
    EXPECT_EQ(stat->init(load), FM_OK);
    std::vector<bool> counted;
    // init sets `counted` on each entry; the flags come back in input order.
    for (const auto& l : load) counted.push_back(l.counted);
    return counted;
  }

  LinkRealStatistic* stat = nullptr;
};

TEST_F(LinkRealStatisticTest, InstanceIsSingleAndDestroyDropsItsNodes) {
  // A second instance call returns the same object.
  EXPECT_EQ(LinkRealStatistic::instance(), stat);
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  LinkRealStatistic::destroy();
  stat = LinkRealStatistic::instance();
  ObjectStatNode out;
  // After destroy, the new instance has no node for L1.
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

  // The second alarm adds cell 8 and moves the max level from 2 to 1. The link was queued once, so
  // one entry comes back.
  stat->addAlarm(makeAlm(2, 3, 1, "NE2", "", "L1"));
  EXPECT_EQ(node("L1")._counts, counts({{cell(1, 2), 1}, {cell(3, 1), 1}}));
  EXPECT_EQ(node("L1")._maxLevel, 1);
  EXPECT_EQ(collect().size(), 1u);
}

TEST_F(LinkRealStatisticTest, InvalidLevelIsRejectedByTheNodeButTheLinkIsStillFiled) {
  // Level 9 has no cell, so nothing is counted and a trace is written. The link still gets a node
  // and is still queued.
  stat->addAlarm(makeAlm(1, 1, 9, "NE1", "", "L1"));
  EXPECT_EQ(node("L1")._counts, counts({}));
  EXPECT_EQ(traces().count("Invalid statistic, status : 1, level : 9"), 1u);
  EXPECT_EQ(collect().size(), 1u);
}

TEST_F(LinkRealStatisticTest, DeletedLinkCountsNothingUntilCollectedThenStartsFresh) {
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  collect();
  stat->deleteMO("L1");

  // On a link marked deleted, addAlarm counts nothing and writes no trace.
  stat->addAlarm(makeAlm(2, 1, 1, "NE1", "", "L1"));
  EXPECT_TRUE(traces().texts().empty());  // skipped silently, unlike the holder
  // delAlarm on the marked link writes a trace but leaves the counts at zero.
  stat->delAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  EXPECT_EQ(traces().count("delAlarm, reset _bdelete oid:L1"), 1u);
  EXPECT_EQ(node("L1")._counts, counts({}));

  std::list<ObjectStatNode> changed = collect();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed.front()._bdelete);
  ObjectStatNode gone;
  // Collecting the node marked deleted removes it.
  EXPECT_EQ(stat->getNode("L1", gone), FM_NODE_NOT_EXIST);

  stat->addAlarm(makeAlm(3, 2, 4, "NE1", "", "L1"));
  // The next alarm builds a new node: only cell 7 is set.
  EXPECT_EQ(node("L1")._counts, counts({{cell(2, 4), 1}}));
}

TEST_F(LinkRealStatisticTest, DeleteMOOfAnythingButAFiledLinkChangesAndTracesNothing) {
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  collect();
  traces().clear();
  // NE and board ids have no node, so deleteMO does nothing for them.
  stat->deleteMO("NE1");
  stat->deleteMO("NE1.B1");
  EXPECT_TRUE(traces().texts().empty());
  EXPECT_TRUE(collect().empty());
  EXPECT_EQ(node("L1")._counts, counts({{cell(1, 2), 1}}));
}

TEST_F(LinkRealStatisticTest, DelAlarmOfALinkWithoutANodeFilesItWithMinusOne) {
  stat->delAlarm(makeAlm(1, 3, 2, "NE1", "", "L1"));
  // Deleting from a link with no node creates one with -1 in cell 9.
  EXPECT_EQ(node("L1")._counts, counts({{cell(3, 2), -1}}));
  EXPECT_EQ(collect().size(), 1u);

  stat->delAlarm(makeAlm(2, 1, 1, "NE1", "", ""));
  stat->delAlarm(makeAlm(3, 4, 1, "NE1", "", "L2"));
  ObjectStatNode none;
  // Neither the alarm with an empty link nor the status-4 alarm on L2 creates a node.
  EXPECT_EQ(stat->getNode("L2", none), FM_NODE_NOT_EXIST);
  EXPECT_TRUE(collect().empty());
}

// The counts come from the alarms of the status map; of the host's link data
// only the links it names are taken (a second read of its table could
// differ from the map's).
TEST_F(LinkRealStatisticTest, InitCountsTheAlarmsAndFlagsOnlyLinksWithAMaxLevel) {
  const std::vector<bool> counted =
      initWith({{"L1", counts({{cell(1, 2), 5}})},  // differs from its alarms
                {"L3", {0, 0, 1, 0, 5}}},           // of the wrong length: never read
               {{makeAlm(1, 1, 2, "NE1", "", "L1"), false},
                {makeAlm(2, 2, 1, "NE1", "", "L1"), false},
                {makeAlm(3, 2, 1, "NE1", "", "L2"), false},
                {makeAlm(4, 2, 1, "NE1", "", "L2"), false},
                {makeAlm(5, 4, 1, "NE1", "", "L2"), false}});
  // No alarm is held and none is on a deleted link, so all five are counted.
  EXPECT_EQ(counted, std::vector<bool>(5, true));
  // The count is 2 because the host names L1 and L3.
  EXPECT_EQ(traces().count("LinkRealStatistic::init, get link stat node number is: 2"), 1u);
  for (const char* link : {"L1", "L3"}) {
    EXPECT_EQ(traces().count(std::string("LinkRealStatistic::init, link ") + link +
                             ": the host's counts differ from its alarm table's, counted from "
                             "the table"),
              1u);
  }

  struct Expect {
    const char* link;
    std::vector<long> counts;
    long maxLevel;
    bool changed;
  };
  for (const Expect& e :
       {Expect{"L1", counts({{cell(1, 2), 1}, {cell(2, 1), 1}}), 2, true},
        Expect{"L2", counts({{cell(2, 1), 2}}), 0, false}, Expect{"L3", counts({}), 0, false}}) {
    SCOPED_TRACE(e.link);
    ObjectStatNode n = node(e.link);
    EXPECT_EQ(n._counts, e.counts);
    EXPECT_EQ(n._maxLevel, e.maxLevel);
    EXPECT_EQ(n._maxLevelChanged, e.changed);
    // Every node is stamped with the current time at init.
    EXPECT_EQ(n._timestamp, clock().now());
  }
  EXPECT_EQ(collect().size(), 3u);

  stat->addAlarm(makeAlm(6, 1, 1, "NE1", "", "L2"));
  // After init, addAlarm adds to the counts init built.
  EXPECT_EQ(node("L2")._counts, counts({{cell(1, 1), 1}, {cell(2, 1), 2}}));
}

// A start-up again: a link that has a node keeps it and counts there only
// the alarms it does not hold; on a link marked deleted nothing is counted.
TEST_F(LinkRealStatisticTest, InitKeepsAFiledLinkAndCountsOnlyWhatItDoesNotHold) {
  const quilmfm::StatusAlm_t held = makeAlm(1, 1, 2, "NE1", "", "L1");
  stat->addAlarm(held);
  stat->addAlarm(makeAlm(2, 1, 2, "NE1", "", "L9"));
  stat->deleteMO("L9");
  const std::vector<bool> counted =
      initWith({{"L1", counts({})}}, {{held, true},
                                      {makeAlm(3, 3, 1, "NE1", "", "L1"), false},
                                      {makeAlm(4, 1, 1, "NE1", "", "L9"), false}});
  EXPECT_EQ(counted, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(node("L1")._counts, counts({{cell(1, 2), 1}, {cell(3, 1), 1}}));
  // L9 keeps its node even though the host does not name it.
  EXPECT_EQ(node("L9")._counts, counts({}));
}

TEST_F(LinkRealStatisticTest, InitWithoutLinksFilesNothing) {
  initWith({});
  EXPECT_EQ(traces().count("LinkRealStatistic::init, get link stat node number is: 0"), 1u);
  std::list<ObjectStatNode> all;
  long ts = 0;
  // ts 0 asks for every node; none exists.
  stat->getAllNodes(all, ts);
  EXPECT_TRUE(all.empty());
}

TEST_F(LinkRealStatisticTest, QueriesReachTheLinkSet) {
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "A.1"));
  clock().advance(5);
  stat->addAlarm(makeAlm(2, 1, 2, "NE1", "", "B.1"));

  std::list<ObjectStatNode> out;
  long ts = clock().now();
  // B.1 was added at ts and A.1 five ticks earlier; only B.1 comes back.
  stat->getAllNodes(out, ts);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front()._oid, "B.1");

  out.clear();
  ts = clock().now();
  // A.1, stamped five ticks before ts, is still returned by the "A" pattern query.
  stat->getNodeLike("A", out, ts);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front()._oid, "A.1");
}

}  // namespace
