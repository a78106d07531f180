// Start-up of the processing singleton and the dispatch of the server's
// messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "host/EventBase.h"
#include "host/HostServices.h"
#include "process_fixture.h"

namespace rtstat_test {
namespace {

using quilmfm::AlmRecord_t;
using quilmfm::BoardAlarmStatistic;
using quilmfm::CurAlmMgr;
using quilmfm::FM_OK;
using quilmfm::NERealStatistic;
using quilmfm::ObjectStatNode;
using quilmfm::StatusAlm_t;

// The host's current-alarm table. Tests fill it before initialize() reads it, and it gives the
// alarm records that posted messages refer to.
CurAlmMgr* table() { return CurAlmMgr::instance("tbl_cur_alm"); }

// Captures the events sent on the server's event channel.
class EventCapture {
 public:
  // Subscribes in the constructor and keeps a copy of each event. The destructor unsubscribes, so
  // a capture made in one loop pass sees none of the events sent after it goes.
  EventCapture()
      : m_id(quilmem::EventChannel::instance()->subscribe(
            [this](const quilmem::EventBase& e) { m_events.push_back(e); })) {}
  ~EventCapture() { quilmem::EventChannel::instance()->unsubscribe(m_id); }
  const std::vector<quilmem::EventBase>& events() const { return m_events; }

 private:
  std::vector<quilmem::EventBase> m_events;
  int m_id;
};

using StartupTest = ProcessTest;

TEST_F(StartupTest, LoadsMapAndStatisticsFromTheHost) {
  quilmfm::CRecStringMap::Instance()->setAlmLevelCount(6);
  AlmRecord_t special = boardAlarm(2, 1, 1, 1).on("NE1", "NE1.B1");
  special.lSpecialAlmStatus = 3;
  // The table holds ids 1, 2, 1 and 4. The map keeps only ids 1 and 4: list id 2, with a special
  // status set, is left out, and the second list id 1 (on NE2) is dropped, so NE2 never gets a
  // node.
  table()->setTable(
      {boardAlarm(1, 1, 1, 2).on("NE1", "NE1.B1"), special,
       boardAlarm(1, 1, 3, 1).on("NE2", "NE2.B1"),  // same list id: the first one wins
       boardAlarm(4, 1, 4, 1).on("NE1", "NE1.B2")});
  std::vector<long> linkCounts(18, 0);
  // With six levels, cell index (status − 1) × 6 + (level − 1) gives 0 × 6 + 1 = 1 for status 1,
  // level 2. Eighteen cells means three statuses.
  linkCounts[1] = 3;  // status 1, level 2
  table()->setLinkData({{"L9", linkCounts}});

  EXPECT_FALSE(process().IsInited());
  EXPECT_EQ(FM_OK, process().initialize());
  EXPECT_TRUE(process().IsInited());

  EXPECT_EQ(6, ObjectStatNode::getLevelCount());
  const std::map<long, StatusAlm_t> map = process().statusAlarms();
  ASSERT_EQ(2u, map.size());
  EXPECT_EQ("NE1.B1", map.at(1).strFDN);
  EXPECT_EQ(1, map.at(1).lStatus);
  EXPECT_EQ(4, map.at(4).lStatus);
  EXPECT_EQ(oneAlarm(1, 2), neCells("NE1"));
  EXPECT_EQ(noAlarm(), neCells("NE1.B2"));  // status 4: node made, nothing counted
  ObjectStatNode node;
  EXPECT_EQ(quilmfm::FM_NODE_NOT_EXIST, NERealStatistic::instance()->getNode("NE2", node));
  // Filed because the host names it, counted from the table, which holds no
  // alarm of it: the host's figures are a second read of the table.
  EXPECT_EQ(noAlarm(), linkCells("L9"));
  EXPECT_EQ(1u, traces().count("LinkRealStatistic::init, link L9: the host's counts differ from "
                               "its alarm table's, counted from the table"));

  // Each start-up raises the init count by one, here from 0 to 1.
  EXPECT_EQ(1, quilmfm::CFMServiceFlag::instance()->GetInitCnt());
  EXPECT_EQ(
      1u, traces().count("RealStatProcess::RealStatAlms>>RST:Csn;ListId;FDN;DevCsn;Confirm;Restore;"
                         "Level;Category;"));
  EXPECT_EQ(1u, traces().count("RealStatProcess::initStatAlmData, m_statusAlmMap.size():2"));
}

TEST_F(StartupTest, NotifiesOnlyWhenTheInitCountReachesTwo) {
  struct Case {
    long countBefore;
    bool notified;
  };
  // A start-up from counts 0, 1 and 2 leaves counts 1, 2 and 3. Only reaching 2 sends the DataInit
  // event, and the other two trace that another start-up is in progress.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.countBefore);
    // TearDown and SetUp reset the singletons and traces between cases, so each case starts from
    // an empty statistic.
    TearDown();
    SetUp();
    quilmfm::CFMServiceFlag::instance()->setInitCnt(c.countBefore);
    EventCapture capture;

    EXPECT_EQ(FM_OK, process().initialize());

    EXPECT_TRUE(process().IsInited());
    EXPECT_EQ(c.countBefore + 1, quilmfm::CFMServiceFlag::instance()->GetInitCnt());
    ASSERT_EQ(c.notified ? 1u : 0u, capture.events().size());
    EXPECT_EQ(c.notified, traces().contains("RealStatPlugin::initialize send DataInit ok event"));
    EXPECT_EQ(!c.notified, traces().contains("RealStatPlugin::initialize,another data initing..."));
    if (c.notified) {
      const quilmfm::CAlmInfoNotify notify(capture.events().front());
      EXPECT_EQ("fmOtherNotify", notify.getEventType());
      EXPECT_EQ("VEMO_EVENT", notify.getSourceClass());
      EXPECT_EQ(62, notify.getoperationid());
      EXPECT_EQ(-1, notify.geterrorcode());
      EXPECT_EQ(-1, notify.getsessionid());
      EXPECT_EQ("FMSTART", notify.getaddition());
    }
  }
}

TEST_F(StartupTest, FailedNotificationIsNotReportedAsSent) {
  quilmfm::CFMServiceFlag::instance()->setInitCnt(1);
  // The send fails, yet start-up still returns FM_OK and counts as done. Only the failure trace is
  // written.
  quilmem::EventChannel::instance()->setSendFails(true);

  EXPECT_EQ(FM_OK, process().initialize());

  EXPECT_TRUE(process().IsInited());
  EXPECT_FALSE(traces().contains("send DataInit ok event"));
  EXPECT_TRUE(traces().contains("RealStatPlugin::initialize send DataInit event failed"));
}

TEST_F(StartupTest, AlarmsAreCountedOnceWhateverCameBefore) {
  // An alarm processed before start-up, and a second start, must not count
  // the map's alarms twice in the NE tree.
  table()->addAlarm(boardAlarm(1, 1, 1, 2));
  // The alarm is counted once before any start-up. Each later initialize must give the same single
  // count, so start-up rebuilds the counts rather than adding to them.
  process().processMessage(postMessage(1, {boardAlarm(1, 1, 1, 2)}));
  ASSERT_EQ(oneAlarm(1, 2), neCells("NE1"));

  EXPECT_EQ(FM_OK, process().initialize());
  EXPECT_EQ(oneAlarm(1, 2), neCells("NE1"));
  EXPECT_EQ(FM_OK, process().initialize());
  EXPECT_EQ(oneAlarm(1, 2), neCells("NE1"));
  EXPECT_EQ(1u, process().statusAlarms().size());
}

using DispatchTest = ProcessTest;

TEST_F(DispatchTest, PostProcessListsByOpCode) {
  table()->addAlarm(boardAlarm(1, 1, 1, 2));
  struct Step {
    unsigned int opCode;
    long operateTimes;
    bool presentAfter;
  };
  // The counter rises by one at each step. Op codes 1 and 16 leave the alarm stored and counted,
  // and 7 and 9 take it out. Op code 1 after a 7 stores it again.
  const Step steps[] = {{1, 1, true}, {16, 2, true}, {7, 3, false},
                        {1, 4, true}, {16, 5, true}, {9, 6, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "op code " << s.opCode << ", counter " << s.operateTimes);
    traces().clear();
    process().processMessage(postMessage(s.opCode, {boardAlarm(1, s.operateTimes, 1, 2)}));
    EXPECT_EQ(s.presentAfter ? 1u : 0u, process().statusAlarms().size());
    EXPECT_EQ(s.presentAfter ? oneAlarm(1, 2) : noAlarm(), neCells("NE1"));
    // Op code 16 writes no trace at all on an alarm that is already stored.
    if (s.opCode == 16) {
      EXPECT_TRUE(traces().texts().empty());
    }
  }
}

TEST_F(DispatchTest, IgnoresOtherAndMismatchedMessages) {
  table()->addAlarm(boardAlarm(1, 1, 1, 2));
  BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(1, "NE1", {"NE1.B1"});
  process().processMessage(postMessage(1, {boardAlarm(1, 1, 1, 2)}));
  traces().clear();

  // Type 3, and types 2, 4 and 5 carried by the wrong class, and no message.
  for (int type : {3, 2, 4, 5}) {
    // Types 2, 4 and 5 sent in the generic message class must be ignored, as must an empty
    // reference.
    process().processMessage(
        CountedRef<quilmFWMsg::Message>(std::make_shared<quilmfm::OtherMessage>(type)));
  }
  process().processMessage(CountedRef<quilmFWMsg::Message>());

  EXPECT_TRUE(traces().texts().empty());
  EXPECT_EQ(1u, process().statusAlarms().size());
  EXPECT_EQ(oneAlarm(1, 2), neCells("NE1"));
  std::list<ObjectStatNode> boards;
  // The board statistic started for session 1 is still there, so the ignored messages did not end
  // it.
  EXPECT_EQ(FM_OK, BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic("NE1", boards));
}

TEST_F(DispatchTest, DeletedObjectReachesBoardLinkAndNEInOrder) {
  table()->addAlarm(boardAlarm(1, 1, 1, 2, "L1"));
  BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(1, "NE1", {"NE1.B1"});
  process().processMessage(postMessage(1, {boardAlarm(1, 1, 1, 2, "L1")}));
  traces().clear();

  process().processMessage(CountedRef<quilmFWMsg::Message>(
      std::make_shared<quilmfm::DeleteMOMessage>(quilmfm::MODelInfo_t{"NE1", 0})));

  std::vector<std::string> deletes;
  for (const std::string& f : traces().functions()) {
    // Only the statistics' own deleteMO entries are kept, not those of their node managers.
    if (f.find("::deleteMO") != std::string::npos && f.find("Manager") == std::string::npos) {
      deletes.push_back(f);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"BoardAlarmStatistic::deleteMO",
                                      "LinkRealStatistic::deleteMO", "NERealStatistic::deleteMO"}),
            deletes);
  std::list<ObjectStatNode> boards;
  EXPECT_EQ(quilmfm::FM_NODE_NOT_EXIST,
            BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic("NE1", boards));
  EXPECT_EQ(noAlarm(), neCells("NE1"));
  // NE1 is not a link, so deleting it leaves L1's count in place.
  EXPECT_EQ(oneAlarm(1, 2), linkCells("L1"));  // not a link: the link keeps its alarm

  // L1 is only a link, so the board statistic traces that it found no NE of that name.
  process().processMessage(CountedRef<quilmFWMsg::Message>(
      std::make_shared<quilmfm::DeleteMOMessage>(quilmfm::MODelInfo_t{"L1", 0})));
  EXPECT_EQ(noAlarm(), linkCells("L1"));
  EXPECT_TRUE(traces().contains("BoardAlarmStatistic::deleteMO : Can't find ne object : L1!"));
  // Deletions leave the alarm status map alone.
  EXPECT_EQ(1u, process().statusAlarms().size());
}

TEST_F(DispatchTest, SessionEndReachesBoardStatistic) {
  BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(1, "NE1", {"NE1.B1"});
  BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(2, "NE2", {"NE2.B1"});

  // Session 1's end removes only the board statistic it started; session 2's statistic for NE2
  // stays.
  process().processMessage(
      CountedRef<quilmFWMsg::Message>(std::make_shared<quilmfm::SessionCleanMessage>(1UL)));

  std::list<ObjectStatNode> boards;
  EXPECT_EQ(quilmfm::FM_NODE_NOT_EXIST,
            BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic("NE1", boards));
  EXPECT_EQ(FM_OK, BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic("NE2", boards));
}

}  // namespace
}  // namespace rtstat_test
