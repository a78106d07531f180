// Audits beside the alarm path, on threads of their own: every audit of a
// sound statistic finds no drift while alarms are stored, changed and
// deleted, empty objects deleted, and the publishing collection and a
// query run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event/GXFMRealStatEvtSendTask.h"
#include "host/CurAlmMgr.h"
#include "process/StatisticAudit.h"
#include "process_fixture.h"
#include "query/RealTimeStatisticTask.h"
#include "support/Stalls.h"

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

// A refresh or a start-up on another thread rebuilds the NE tree under more
// than one hold of its lock, noting no alarm in the audit's journal: an
// audit that copies the tree while the rebuild is in flight must copy it
// again once the rebuild has ended, or it compares a tree half rebuilt with
// the recount and reports every node as drift. The rebuilding thread is held
// inside the rebuild (after its first hold of the tree) while the audit
// waits for the tree's lock, so that the audit's copy comes right then.
TEST_F(AuditConcurrencyTest, RebuildInFlightBesideAnAuditIsNoDrift) {
  struct Case {
    const char* name;
    bool startUp;
  };
  for (const Case c : {Case{"a refresh", false}, Case{"a start-up again", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<AlmRecord_t> table;
    for (long id = 1; id <= 60; ++id) {
      table.push_back(alarmOn(id, static_cast<int>(id % 5), static_cast<int>(id % 7), id % 3 + 1,
                              static_cast<int>(id % 4) + 1, 1));
    }
    CurAlmMgr::instance("tbl_cur_alm")->setTable(table);
    ASSERT_EQ(process().initialize(), quilmfm::FM_OK);

    // The refresh is held at its first reading of the clock, as it counts
    // its first alarm; the start-up as it leaves the tree emptied.
    StallingClock stalling;
    quilmcommon::ScopedClock installed(stalling);
    std::shared_ptr<HoldingTraceSink> sink;
    std::atomic<std::thread::id> rebuilder{std::thread::id()};
    std::thread rebuild;
    std::atomic<bool> held{false};
    bool first = true;
    quilmfm::StatisticAudit::Settings settings;
    settings.alarmSlice = 1 << 20;  // the map in one slice, the tree in one
    settings.nodeSlice = 1 << 20;
    settings.betweenSlices = [&] {
      if (!first) return;
      first = false;
      // The map is copied: the rebuild starts, and the audit goes on to copy
      // the tree once it is held.
      if (c.startUp) {
        sink = HoldingTraceSink::install();
        sink->holdAtMark("NEAlarmNodeManager::clear", false);
      } else {
        stalling.arm([&rebuilder] { return std::this_thread::get_id() == rebuilder.load(); });
      }
      rebuild = std::thread([&] {
        rebuilder = std::this_thread::get_id();
        if (c.startUp) {
          process().initialize();
        } else {
          process().refreshRTStatData();
        }
      });
      held = c.startUp ? sink->waitHeld() : stalling.waitStalled();
    };
    quilmfm::AuditReport report;
    std::thread auditor([&] { report = quilmfm::StatisticAudit::run(settings); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(held) << "the rebuild was never held";
    // Time for the audit to wait for the tree's lock, which the held thread
    // has; released, it hands the lock to the audit before it goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (sink) sink->release();
    stalling.release();
    auditor.join();
    if (rebuild.joinable()) rebuild.join();
    if (sink) sink->uninstall();

    EXPECT_TRUE(report.ran);
    EXPECT_EQ(report.drift, 0u) << (report.examples.empty() ? "" : report.examples.front().fdn);
    EXPECT_GT(report.reslices, 0u);
    EXPECT_EQ(quilmfm::StatisticAudit::run().drift, 0u);
    // The refresh started the publishing thread, which pauses on this clock.
    stalling.releaseAll();
    quilmfm::GXFMRealStatEvtSendTask::destroy();
  }
}

}  // namespace
}  // namespace rtstat_test
