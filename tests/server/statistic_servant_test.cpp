// The service servant called directly (no ORB call): what a client receives
// is what the query facade answers, result codes and time stamps included,
// also for unknown nodes and before the start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "link/LinkRealStatistic.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"
#include "server/StatisticServant.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::NEStatus_t;
using quilmfm::RealTimeStatisticTask;
using rtstat_test::makeAlm;

typedef std::tuple<std::string, long, std::vector<std::tuple<long, int, int>>> Row;

std::vector<Row> rows(const std::list<NEStatus_t>& statuses) {
  std::vector<Row> out;
  for (const NEStatus_t& s : statuses) {
    std::vector<std::tuple<long, int, int>> cells;
    for (const auto& c : s.lstAlmStat) cells.emplace_back(c.lNum, c.cStatus, c.cLevel);
    out.emplace_back(s.strFDN, s.lNodeType, cells);
  }
  return out;
}

Row row(const quilmfm::NEStatusRec& r) {
  std::vector<std::tuple<long, int, int>> cells;
  for (CORBA::ULong c = 0; c < r.lstAlmStat.length(); ++c) {
    cells.emplace_back(r.lstAlmStat[c].lNum, r.lstAlmStat[c].cStatus, r.lstAlmStat[c].cLevel);
  }
  return Row{r.strFDN.in(), r.lNodeType, cells};
}

std::vector<Row> rows(const quilmfm::NEStatusSeq& seq) {
  std::vector<Row> out;
  for (CORBA::ULong i = 0; i < seq.length(); ++i) out.push_back(row(seq[i]));
  return out;
}

quilmfm::FdnSeq fdnSeq(const std::vector<std::string>& fdns) {
  quilmfm::FdnSeq seq;
  seq.length(static_cast<CORBA::ULong>(fdns.size()));
  for (size_t i = 0; i < fdns.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = fdns[i].c_str();
  return seq;
}

class ServantTest : public rtstat_test::HostTest {
 protected:
  void TearDown() override {
    quilmfm::RealStatLifecycle::stop();
    HostTest::TearDown();
  }
  RealTimeStatisticTask* facade() { return RealTimeStatisticTask::instance(); }

  int refreshes = 0;
  std::shared_mutex gate;
  rtstat::server::StatisticServant servant{[this] { ++refreshes; }, &gate};
};

TEST_F(ServantTest, AnswersAsTheFacadeDoes) {
  // Before the start-up the full query fails and leaves the time stamp.
  quilmfm::NEStatusSeq_var seq;
  CORBA::LongLong stamp = 42;
  EXPECT_EQ(servant.getNEStatus(seq.out(), stamp), quilmfm::FM_FAIL);
  EXPECT_EQ(stamp, 42);
  EXPECT_EQ(seq->length(), 0u);

  ASSERT_EQ(quilmfm::FM_OK, quilmfm::RealStatProcess::instance()->initialize());
  quilmfm::NERealStatistic::instance()->addAlarm(makeAlm(1, 1, 2, "1.1", "1.1.2"));
  quilmfm::NERealStatistic::instance()->addAlarm(makeAlm(2, 3, 4, "1.5"));
  clock().advance(10);

  std::list<NEStatus_t> expected;
  long expectedStamp = 0;
  facade()->getNEStatus(expected, expectedStamp);
  stamp = 0;
  EXPECT_EQ(servant.getNEStatus(seq.out(), stamp), quilmfm::FM_OK);
  EXPECT_EQ(stamp, expectedStamp);
  EXPECT_EQ(rows(seq.in()), rows(expected));
  ASSERT_EQ(seq->length(), 3u);  // 1.1, 1.1.2, 1.5

  // By FDN list: a missing FDN makes the answer partial.
  expected.clear();
  const long rc = facade()->getNEStatusbyfdn(1, {"1.5", "9.9"}, expected);
  EXPECT_EQ(rc, quilmfm::FM_PART_FOUND);
  EXPECT_EQ(servant.getNEStatusbyfdn(1, fdnSeq({"1.5", "9.9"}), seq.out()), rc);
  EXPECT_EQ(rows(seq.in()), rows(expected));

  // By prefix: the time stamp becomes the time of the query.
  clock().advance(5);
  stamp = 0;
  EXPECT_EQ(servant.getNEStatusbyLikefdn("1.1", seq.out(), stamp), quilmfm::FM_OK);
  EXPECT_EQ(stamp, clock().now());
  EXPECT_EQ(seq->length(), 2u);

  // One node; an unknown node is an empty record with the facade's code.
  quilmfm::NEStatusRec_var rec;
  EXPECT_EQ(servant.getNEAlarmInfo("1.1.2", rec.out()), quilmfm::FM_OK);
  EXPECT_EQ(row(rec.in()), (Row{"1.1.2", 2, {{1, 1, 2}}}));
  EXPECT_EQ(servant.getNEAlarmInfo("7.7", rec.out()), quilmfm::FM_NODE_NOT_EXIST);
  EXPECT_EQ(row(rec.in()), (Row{"", 0, {}}));

  // Board sessions on an NE without boards.
  quilmfm::BoardAlarmInfoSeq_var boards;
  std::list<quilmfm::FMBoardAlarmInfo> expectedBoards;
  const long boardRc = facade()->getBoardAlarmInfoStatistic("1.1", expectedBoards);
  EXPECT_EQ(servant.getBoardAlarmInfoStatistic("1.1", boards.out()), boardRc);
  EXPECT_EQ(boards->length(), expectedBoards.size());

  servant.requestFullRefresh();
  EXPECT_EQ(refreshes, 1);
}

// A board session's NE name is one FDN within its bound, and the sessions
// open at once are bounded: beyond either a start is refused with BAD_PARAM
// and its minor code, and keeps nothing; an end makes room again.
TEST_F(ServantTest, BoardSessionsAreBoundedInNameAndNumber) {
  using rtstat::server::StatisticServant;
  ASSERT_EQ(quilmfm::FM_OK, quilmfm::RealStatProcess::instance()->initialize());
  const auto minorOfStart = [this](CORBA::ULongLong session, const std::string& ne) {
    try {
      servant.startBoardAlarmInfoStatistic(session, ne.c_str(), fdnSeq({ne + ".b1"}));
    } catch (const CORBA::BAD_PARAM& e) {
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
      return e.minor();
    }
    return CORBA::ULong{0};
  };
  const long before = quilmfm::BoardAlarmStatistic::openSessions();
  EXPECT_EQ(minorOfStart(1, std::string(StatisticServant::kMaxFdnLength + 1, 'n')),
            StatisticServant::kMinorFdnTooLong);
  EXPECT_EQ(quilmfm::BoardAlarmStatistic::openSessions(), before);
  EXPECT_EQ(minorOfStart(1, std::string(StatisticServant::kMaxFdnLength, 'n')), 0u);

  const long first = quilmfm::BoardAlarmStatistic::openSessions();
  for (long i = first; i < StatisticServant::kMaxBoardSessions; ++i) {
    ASSERT_EQ(minorOfStart(static_cast<CORBA::ULongLong>(i + 2), "1.1"), 0u);
  }
  EXPECT_EQ(minorOfStart(99999, "1.2"), StatisticServant::kMinorTooManyBoardSessions);
  EXPECT_EQ(quilmfm::BoardAlarmStatistic::openSessions(), StatisticServant::kMaxBoardSessions);
  quilmfm::BoardAlarmInfoSeq_var boards;
  EXPECT_EQ(servant.getBoardAlarmInfoStatistic("1.2", boards.out()), quilmfm::FM_NODE_NOT_EXIST);

  servant.endBoardAlarmInfoStatistic(static_cast<CORBA::ULongLong>(first + 2), "1.1");
  EXPECT_EQ(minorOfStart(99999, "1.2"), 0u);
}

TEST_F(ServantTest, QueriesWaitWhileTheHostHoldsTheGate) {
  ASSERT_EQ(quilmfm::FM_OK, quilmfm::RealStatProcess::instance()->initialize());
  std::atomic<bool> answered{false};
  std::unique_lock<std::shared_mutex> held(gate);
  std::thread client([&] {
    quilmfm::NEStatusSeq_var seq;
    CORBA::LongLong stamp = 0;
    servant.getNEStatus(seq.out(), stamp);
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered);
  held.unlock();
  client.join();
  EXPECT_TRUE(answered);
}

}  // namespace
