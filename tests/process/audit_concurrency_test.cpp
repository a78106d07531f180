// Audits beside the alarm path, on threads of their own: every audit of a
// sound statistic finds no drift while alarms are stored, changed and
// deleted, empty objects deleted, and the publishing collection and a
// query run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/CurAlmMgr.h"
#include "process/StatisticAudit.h"
#include "process_fixture.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_test {
namespace {

using quilmfm::AlmRecord_t;
using quilmfm::CurAlmMgr;

AlmRecord_t alarmOn(long listId, int ne, int object, long status, int level, long operateTimes) {
  const std::string neFdn = "NE" + std::to_string(ne);
  return boardAlarm(listId, operateTimes, status, level,
                    listId % 4 == 0 ? "L" + std::to_string(listId % 3) : "")
      .on(neFdn, neFdn + ".R" + std::to_string(object % 3) + ".S" + std::to_string(object));
}

using AuditConcurrencyTest = ProcessTest;

TEST_F(AuditConcurrencyTest, AuditsBesideTheAlarmPathFindNoDrift) {
  std::vector<AlmRecord_t> table;
  for (long id = 1; id <= 400; ++id) {
    table.push_back(alarmOn(id, static_cast<int>(id % 7), static_cast<int>(id % 11),
                            id % 3 + 1, static_cast<int>(id % 4) + 1, 1));
  }
  CurAlmMgr::instance("tbl_cur_alm")->setTable(table);
  ASSERT_EQ(process().initialize(), quilmfm::FM_OK);

  std::atomic<bool> done{false};
  std::thread feed([&] {
    long next = 1000;
    for (int round = 0; round < 300; ++round) {
      std::vector<AlmRecord_t> lists[2];
      for (int i = 0; i < 5; ++i, ++next) {
        AlmRecord_t fresh = alarmOn(next, static_cast<int>(next % 9), static_cast<int>(next % 13),
                                    next % 3 + 1, static_cast<int>(next % 4) + 1, 1);
        CurAlmMgr::instance("tbl_cur_alm")->addAlarm(fresh);
        lists[0].push_back(fresh);
        // An alarm of the table changed, one of the last round deleted.
        lists[0].push_back(alarmOn(1 + (next % 400), static_cast<int>((1 + next % 400) % 7),
                                   static_cast<int>((1 + next % 400) % 11), 3, 1, 2 + round));
        if (round > 0) {
          lists[1].push_back(alarmOn(next - 5, static_cast<int>((next - 5) % 9),
                                     static_cast<int>((next - 5) % 13), 1, 1, 5));
        }
      }
      process().processMessage(postMessage(1, lists[0], round));
      process().processMessage(postMessage(quilmfm::OPCODE_DELETE_A, lists[1], round));
      if (round % 50 == 7) {
        // An object that holds no alarm: the tree changes shape only.
        quilmfm::MODelInfo_t object;
        object.strFDN = "NE9.Empty" + std::to_string(round);
        AlmRecord_t empty = alarmOn(900000 + round, 9, 0, 1, 1, 1);
        empty.strFDN = object.strFDN;
        CurAlmMgr::instance("tbl_cur_alm")->addAlarm(empty);
        process().processMessage(postMessage(1, {empty}, round));
        empty.lOperateTimes = 2;
        process().processMessage(postMessage(quilmfm::OPCODE_DELETE_A, {empty}, round));
        process().processMessage(CountedRef<quilmFWMsg::Message>(
            std::make_shared<quilmfm::DeleteMOMessage>(object)));
      }
    }
    done = true;
  });
  std::thread reader([&] {
    while (!done) {
      std::list<quilmfm::NEStatus_t> changed;
      quilmfm::RealTimeStatisticTask::instance()->getNewNEStatus(changed);
      std::list<quilmfm::NEStatus_t> all;
      long timestamp = 0;
      quilmfm::RealTimeStatisticTask::instance()->getNEStatus(all, timestamp);
    }
  });

  quilmfm::StatisticAudit::Settings settings;
  settings.alarmSlice = 16;
  settings.nodeSlice = 8;
  settings.finalLimit = 8;
  int audits = 0;
  while (!done || audits < 3) {
    const quilmfm::AuditReport report = quilmfm::StatisticAudit::run(settings);
    ASSERT_TRUE(report.ran);
    EXPECT_EQ(report.drift, 0u) << "audit " << audits;
    ++audits;
  }
  feed.join();
  reader.join();
  EXPECT_EQ(quilmfm::StatisticAudit::run().drift, 0u);
}

}  // namespace
}  // namespace rtstat_test
