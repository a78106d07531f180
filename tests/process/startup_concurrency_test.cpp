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
#include "process_fixture.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_test {
namespace {

using quilmfm::AlmRecord_t;
using quilmfm::StatusAlm_t;

// A virtual clock that, once armed, holds the first thread that asks for
// the time while `when` holds, until released. Node time stamps come from
// the clock, so a start-up stalls there as it builds its first node.
class StallingClock : public quilmcommon::ManualClock {
 public:
  void arm(std::function<bool()> when) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_when = std::move(when);
  }

  int64_t now() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_when && m_when()) {
      m_when = nullptr;
      m_stalled = true;
      m_cond.notify_all();
      m_cond.wait(lock, [this] { return m_released; });
    }
    lock.unlock();
    return ManualClock::now();
  }

  bool waitStalled() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(30), [this] { return m_stalled; });
  }

  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::function<bool()> m_when;  // guarded by m_mutex
  bool m_stalled = false;        // guarded by m_mutex
  bool m_released = false;       // guarded by m_mutex
};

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

// Start-up loads the link statistic from the host's ready-made counts, which
// hold every alarm of the host's table. Whether an alarm's message comes
// before a start-up, while it loads or after it, the alarm counts once on
// its link, as in the status map.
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
