// Start-up while the server's other threads already deliver alarms and ask
// for statuses: every alarm ends up counted exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/CurAlmMgr.h"
#include "process/StatisticAudit.h"
#include "process_fixture.h"
#include "query/RealTimeStatisticTask.h"
#include "support/Stalls.h"

namespace rtstat_test {
namespace {

using quilmfm::AlmRecord_t;
using quilmfm::StatusAlm_t;

// An alarm of status 1, level 2 on NE1.B1 of NE1 and on link.
AlmRecord_t linkAlarm(long listId, const std::string& link) {
  return boardAlarm(listId, 1, 1, 2, link);
}

class StartupConcurrencyTest : public ProcessTest {
 protected:
  quilmfm::CurAlmMgr* host() { return quilmfm::CurAlmMgr::instance("tbl_cur_alm"); }

  // The message of an alarm that the host's table holds already.
  void post(const AlmRecord_t& alarm) { process().processMessage(postMessage(1, {alarm})); }
  // The alarm leaves the host's table, then its delete is processed.
  void clear(const AlmRecord_t& alarm) {
    AlmRecord_t cleared = alarm;
    cleared.lOperateTimes = alarm.lOperateTimes + 1;
    host()->removeAlarm(alarm.lListId);
    process().processMessage(postMessage(quilmfm::OPCODE_DELETE_A, {cleared}));
  }

  // Every link of the map's alarms against a recount of the map.
  void expectLinksMatchTheMap() {
    std::map<std::string, std::vector<long>> expected;
    const long levels = quilmfm::ObjectStatNode::getLevelCount();
    for (const auto& entry : process().statusAlarms()) {
      const StatusAlm_t& a = entry.second;
      if (a.strLinkFDN.empty()) continue;
      std::vector<long>& cells = expected[a.strLinkFDN];
      cells.resize(static_cast<size_t>(3 * levels), 0);
      if (a.lStatus >= 1 && a.lStatus <= 3) {
        ++cells[static_cast<size_t>((a.lStatus - 1) * levels + (a.cLevel - 1))];
      }
    }
    for (const auto& link : expected) {
      EXPECT_EQ(link.second, linkCells(link.first)) << link.first;
    }
  }

  // Every NE and object node of the map's alarms against a recount of the
  // map: an NE counts all its alarms, an object the alarms raised on it.
  void expectCountsMatchTheMap() {
    const std::map<long, StatusAlm_t> map = process().statusAlarms();
    std::map<std::string, std::vector<long>> expected;
    const long levels = quilmfm::ObjectStatNode::getLevelCount();
    for (const auto& entry : map) {
      const StatusAlm_t& a = entry.second;
      std::set<std::string> oids{a.strNEFDN};
      if (!a.strFDN.empty()) oids.insert(a.strFDN);
      for (const std::string& oid : oids) {
        std::vector<long>& cells = expected[oid];
        cells.resize(static_cast<size_t>(3 * levels), 0);
        if (a.lStatus >= 1 && a.lStatus <= 3) {
          ++cells[static_cast<size_t>((a.lStatus - 1) * levels + (a.cLevel - 1))];
        }
      }
    }
    ASSERT_FALSE(expected.empty());
    for (const auto& node : expected) {
      EXPECT_EQ(node.second, neCells(node.first)) << node.first;
    }
  }
};

TEST_F(StartupConcurrencyTest, AlarmArrivingWhileTheNETreeIsBuiltIsCountedOnce) {
  StallingClock stalling;
  quilmcommon::ScopedClock installed(stalling);
  std::vector<AlmRecord_t> table;
  for (long id = 1; id <= 20; ++id) {
    table.push_back(boardAlarm(id, 1, 1, 2).on("NE" + std::to_string(id % 3), ""));
  }
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")->setTable(table);

  // Stall the start-up at its first node after the status map is loaded.
  std::atomic<std::thread::id> starterId{std::thread::id()};
  stalling.arm([this, &starterId] {
    return std::this_thread::get_id() == starterId.load() &&
           traces().count("RealStatProcess::initStatAlmData, m_statusAlmMap.size():20") > 0;
  });
  long result = 0;
  std::thread starter([&] {
    starterId = std::this_thread::get_id();
    result = process().initialize();
  });
  ASSERT_TRUE(stalling.waitStalled());

  // A new alarm, listed after every loaded one, on an NE being built.
  const AlmRecord_t late = boardAlarm(100, 1, 1, 2).on("NE1", "NE1.B7");
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")->addAlarm(late);
  std::thread messages([this, &late] { process().processMessage(postMessage(1, {late})); });
  // Time for the alarm to get as far as start-up lets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stalling.release();
  starter.join();
  messages.join();

  EXPECT_EQ(quilmfm::FM_OK, result);
  EXPECT_EQ(21u, process().statusAlarms().size());
  EXPECT_EQ(oneAlarm(1, 2), neCells("NE1.B7"));
  expectCountsMatchTheMap();
}

// Whether an alarm's message comes before a start-up, while it loads or
// after it, the alarm counts once on its link, as in the status map.
TEST_F(StartupConcurrencyTest, EveryAlarmCountsOnceOnItsLinkWhereverItsMessageFallsAroundStartUp) {
  const AlmRecord_t fourth = linkAlarm(4, "L");
  const AlmRecord_t onNewLink = linkAlarm(4, "L2");
  struct Case {
    const char* name;
    std::vector<AlmRecord_t> table;
    bool startedBefore;            // a start-up with the table came first
    std::function<void()> before;  // right before the start-up under test; may be null
    std::function<void()> during;  // on another thread while it loads; may be null
    std::function<void()> after;   // once it is done; may be null
    size_t mapSize;
    std::map<std::string, long> links;  // alarms of status 1, level 2 per link
  };
  const std::vector<AlmRecord_t> three = {linkAlarm(1, "L"), linkAlarm(2, "L"), linkAlarm(3, "L")};
  std::vector<AlmRecord_t> four = three;
  four.push_back(fourth);
  const Case cases[] = {
      {"new alarm, its message while a first start-up loads", three, false,
       [&] { host()->addAlarm(fourth); }, [&] { post(fourth); }, nullptr, 4, {{"L", 4}}},
      {"cleared alarm, its delete while a first start-up loads", four, false, nullptr,
       [&] { clear(fourth); }, nullptr, 3, {{"L", 3}}},
      {"new alarm on a new link, its message while a repeated start-up loads", three, true,
       [&] { host()->addAlarm(onNewLink); }, [&] { post(onNewLink); }, nullptr, 4,
       {{"L", 3}, {"L2", 1}}},
      {"new alarm, its message before the first start-up", three, false,
       [&] {
         host()->addAlarm(fourth);
         post(fourth);
       },
       nullptr, nullptr, 4, {{"L", 4}}},
      {"new alarm, its message after a repeated start-up", three, true,
       [&] { host()->addAlarm(fourth); }, nullptr, [&] { post(fourth); }, 4, {{"L", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StallingClock stalling;
    quilmcommon::ScopedClock installed(stalling);
    host()->setTable(c.table);
    if (c.startedBefore) {
      ASSERT_EQ(quilmfm::FM_OK, process().initialize());
    }
    if (c.before) c.before();
    traces().clear();

    std::atomic<std::thread::id> starterId{std::thread::id()};
    if (c.during) {
      // Stall the start-up at its first node of the link load.
      stalling.arm([this, &starterId] {
        return std::this_thread::get_id() == starterId.load() &&
               traces().contains("LinkRealStatistic::init, get link stat node number is");
      });
    }
    long result = 0;
    std::thread starter([&] {
      starterId = std::this_thread::get_id();
      result = process().initialize();
    });
    if (c.during) {
      const bool stalled = stalling.waitStalled();
      EXPECT_TRUE(stalled) << "the start-up never reached its link load";
      if (stalled) {
        std::thread messages(c.during);
        // Time for the message to get as far as start-up lets it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stalling.release();
        messages.join();
      }
      stalling.release();
    }
    starter.join();
    if (c.after) c.after();

    EXPECT_EQ(quilmfm::FM_OK, result);
    EXPECT_EQ(c.mapSize, process().statusAlarms().size());
    for (const auto& link : c.links) {
      std::vector<long> cells = noAlarm();
      cells[1] = link.second;  // status 1, level 2
      EXPECT_EQ(cells, linkCells(link.first)) << link.first;
    }
    expectLinksMatchTheMap();
    expectCountsMatchTheMap();
  }
}

// The host's table changes between the start-up's read of it into the status
// map and its read of the link counts: an alarm added there, its message
// posted afterwards (as a host does), counts once on its link, as the map
// holds it (the link counts come from the map's own read of the table, not
// from a second one, which would hold the alarm too).
TEST_F(StartupConcurrencyTest, AlarmAddedToTheTableDuringAStartUpCountsOnceOnItsLink) {
  host()->setTable({linkAlarm(1, "L")});
  const std::shared_ptr<HoldingTraceSink> sink = HoldingTraceSink::install();
  sink->holdAtLine("RealStatProcess::initStatAlmData, m_statusAlmMap.size():");
  long result = 0;
  std::thread starter([&] { result = process().initialize(); });
  const AlmRecord_t added = linkAlarm(2, "L");
  const bool held = sink->waitHeld();
  EXPECT_TRUE(held) << "the start-up never loaded the status map";
  if (held) host()->addAlarm(added);
  sink->release();
  starter.join();
  sink->uninstall();
  post(added);

  EXPECT_EQ(quilmfm::FM_OK, result);
  EXPECT_EQ(2u, process().statusAlarms().size());
  std::vector<long> cells = noAlarm();
  cells[1] = 2;  // status 1, level 2
  EXPECT_EQ(cells, linkCells("L"));
  expectLinksMatchTheMap();
  EXPECT_EQ(0u, quilmfm::StatisticAudit::run().drift);
}

// Start-up may run again while alarms flow and queries are answered: the level
// count it sets is read by every count and every query meanwhile.
TEST_F(StartupConcurrencyTest, RepeatedStartUpWhileAlarmsFlowAndQueriesRun) {
  std::vector<AlmRecord_t> table;
  for (long id = 1; id <= 30; ++id) {
    const std::string ne = "NE" + std::to_string(id % 4);
    table.push_back(
        boardAlarm(id, 1, 1 + id % 3, 1 + id % 4).on(ne, ne + ".B" + std::to_string(id % 5)));
  }
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")->setTable(table);
  ASSERT_EQ(quilmfm::FM_OK, process().initialize());
  quilmfm::CurAlmMgr* const host = quilmfm::CurAlmMgr::instance("tbl_cur_alm");

  std::atomic<bool> done{false};
  std::thread starter([&] {
    while (!done) {
      EXPECT_EQ(quilmfm::FM_OK, process().initialize());
    }
  });
  std::thread messages([&] {
    // New alarms raised, then half of them cleared again.
    for (long id = 100; id < 700; ++id) {
      const std::string ne = "NE" + std::to_string(id % 4);
      const AlmRecord_t raised =
          boardAlarm(id, 1, 1, 1 + id % 4).on(ne, ne + ".B" + std::to_string(id % 5));
      host->addAlarm(raised);
      process().processMessage(postMessage(1, {raised}));
      if (id % 2 == 0) {
        AlmRecord_t cleared = raised;
        cleared.lOperateTimes = 2;
        host->removeAlarm(id);
        process().processMessage(postMessage(quilmfm::OPCODE_DELETE_A, {cleared}));
      }
    }
    done = true;
  });
  std::thread queries([&] {
    while (!done) {
      std::list<quilmfm::NEStatus_t> statuses;
      long timestamp = 0;
      quilmfm::RealTimeStatisticTask::instance()->getNEStatus(statuses, timestamp);
    }
  });
  starter.join();
  messages.join();
  queries.join();
  expectCountsMatchTheMap();
}

}  // namespace
}  // namespace rtstat_test
