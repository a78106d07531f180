// The whole library under load: the message thread (alarm lists, deletions,
// session ends, refreshes), query threads, board sessions, a host thread
// holding the publishing cycle back, and the publishing thread, all at once
// for a bounded time (RTSTAT_STRESS_SECONDS, default 3). Run under
// ThreadSanitizer it proves the absence of data races and lock-order
// inversions; a watchdog turns a deadlock into a failure. Afterwards the
// statistics must equal what the final alarm status map says, and a client
// that applied every published event must hold the final statuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "event/GXFMNEStatusEvent.h"
#include "event/GXFMRealStatEvtSendTask.h"
#include "host/CurAlmMgr.h"
#include "host/EventBase.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "host/Messages.h"
#include "host/NEStatusSeq.h"
#include "host/ReferenceHost.h"
#include "host/TraceClient.h"
#include "host/TraceSink.h"
#include "link/LinkRealStatistic.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"
#include "seeded/SeededRun.h"
#include "support/PublishDriver.h"

namespace {

using quilmfm::AlmRecord_t;
using quilmfm::GXFMRealStatEvtSendTask;
using quilmfm::NEStatus_t;
using quilmfm::ObjectStatNode;
using quilmfm::RealStatProcess;
using quilmfm::RealTimeStatisticTask;
using Counts = std::vector<long>;

constexpr long kLevels = 4;
constexpr long kMaxId = 150;
const std::vector<std::string> kNes = {"N1", "N2", "N3"};
// NEs and a link that are deleted during the run (after their alarms were
// cleared, as a server clears them) and never used again.
const std::vector<std::string> kDoomedNes = {"Z1", "Z2"};
const char kDoomedLink[] = "LZ";
const std::vector<std::string> kLinks = {"", "", "L1", "L2", "L3.x", kDoomedLink};
// Disjoint boards: no board lies below another, so every alarm matches at
// most one of them.
const std::vector<std::string> kBoardParts = {"b1", "b2", "b3"};
const std::vector<std::string> kParts = {"b1", "b2", "b3", "c"};

using rtstat::seeded::Rng;

double stressSeconds() {
  const char* value = std::getenv("RTSTAT_STRESS_SECONDS");
  const double seconds = value != nullptr ? std::atof(value) : 3.0;
  return seconds > 0 ? seconds : 3.0;
}

long statusOf(const AlmRecord_t& r) { return AlmRecord_t::getStatus(r.cConfirm, r.cRestore); }

// The node keys an alarm is counted on: its object and every key up to its NE.
std::vector<std::string> chainOf(const AlmRecord_t& r) {
  std::vector<std::string> keys;
  std::string key = r.strFDN.empty() ? r.strNEFDN : r.strFDN;
  for (;;) {
    keys.push_back(key);
    if (key == r.strNEFDN) break;
    key = key.substr(0, key.rfind('.'));
  }
  return keys;
}

// Adds the alarm's cell to counts (status 1 to 3 only).
void addCell(const AlmRecord_t& r, Counts& counts) {
  const long status = statusOf(r);
  if (status < 1 || status > 3) return;
  if (counts.empty()) counts.assign(3 * kLevels, 0);
  ++counts[(status - 1) * kLevels + (r.cLevel - 1)];
}

// Status cells as the query facade reports them: "count/status/level,...".
std::string cellsText(const Counts& counts) {
  std::string text;
  for (long s = 1; s <= 3; ++s) {
    for (long l = 1; l <= kLevels; ++l) {
      const size_t i = static_cast<size_t>((s - 1) * kLevels + l - 1);
      if (i < counts.size() && counts[i] > 0) {
        text += std::to_string(counts[i]) + "/" + std::to_string(s) + "/" + std::to_string(l) + ",";
      }
    }
  }
  return text;
}

std::string cellsText(const NEStatus_t& status) {
  std::string text;
  for (const quilmfm::AlmStatInfo_t& c : status.lstAlmStat) {
    text += std::to_string(c.lNum) + "/" + std::to_string(c.cStatus) + "/" +
            std::to_string(c.cLevel) + ",";
  }
  return text;
}

// The host side of the alarm table: what the table holds and the serial of
// the newest board holder, changed together under one mutex so that a
// message's serial tells the board statistic whether a holder's initial
// counts already hold that message's change.
class HostSide {
 public:
  // Applies one change to the table; returns the serial for its message.
  long apply(const std::function<void(quilmfm::CurAlmMgr&, std::map<long, AlmRecord_t>&)>& change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    change(*quilmfm::CurAlmMgr::instance("tbl_cur_alm"), m_current);
    return m_lastHolderSerial;
  }

  // The board data hook: initial counts from the table as it stands, and the
  // holder's serial noted.
  void fillBoards(std::list<quilmfm::boardStatInfo_t>& boards) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto requests = quilmfm::CurAlmMgr::instance("tbl_cur_alm")->boardRequests();
    const quilmfm::CurAlmMgr::BoardRequest& request = requests.back();
    m_lastHolderSerial = request.serial;
    for (quilmfm::boardStatInfo_t& board : boards) {
      Counts counts(3 * kLevels, 0);
      for (const auto& entry : m_current) {
        const AlmRecord_t& r = entry.second;
        if (r.strNEFDN == request.neFdn && quilmfm::matchObject(board.strBoardFDN, r.strFDN)) {
          addCell(r, counts);
        }
      }
      board.vecAlmCount = counts;
    }
  }

  std::map<long, AlmRecord_t> current() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
  }

 private:
  std::mutex m_mutex;
  std::map<long, AlmRecord_t> m_current;  // guarded by m_mutex
  long m_lastHolderSerial = -1;           // guarded by m_mutex
};

// What a client that applies every published event holds: a full refresh
// (time stamp 0) replaces everything, an incremental event the statuses it
// carries. Keys: "ne:FDN" and "link:FDN"; values: the cells.
class ClientView {
 public:
  void apply(const quilmem::EventBase& sent) {
    quilmem::EventBase copy(sent);
    if (copy.getEventType() != "fmNEStatusEvent") return;
    quilmfm::GXFMNEStatusEvent event(copy);
    const int timeStamp = event.getStatusTimeStamp();
    const CORBA::Any infos = event.getNEStatusInfos();
    const quilmfm::NEStatusSeq* seq = nullptr;
    std::list<NEStatus_t> statuses;
    if (infos >>= seq) quilmfm::StatuSeqToNeStatusList(*seq, statuses);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (timeStamp == 0) {
      m_view.clear();
      ++m_full;
    } else {
      // Incremental events are numbered 2, 3, ... without gaps.
      if (timeStamp != m_lastIncrement + 1 && m_lastIncrement != 0) ++m_numberingFaults;
      m_lastIncrement = timeStamp;
    }
    for (const NEStatus_t& s : statuses) {
      m_view[(s.lNodeType == 3 ? "link:" : "ne:") + s.strFDN] = cellsText(s);
    }
    ++m_events;
  }

  std::map<std::string, std::string> view() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_view;
  }
  long events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  long fullRefreshes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_full;
  }
  long numberingFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_numberingFaults;
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, std::string> m_view;  // guarded by m_mutex
  long m_events = 0;                          // guarded by m_mutex
  long m_full = 0;                            // guarded by m_mutex
  int m_lastIncrement = 0;                    // guarded by m_mutex
  long m_numberingFaults = 0;                 // guarded by m_mutex
};

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quilmhost::resetReferenceHost();
    quilmfm::CRecStringMap::Instance()->setAlmLevelCount(kLevels);
    quilmcommon::TraceClient* trace = quilmcommon::TraceClient::Instance();
    trace->setSink(std::make_shared<rtstat::seeded::DiscardingTraceSink>());
    trace->setThreshold(2);  // every trace line is formatted
    m_clock.setRealWaits(true);
    m_scopedClock = std::make_unique<quilmcommon::ScopedClock>(m_clock);
    quilmfm::CurAlmMgr::instance("tbl_cur_alm")
        ->setBoardDataHook(
            [this](std::list<quilmfm::boardStatInfo_t>& b) { m_host.fillBoards(b); });
    m_subscription = quilmem::EventChannel::instance()->subscribe(
        [this](const quilmem::EventBase& e) { m_view.apply(e); });
  }

  void TearDown() override {
    rtstat::seeded::shutDownLibrary(m_clock);
    quilmem::EventChannel::instance()->unsubscribe(m_subscription);
    m_scopedClock.reset();
    quilmhost::resetReferenceHost();
  }

  void post(unsigned int opCode, long serial, const std::vector<AlmRecord_t>& records) {
    quilmfm::AlmRecordList list;
    for (const AlmRecord_t& r : records) list.push_back(quilmfm::makeAlmRecord(r));
    RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(
        std::make_shared<quilmfm::FaultPostProcessMessage>(opCode, serial, list)));
  }

  void message(const std::shared_ptr<quilmFWMsg::Message>& m) {
    RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(m));
  }

  void messageThread();
  void queryThread(uint64_t seed);
  void sessionThread(uint64_t seed, unsigned long firstSession);
  void controlThread(uint64_t seed);
  void tickerThread();

  rtstat_test::CondWaitClock m_clock;
  std::unique_ptr<quilmcommon::ScopedClock> m_scopedClock;
  HostSide m_host;
  ClientView m_view;
  int m_subscription = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_stopTicker{false};
  std::atomic<long> m_messages{0};
  std::atomic<long> m_queries{0};
  std::atomic<long> m_sessionOps{0};
  std::atomic<long> m_badAnswers{0};
  std::chrono::steady_clock::time_point m_end;
};

void StressTest::messageThread() {
  Rng rng(1);
  std::map<long, long> operateTimes;  // the latest counter per list id
  std::set<std::string> doomed;       // NEs deleted and never used again
  bool linkDoomed = false;
  const auto begin = std::chrono::steady_clock::now();
  auto alarm = [&](long id) {
    std::vector<std::string> nes = kNes;
    for (const std::string& z : kDoomedNes) {
      if (doomed.count(z) == 0) nes.push_back(z);
    }
    AlmRecord_t r;
    r.lListId = id;
    r.strNEFDN = rng.pick(nes);
    const long depth = rng.range(0, 2);
    r.strFDN = depth == 0 ? (rng.range(0, 1) == 0 ? "" : r.strNEFDN) : r.strNEFDN;
    for (long d = 0; d < depth; ++d) r.strFDN += "." + rng.pick(kParts);
    do {
      r.strLinkFDN = rng.pick(kLinks);
    } while (linkDoomed && r.strLinkFDN == kDoomedLink);
    r.cLevel = static_cast<char>(rng.range(1, kLevels));
    r.cConfirm = static_cast<char>(rng.range(0, 3) == 0);
    r.cRestore = static_cast<char>(rng.range(0, 3) == 0);
    r.lCsn = id;
    r.lOperateTimes = ++operateTimes[id];
    return r;
  };
  auto postUpdates = [&](const std::vector<AlmRecord_t>& records) {
    const long serial =
        m_host.apply([&](quilmfm::CurAlmMgr& table, std::map<long, AlmRecord_t>& cur) {
          for (const AlmRecord_t& r : records) {
            table.addAlarm(r);
            cur[r.lListId] = r;
          }
        });
    post(1, serial, records);
  };
  auto postDeletes = [&](std::vector<AlmRecord_t> records) {
    for (AlmRecord_t& r : records) r.lOperateTimes = ++operateTimes[r.lListId];
    const long serial =
        m_host.apply([&](quilmfm::CurAlmMgr& table, std::map<long, AlmRecord_t>& cur) {
          for (const AlmRecord_t& r : records) {
            table.removeAlarm(r.lListId);
            cur.erase(r.lListId);
          }
        });
    post(rng.range(0, 1) == 0 ? 7 : 9, serial, records);
  };

  while (!m_stop.load()) {
    const long r = rng.range(0, 999);
    const std::map<long, AlmRecord_t> current = m_host.current();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (r < 600) {
      std::vector<AlmRecord_t> records;
      const long n = rng.range(1, 4);
      for (long i = 0; i < n; ++i) {
        long id = rng.range(1, kMaxId);
        auto it = current.find(id);
        // An alarm of a doomed NE or link is no longer changed but deleted.
        if (it != current.end() && (doomed.count(it->second.strNEFDN) != 0 ||
                                    (linkDoomed && it->second.strLinkFDN == kDoomedLink))) {
          continue;
        }
        records.push_back(alarm(id));
      }
      if (!records.empty()) postUpdates(records);
    } else if (r < 850 && !current.empty()) {
      auto it = std::next(current.begin(), rng.range(0, static_cast<long>(current.size()) - 1));
      postDeletes({it->second});
    } else if (r < 880) {
      message(std::make_shared<quilmfm::SessionCleanMessage>(
          static_cast<unsigned long>(rng.range(1, 40))));
    } else if (r < 883) {
      RealStatProcess::instance()->refreshRTStatData();
    } else if (r < 888 && elapsed > 0.3 * stressSeconds()) {
      // Delete one doomed NE, or the doomed link, after clearing its alarms.
      std::vector<AlmRecord_t> gone;
      std::string victim;
      for (const std::string& z : kDoomedNes) {
        if (doomed.count(z) == 0) {
          victim = z;
          break;
        }
      }
      if (!victim.empty()) {
        doomed.insert(victim);
        for (const auto& entry : current) {
          if (entry.second.strNEFDN == victim) gone.push_back(entry.second);
        }
        if (!gone.empty()) postDeletes(gone);
        quilmfm::MODelInfo_t object;
        object.strFDN = victim;
        message(std::make_shared<quilmfm::DeleteMOMessage>(object));
      } else if (!linkDoomed) {
        linkDoomed = true;
        std::vector<AlmRecord_t> moved;
        for (const auto& entry : current) {
          if (entry.second.strLinkFDN != kDoomedLink) continue;
          AlmRecord_t m = entry.second;
          m.strLinkFDN.clear();
          m.lOperateTimes = ++operateTimes[m.lListId];
          moved.push_back(m);
        }
        if (!moved.empty()) postUpdates(moved);
        quilmfm::MODelInfo_t object;
        object.strFDN = kDoomedLink;
        message(std::make_shared<quilmfm::DeleteMOMessage>(object));
      }
    }
    ++m_messages;
  }
}

void StressTest::queryThread(uint64_t seed) {
  Rng rng(seed);
  RealTimeStatisticTask* q = RealTimeStatisticTask::instance();
  long timestamp = 0;
  while (!m_stop.load()) {
    std::list<NEStatus_t> out;
    const std::string ne = rng.pick(kNes);
    const std::string fdn = rng.range(0, 1) == 0 ? ne : ne + "." + rng.pick(kParts);
    long rc = quilmfm::FM_OK;
    switch (rng.range(0, 8)) {
      case 0:
        rc = q->getNEStatus(out, timestamp);
        break;
      case 1: {
        long ts = 0;
        rc = q->getNEStatus(out, ts);
        break;
      }
      case 2:
        rc = q->getNEStatusbyfdn(rng.range(0, 2), {fdn, "L1", "nothing"}, out);
        if (rc == quilmfm::FM_OK) ++m_badAnswers;  // "nothing" is never found
        rc = quilmfm::FM_OK;
        break;
      case 3: {
        long ts = 0;
        rc = q->getNEStatusbyLikefdn(ne, out, ts);
        break;
      }
      case 4: {
        NEStatus_t status;
        rc = q->getNEAlarmInfo(fdn, status);
        if (rc == quilmfm::FM_NODE_NOT_EXIST) rc = quilmfm::FM_OK;
        break;
      }
      case 5: {
        std::list<quilmfm::FMBoardAlarmInfo> boards;
        rc = q->getBoardAlarmInfoStatistic(ne, boards);
        if (rc == quilmfm::FM_NODE_NOT_EXIST) rc = quilmfm::FM_OK;
        break;
      }
      case 6: {
        std::list<quilmfm::MOMaxLevel_t> levels;
        quilmfm::NERealStatistic::instance()->getMOMaxLevel(levels);
        break;
      }
      case 7:
        quilmfm::NERealStatistic::instance()->resetMOMaxLevelChange(rng.range(0, 1) ? fdn : "");
        break;
      default:
        quilmfm::NERealStatistic::instance()->setStatNodeTimestamp(fdn);
        break;
    }
    if (rc != quilmfm::FM_OK) ++m_badAnswers;
    for (const NEStatus_t& s : out) {
      for (const quilmfm::AlmStatInfo_t& c : s.lstAlmStat) {
        if (c.lNum <= 0 || c.cStatus < 1 || c.cStatus > 3 || c.cLevel < 1 || c.cLevel > kLevels) {
          ++m_badAnswers;
        }
      }
    }
    ++m_queries;
    // Leave the message thread its share of two cores.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void StressTest::sessionThread(uint64_t seed, unsigned long firstSession) {
  Rng rng(seed);
  RealTimeStatisticTask* q = RealTimeStatisticTask::instance();
  while (!m_stop.load()) {
    const unsigned long session = firstSession + static_cast<unsigned long>(rng.range(0, 9));
    const std::string ne = rng.pick(kNes);
    const long r = rng.range(0, 9);
    if (r < 4) {
      std::list<std::string> boards;
      for (const std::string& part : kBoardParts) {
        if (rng.range(0, 2) != 0) boards.push_back(ne + "." + part);
      }
      q->startBoardAlarmInfoStatistic(session, ne, boards);
    } else if (r < 7) {
      q->endBoardAlarmInfoStatistic(session, ne);
    } else {
      std::list<quilmfm::FMBoardAlarmInfo> boards;
      q->getBoardAlarmInfoStatistic(ne, boards);
    }
    ++m_sessionOps;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// A host thread of its own: retrieves statuses itself (holding the cycle
// back), queues FDNs and asks for full refreshes.
void StressTest::controlThread(uint64_t seed) {
  Rng rng(seed);
  while (!m_stop.load()) {
    GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
    const long r = rng.range(0, 29);
    if (r < 15) {
      task->startGetNeStatus();
      std::list<NEStatus_t> out;
      long ts = 0;
      RealTimeStatisticTask::instance()->getNEStatus(out, ts);
      task->finishGetNeStatus();
    } else if (r < 27) {
      std::list<std::string> fdns = {rng.pick(kNes), "L1", rng.pick(kNes) + ".b1"};
      task->setChangeOid2FdnFlag(fdns);
    } else if (r < 28) {
      task->setStatAllNE();
    } else {
      task->getCurrentEvtTimeStamp();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void StressTest::tickerThread() {
  while (!m_stopTicker.load()) {
    m_clock.releasePause();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(StressTest, EveryThreadAtOnceKeepsCountsAndPublishesEveryChange) {
  ASSERT_EQ(quilmfm::FM_OK, RealStatProcess::instance()->initialize());
  GXFMRealStatEvtSendTask* task = rtstat_test::startSendTask(m_clock);
  ASSERT_GT(task->thr_count(), 0u);

  const double seconds = stressSeconds();
  // A deadlock shows as a run that never ends: fail loudly instead of
  // hanging until the test driver's time-out.
  std::atomic<bool> finished{false};
  std::thread watchdog([&finished, seconds] {
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 4 + 120);
    while (!finished.load()) {
      if (std::chrono::steady_clock::now() > limit) {
        std::fprintf(stderr, "stress: no progress, the threads are deadlocked\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<std::thread> threads;
  threads.emplace_back([this] { tickerThread(); });
  threads.emplace_back([this] { messageThread(); });
  for (uint64_t i = 0; i < 3; ++i) threads.emplace_back([this, i] { queryThread(100 + i); });
  threads.emplace_back([this] { sessionThread(200, 1); });
  threads.emplace_back([this] { sessionThread(201, 21); });
  threads.emplace_back([this] { controlThread(300); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  m_stop = true;
  for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  task->finishGetNeStatus();

  // Every change made so far is collected by the first cycle that starts
  // after this point; two more pauses prove that one ran to its end.
  const uint64_t entered = m_clock.pausesEntered();
  while (m_clock.pausesEntered() < entered + 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m_stopTicker = true;
  threads[0].join();
  m_clock.releaseAll();
  GXFMRealStatEvtSendTask::destroy();
  finished = true;
  watchdog.join();

  std::printf(
      "stress: %.1f s, %ld messages, %ld queries, %ld session operations, %ld events "
      "(%ld full refreshes)\n",
      seconds, m_messages.load(), m_queries.load(), m_sessionOps.load(), m_view.events(),
      m_view.fullRefreshes());
  EXPECT_EQ(0, m_badAnswers.load());
  EXPECT_EQ(0, m_view.numberingFaults());
  EXPECT_GT(m_view.events(), 0);

  // The status map holds exactly the table's alarms.
  const std::map<long, AlmRecord_t> current = m_host.current();
  const std::map<long, quilmfm::StatusAlm_t> statusMap =
      RealStatProcess::instance()->statusAlarms();
  ASSERT_EQ(current.size(), statusMap.size());
  for (const auto& [id, r] : current) {
    auto it = statusMap.find(id);
    ASSERT_NE(it, statusMap.end()) << "list id " << id;
    EXPECT_EQ(statusOf(r), it->second.lStatus) << "list id " << id;
    EXPECT_EQ(r.strFDN, it->second.strFDN) << "list id " << id;
    EXPECT_EQ(r.strLinkFDN, it->second.strLinkFDN) << "list id " << id;
  }

  // The model: every count recomputed from the final alarms.
  std::map<std::string, Counts> neCounts, linkCounts;
  for (const auto& entry : current) {
    for (const std::string& key : chainOf(entry.second)) addCell(entry.second, neCounts[key]);
    if (!entry.second.strLinkFDN.empty())
      addCell(entry.second, linkCounts[entry.second.strLinkFDN]);
  }
  std::map<std::string, std::string> view = m_view.view();
  auto compare = [&view](const char* kind, std::map<std::string, Counts>& model,
                         const std::list<ObjectStatNode>& nodes) {
    std::set<std::string> seen;
    for (const ObjectStatNode& node : nodes) {
      seen.insert(node._oid);
      EXPECT_FALSE(node._bdelete) << kind << " " << node._oid << " still marked deleted";
      Counts want = model[node._oid];
      want.resize(node._counts.size(), 0);
      EXPECT_EQ(want, node._counts) << kind << " " << node._oid;
      // The client's last word on the node is its final state.
      const std::string key = std::string(kind) + ":" + node._oid;
      EXPECT_EQ(cellsText(node._counts), view.count(key) ? view[key] : "")
          << kind << " " << node._oid << " was not published in its final state";
      view.erase(key);
    }
    for (const auto& [oid, counts] : model) {
      if (!cellsText(counts).empty()) {
        EXPECT_EQ(1u, seen.count(oid)) << kind << " " << oid << " has no node";
      }
    }
  };
  std::list<ObjectStatNode> nodes;
  long ts = LONG_MIN;
  quilmfm::NERealStatistic::instance()->getAllNodes(nodes, ts);
  compare("ne", neCounts, nodes);
  nodes.clear();
  ts = LONG_MIN;
  quilmfm::LinkRealStatistic::instance()->getAllNodes(nodes, ts);
  compare("link", linkCounts, nodes);
  // Whatever else the client holds (deleted or rebuilt-away nodes) is empty.
  for (const auto& [key, cells] : view) EXPECT_EQ("", cells) << key;
  for (const std::string& z : kDoomedNes) EXPECT_EQ(0u, neCounts.count(z)) << z;

  // Watched boards hold the counts of their NE's alarms.
  for (const std::string& ne : kNes) {
    std::list<ObjectStatNode> boards;
    if (quilmfm::BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic(ne, boards) !=
        quilmfm::FM_OK) {
      continue;
    }
    for (const ObjectStatNode& board : boards) {
      Counts want(3 * kLevels, 0);
      for (const auto& entry : current) {
        if (entry.second.strNEFDN == ne && quilmfm::matchObject(board._oid, entry.second.strFDN)) {
          addCell(entry.second, want);
        }
      }
      EXPECT_EQ(want, board._counts) << "board " << board._oid;
    }
  }
}

}  // namespace
