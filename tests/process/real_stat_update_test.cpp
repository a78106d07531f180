// The per-alarm update: sequences of post-processed lists against the status
// map and the board, link and NE statistics.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "process_fixture.h"

namespace rtstat_test {
namespace {

using quilmfm::AlmRecord_t;
using quilmfm::BoardAlarmStatistic;
using quilmfm::LinkRealStatistic;
using quilmfm::NERealStatistic;
using quilmfm::ObjectStatNode;
using quilmfm::StatusAlm_t;

struct Step {
  unsigned int opCode;
  std::vector<AlmRecord_t> records;
};

rtstat_test::AlarmRecord a(long operateTimes, long status, int level = 2,
                           const std::string& link = "") {
  return boardAlarm(1, operateTimes, status, level, link);
}

// Alarm 1 after the setup steps and the checked step. The expected map entry
// is given explicitly; the three statistics must then count exactly that
// entry. "touched" tells whether the checked step reached the NE or the link
// statistic at all (their records of changed nodes).
struct UpdateCase {
  const char* name;
  std::vector<Step> setup;
  Step step;
  bool present;
  long status;
  int level;
  long operateTimes;
  const char* link;
  bool neTouched;
  bool linkTouched;
  const char* trace;  // a part of some trace line of the checked step, or ""
  bool inTable = true;
};

// clang-format off
const std::vector<UpdateCase>& updateCases() {
  // name, setup steps, checked step,
  //   present, status, level, counter, link, NE touched, link touched, trace[, in table]
  static const std::vector<UpdateCase> cases = {
      {"new alarm", {}, {1, {a(1, 1)}},
       true, 1, 2, 1, "", true, false, ""},
      {"new alarm on a link", {}, {1, {a(1, 1, 2, "L1")}},
       true, 1, 2, 1, "L1", true, true, ""},
      {"same state again rewrites only the counter", {{1, {a(1, 1, 2, "L1")}}}, {1, {a(2, 1, 2, "L1")}},
       true, 1, 2, 2, "L1", false, false, ""},
      {"older counter is dropped", {{1, {a(5, 1)}}}, {1, {a(3, 3)}},
       true, 1, 2, 5, "", false, false,
       "stat order occur exception;Csn:77, lListId:1, operatetimes [5/3] ,status: [1/3]"},
      {"equal counter is accepted", {{1, {a(5, 1)}}}, {1, {a(5, 3, 4)}},
       true, 3, 4, 5, "", true, false, ""},
      {"status 4 to 1 starts counting", {{1, {a(1, 4)}}}, {1, {a(2, 1)}},
       true, 1, 2, 2, "", true, false, ""},
      {"status 1 to 4 stops counting", {{1, {a(1, 1, 2, "L1")}}}, {1, {a(2, 4, 2, "L1")}},
       true, 4, 2, 2, "L1", true, true, ""},
      {"level and link change move every count", {{1, {a(1, 1, 2, "L1")}}}, {1, {a(2, 1, 3, "L2")}},
       true, 1, 3, 2, "L2", true, true, ""},
      {"link-only change from none touches only the link", {{1, {a(1, 1)}}}, {1, {a(2, 1, 2, "L1")}},
       true, 1, 2, 2, "L1", false, true, ""},
      {"link-only change between links", {{1, {a(1, 1, 2, "L1")}}}, {1, {a(2, 1, 2, "L2")}},
       true, 1, 2, 2, "L2", false, true, ""},
      {"second record of a list compared with the first's state", {{1, {a(1, 1)}}},
       {1, {a(3, 3), a(2, 2)}},
       true, 3, 2, 3, "", true, false, "operatetimes [3/2]"},
      {"new and changed in one list", {}, {1, {a(1, 1), a(2, 2, 1)}},
       true, 2, 1, 2, "", true, false, ""},
      {"delete with equal counter keeps the alarm", {{1, {a(5, 1, 2, "L1")}}}, {7, {a(5, 1)}},
       true, 1, 2, 5, "L1", false, false, ""},
      {"delete with greater counter removes it", {{1, {a(5, 1, 2, "L1")}}}, {9, {a(6, 3)}},
       false, 0, 0, 0, "", true, true, "RSD 77,1,NE1.B1,1,2"},
      {"delete of an unknown alarm", {}, {7, {a(1, 1)}},
       false, 0, 0, 0, "", false, false, ""},
      {"new alarm no longer in the table", {}, {1, {a(1, 1)}},
       false, 0, 0, 0, "", false, false,
       "RealStatProcess.alarm not exist in AlarmList;Csn:77, lListId:1", false},
      {"event flags and special status are filtered", {},
       {1, {a(1, 1).eventFlag(1), a(1, 1).eventFlag(2), a(1, 1).specialStatus(1)}},
       false, 0, 0, 0, "", false, false, "uiOldSize:3,real size():0, uiOpCode:1"},
  };
  return cases;
}
// clang-format on

class UpdateTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // The board session starts before the alarm is current, so the board
    // holds only what the alarm stream counts.
    BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(1, "NE1", {"NE1.B1"});
  }

  void send(const Step& step) { process().processMessage(postMessage(step.opCode, step.records)); }

  static std::vector<long> boardCells() {
    std::list<ObjectStatNode> nodes;
    EXPECT_EQ(quilmfm::FM_OK,
              BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic("NE1", nodes));
    EXPECT_EQ(1u, nodes.size());
    return nodes.empty() ? noAlarm() : nodes.front()._counts;
  }
};

TEST_F(UpdateTest, SequencesKeepMapAndStatisticsInStep) {
  for (const UpdateCase& c : updateCases()) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.inTable) {
      quilmfm::CurAlmMgr::instance("tbl_cur_alm")->addAlarm(a(1, 1));
    }
    for (const Step& s : c.setup) {
      send(s);
    }
    NERealStatistic::instance()->clearNewNodesSet();
    LinkRealStatistic::instance()->clearNewNodesSet();
    traces().clear();

    send(c.step);

    const std::map<long, StatusAlm_t> map = process().statusAlarms();
    ASSERT_EQ(c.present ? 1u : 0u, map.size());
    std::vector<long> counted = noAlarm();
    std::string link;
    if (c.present) {
      const StatusAlm_t& stored = map.begin()->second;
      EXPECT_EQ(1, stored.lListId);
      EXPECT_EQ(c.status, stored.lStatus);
      EXPECT_EQ(c.level, stored.cLevel);
      EXPECT_EQ(c.operateTimes, stored.lOperateTimes);
      EXPECT_EQ(c.link, stored.strLinkFDN);
      counted = oneAlarm(stored.lStatus, stored.cLevel);
      link = stored.strLinkFDN;
    }
    EXPECT_EQ(counted, neCells("NE1.B1"));
    EXPECT_EQ(counted, neCells("NE1"));
    EXPECT_EQ(counted, boardCells());
    EXPECT_EQ(link == "L1" ? counted : noAlarm(), linkCells("L1"));
    EXPECT_EQ(link == "L2" ? counted : noAlarm(), linkCells("L2"));

    std::list<ObjectStatNode> changed;
    NERealStatistic::instance()->getNewNodes(changed);
    EXPECT_EQ(c.neTouched, !changed.empty());
    changed.clear();
    LinkRealStatistic::instance()->getNewNodes(changed);
    EXPECT_EQ(c.linkTouched, !changed.empty());
    if (*c.trace != '\0') {
      EXPECT_TRUE(traces().contains(c.trace)) << c.trace;
    }
  }
}

TEST_F(UpdateTest, EveryUpdateRecordGetsItsRstLine) {
  AlmRecord_t longName = boardAlarm(2, 1, 1, 3);
  longName.strFDN = "NE1.B1." + std::string(2000, 'x');
  AlmRecord_t gone = boardAlarm(3, 1, 3, 4);
  gone.cCategory = -2;
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")->addAlarm(longName);

  process().processMessage(postMessage(1, {longName, gone}));

  std::vector<std::string> rst;
  for (const std::string& text : traces().texts(quilmfm::TRACE_INFO)) {
    if (text.rfind("RST:", 0) == 0) {
      rst.push_back(text);
    }
  }
  ASSERT_EQ(1u, rst.size());
  // The over-long line is cut to the 1023 characters the buffer holds.
  const std::string first = ("77;2;" + longName.strFDN).substr(0, 1023);
  EXPECT_EQ("RST:" + first + "\n" + "77;3;NE1.B1;5;1;0;4;-2\n", rst.front());
  // The alarm that is not current was not stored, but still has its line.
  EXPECT_TRUE(traces().contains("alarm not exist in AlarmList;Csn:77, lListId:3"));
  EXPECT_EQ(1u, process().statusAlarms().count(2));
}

TEST_F(UpdateTest, NoRstLineWhenLevelThreeIsNotWanted) {
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")->addAlarm(a(1, 1));
  quilmcommon::TraceClient::Instance()->setThreshold(quilmfm::TRACE_WARN);
  process().processMessage(postMessage(1, {a(1, 1)}));
  EXPECT_TRUE(traces().texts().empty());
  EXPECT_EQ(oneAlarm(1, 2), neCells("NE1"));
}

TEST_F(UpdateTest, MessageSerialDecidesBoardCounting) {
  // A second holder gets serial 1: changes from messages before it do not
  // reach it, later ones do; the other statistics count both.
  BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(1, "NE2", {"NE2.B1"});
  AlmRecord_t early = boardAlarm(1, 1, 1, 2);
  early.strNEFDN = "NE2";
  early.strFDN = "NE2.B1";
  AlmRecord_t late = early;
  late.lListId = 2;
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")->addAlarm(early);
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")->addAlarm(late);

  process().processMessage(postMessage(1, {early}, 0));
  process().processMessage(postMessage(1, {late}, 1));

  std::list<ObjectStatNode> nodes;
  ASSERT_EQ(quilmfm::FM_OK,
            BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic("NE2", nodes));
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(1, nodes.front().count(1, 2));
  ObjectStatNode ne;
  ASSERT_EQ(quilmfm::FM_OK, NERealStatistic::instance()->getNode("NE2", ne));
  EXPECT_EQ(2, ne.count(1, 2));
}

}  // namespace
}  // namespace rtstat_test
