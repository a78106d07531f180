// The full refresh: the NE statistic rebuilt from the status map and the next
// publishing cycle reporting every status with time stamp 0.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "event/GXFMRealStatEvtSendTask.h"
#include "host/AlmRecord.h"
#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"
#include "support/AlarmRecords.h"
#include "support/HostFixture.h"
#include "support/PublishDriver.h"

using quilmfm::AlmRecord_t;
using quilmfm::GXFMRealStatEvtSendTask;
using quilmfm::RealStatProcess;
using Strings = std::vector<std::string>;

namespace {

AlmRecord_t record(long listId, char level, char confirm, char restore, const std::string& ne,
                   const std::string& fdn) {
  return rtstat_test::AlarmRecord(listId).on(ne, fdn).level(level).flags(confirm, restore);
}

class FullRefreshTest : public rtstat_test::HostTest {
 protected:
  void TearDown() override {
    clock().releaseAll();  // or the stop would wait for the pause for ever
    quilmfm::RealStatLifecycle::stop();
    HostTest::TearDown();
  }
};

TEST_F(FullRefreshTest, RebuildsTheNEStatisticAndPublishesEverything) {
  quilmfm::CurAlmMgr* table = quilmfm::CurAlmMgr::instance("tbl_cur_alm");
  table->setTable({record(1, 2, 0, 0, "ne1", "ne1.b1"), record(2, 1, 1, 0, "ne2", ""),
                   record(3, 1, 1, 1, "ne3", "")});  // the last one: status 4, not counted
  ASSERT_EQ(quilmfm::FM_OK, RealStatProcess::instance()->initialize());
  rtstat_test::PublishRecorder recorder;
  GXFMRealStatEvtSendTask* task = rtstat_test::startSendTask(clock());

  // A count that the map does not hold disappears with the rebuild.
  quilmfm::NERealStatistic::instance()->addAlarm(rtstat_test::makeAlm(9, 1, 1, "ne9"));
  table->resetCalls();
  RealStatProcess::instance()->refreshRTStatData();
  EXPECT_EQ(1, table->checkCalls());
  EXPECT_EQ(3u, table->lastCheckedSize());
  EXPECT_TRUE(task->isStatAllMode());

  std::list<quilmfm::NEStatus_t> all;
  long timestamp = 0;
  quilmfm::RealTimeStatisticTask::instance()->getNEStatus(all, timestamp);
  const Strings expected{"ne1#1:1/1/2,", "ne1.b1#2:1/1/2,", "ne2#1:1/3/1,"};
  EXPECT_EQ(expected, rtstat_test::describe(all));

  ASSERT_TRUE(rtstat_test::runCycle(clock(), task));
  const auto sent = recorder.events();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0, sent[0].timeStamp);
  EXPECT_EQ(expected, sent[0].statuses);
  EXPECT_FALSE(task->isStatAllMode());
}

}  // namespace
