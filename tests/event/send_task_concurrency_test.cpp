// The publishing thread, driven one cycle at a time on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event/GXFMRealStatEvtSendTask.h"
#include "host/EventBase.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "host/TraceClient.h"
#include "link/LinkRealStatistic.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"
#include "support/HostFixture.h"
#include "support/PublishDriver.h"
#include "support/Stalls.h"

namespace quilmfm {
// Reaches the private wait of the task.
class GXFMRealStatEvtSendTaskPeer {
 public:
  static int waitGetNeStatus(GXFMRealStatEvtSendTask* task) { return task->waitGetNeStatus(); }
};
}  // namespace quilmfm

using quilmfm::GXFMRealStatEvtSendTask;
using quilmfm::GXFMRealStatEvtSendTaskPeer;
using quilmfm::LinkRealStatistic;
using quilmfm::NERealStatistic;
using quilmfm::RealStatProcess;
using rtstat_test::makeAlm;
using Strings = std::vector<std::string>;

namespace {

const char* const kBusy = "GXFMRealStatEvtSendTask::waitGetNeStatus,m_getNeStatus BUSY";
const char* const kTimeout = "GXFMRealStatEvtSendTask::waitGetNeStatus,wait timeout";
const char* const kPublishFailure =
    "GXFMRealStatEvtSendTask::GXFMRealStatEvtSendTask() catch a exception when getevtsupproxy.";

class SendTaskTest : public rtstat_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    m_scopedClock = std::make_unique<quilmcommon::ScopedClock>(m_clock);
    m_recorder = std::make_unique<rtstat_test::PublishRecorder>();
    ASSERT_EQ(quilmfm::FM_OK, RealStatProcess::instance()->initialize());
  }

  void TearDown() override {
    // The pause must be released, or the stop would wait for ever.
    m_clock.releaseAll();
    quilmfm::RealStatLifecycle::stop();
    m_scopedClock.reset();
    HostTest::TearDown();
  }

  void start() { m_task = rtstat_test::startSendTask(m_clock); }
  bool cycle() { return rtstat_test::runCycle(m_clock, m_task); }

  // One alarm of status 1, level 2 on an NE, or on a link of ne0.
  void neAlarm(long id, const std::string& ne) {
    NERealStatistic::instance()->addAlarm(makeAlm(id, 1, 2, ne));
  }
  void linkAlarm(long id, const std::string& link) {
    LinkRealStatistic::instance()->addAlarm(makeAlm(id, 1, 1, "ne0", "", link));
  }

  // Polls until pred holds (real time, at most 10 s).
  static bool eventually(const std::function<bool()>& pred) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Calls destroy() on a thread of its own (returned set once it returns)
  // and waits until the task's thread has seen the stop.
  std::thread destroyOnAnotherThread(std::atomic<bool>& returned) {
    std::thread stopper([&returned] {
      GXFMRealStatEvtSendTask::destroy();
      returned = true;
    });
    EXPECT_TRUE(
        eventually([this] { return traces().count("GXFMRealStatEvtSendTask::ExitThread") > 0; }));
    return stopper;
  }

  std::vector<rtstat_test::PublishRecorder::Event> events() { return m_recorder->events(); }
  std::vector<Strings> pluginLists() { return m_recorder->pluginLists(); }

  rtstat_test::CondWaitClock m_clock;
  GXFMRealStatEvtSendTask* m_task = nullptr;

 private:
  std::unique_ptr<quilmcommon::ScopedClock> m_scopedClock;
  std::unique_ptr<rtstat_test::PublishRecorder> m_recorder;
};

TEST_F(SendTaskTest, PublishesOnlyChangesNumberedFromTwo) {
  neAlarm(1, "ne9");  // before the start: forgotten by it
  start();
  EXPECT_EQ(1, m_task->getCurrentEvtTimeStamp());

  ASSERT_TRUE(cycle());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(pluginLists().empty());
  EXPECT_EQ(1, m_task->getCurrentEvtTimeStamp());

  neAlarm(2, "ne1");
  neAlarm(3, "ne1");  // coalesced with the change above
  ASSERT_TRUE(cycle());
  neAlarm(4, "ne2");
  linkAlarm(5, "L1");
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(cycle());  // nothing new

  const auto sent = events();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("fmNEStatusEvent", sent[0].type);
  EXPECT_EQ("VEMO_EVENT", sent[0].source);
  EXPECT_EQ(2, sent[0].timeStamp);
  EXPECT_EQ(Strings({"ne1#1:2/1/2,"}), sent[0].statuses);
  EXPECT_EQ(3, sent[1].timeStamp);
  EXPECT_EQ(Strings({"ne2#1:1/1/2,", "L1#3:1/1/1,"}), sent[1].statuses);
  EXPECT_EQ(std::vector<Strings>({sent[0].statuses, sent[1].statuses}), pluginLists());
  EXPECT_EQ(3, m_task->getCurrentEvtTimeStamp());
  EXPECT_EQ(1u, traces().count("RST::send tempStatus.size:2"));
}

TEST_F(SendTaskTest, FullRefreshPublishesEverythingWithZeroThenChangesOnly) {
  start();
  m_task->setStatAllNE();
  neAlarm(1, "ne1");
  neAlarm(2, "ne2");
  linkAlarm(3, "L1");
  EXPECT_TRUE(m_task->isStatAllMode());
  ASSERT_TRUE(cycle());
  EXPECT_FALSE(m_task->isStatAllMode());
  EXPECT_EQ(1u, traces().count("GXFMRealStatEvtSendTask::svc,ReFresh all Ne RealStat."));

  ASSERT_TRUE(cycle());  // the pending changes went with the full list
  neAlarm(4, "ne2");
  NERealStatistic::instance()->deleteMO("ne1");
  m_task->setStatAllNE();
  ASSERT_TRUE(cycle());  // the deleted NE is dropped unreported
  neAlarm(5, "ne3");
  ASSERT_TRUE(cycle());

  const auto sent = events();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(0, sent[0].timeStamp);
  EXPECT_EQ(Strings({"ne1#1:1/1/2,", "ne2#1:1/1/2,", "L1#3:1/1/1,"}), sent[0].statuses);
  EXPECT_EQ(0, sent[1].timeStamp);
  EXPECT_EQ(Strings({"ne2#1:2/1/2,", "L1#3:1/1/1,"}), sent[1].statuses);
  EXPECT_EQ(2, sent[2].timeStamp);
  EXPECT_EQ(Strings({"ne3#1:1/1/2,"}), sent[2].statuses);
  EXPECT_EQ(2, m_task->getCurrentEvtTimeStamp());
}

// The last alarms clear in the cycle in which a full refresh is asked for (as
// after a rebuild, a client's resync or a rejoin after an outage): the full
// list is empty, and it must still go out, or clients keep showing them.
TEST_F(SendTaskTest, EmptyFullRefreshIsPublishedSoThatClientsClearTheLastAlarms) {
  start();
  neAlarm(1, "ne1");
  ASSERT_TRUE(cycle());
  NERealStatistic::instance()->delAlarm(makeAlm(1, 1, 2, "ne1"));
  m_task->setStatAllNE();
  traces().clear();
  ASSERT_TRUE(cycle());
  EXPECT_FALSE(m_task->isStatAllMode());
  EXPECT_EQ(1u, traces().count("RST::send tempStatus.size:0"));
  EXPECT_EQ(1u, traces().count("GXFMRealStatEvtSendTask::svc,ReFresh all Ne RealStat."));
  ASSERT_TRUE(cycle());  // changed-only again: nothing to send, no number used
  ASSERT_TRUE(cycle());

  const auto sent = events();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(2, sent[0].timeStamp);
  EXPECT_EQ(0, sent[1].timeStamp);
  EXPECT_TRUE(sent[1].statuses.empty());
  EXPECT_EQ(std::vector<Strings>({{"ne1#1:1/1/2,"}, {}}), pluginLists());
  EXPECT_EQ(2, m_task->getCurrentEvtTimeStamp());

  // A client that applies the events in order: a full list replaces its
  // view, an incremental status overwrites its node (no cells: it goes).
  std::map<std::string, std::string> client;
  for (const auto& e : sent) {
    if (e.timeStamp == 0) client.clear();
    for (const std::string& status : e.statuses) {
      const std::string fdn = status.substr(0, status.find('#'));
      if (status.back() == ':') {
        client.erase(fdn);
      } else {
        client[fdn] = status;
      }
    }
  }
  EXPECT_TRUE(client.empty()) << client.begin()->second;
}

// A full refresh asked for while a full cycle collects (after the cycle read
// the mode, before it reset it), as a repair's or a feed's refresh may land,
// is served by the next cycle: the cycle's reset used to wipe it, and the
// refresh, which had forgotten the changes, was never published.
TEST_F(SendTaskTest, FullRefreshAskedForDuringAFullCycleIsServedByTheNextOne) {
  start();
  neAlarm(1, "ne1");
  m_task->setStatAllNE();
  // The cycle is held at the query facade's trace of what it collected.
  const std::shared_ptr<rtstat_test::HoldingTraceSink> sink =
      rtstat_test::HoldingTraceSink::install();
  sink->holdAtLine("RealTimeStatisticTask::getAllNodes, status.size():");
  std::thread cycling([this] { EXPECT_TRUE(cycle()); });
  const bool held = sink->waitHeld();
  EXPECT_TRUE(held) << "the cycle never collected";
  if (held) {
    // A rebuild that drops the alarm and forgets the changes, then asks for
    // a full publication. (Method marks would wait for the held trace.)
    quilmcommon::TraceClient::Instance()->setFunctionTracing(false);
    NERealStatistic::instance()->clearStatData();
    m_task->setStatAllNE();
    quilmcommon::TraceClient::Instance()->setFunctionTracing(true);
  }
  sink->release();
  cycling.join();
  sink->uninstall();
  EXPECT_TRUE(m_task->isStatAllMode());
  ASSERT_TRUE(cycle());

  const auto sent = events();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(0, sent[0].timeStamp);
  EXPECT_EQ(Strings({"ne1#1:1/1/2,"}), sent[0].statuses);
  EXPECT_EQ(0, sent[1].timeStamp);
  EXPECT_TRUE(sent[1].statuses.empty());
  EXPECT_FALSE(m_task->isStatAllMode());
}

TEST_F(SendTaskTest, QueuedFdnsReplaceOneCycleOfChanges) {
  neAlarm(1, "ne1");
  neAlarm(2, "ne2");
  start();
  neAlarm(3, "ne2");
  std::list<std::string> fdns{"ne1", "ne1", "nowhere"};
  m_task->setChangeOid2FdnFlag(fdns);
  EXPECT_TRUE(fdns.empty());
  EXPECT_EQ(1u, traces().count("GXFMRealStatEvtSendTask::setChangeOid2FdnFlag, oidsList.size():3"));

  ASSERT_TRUE(cycle());  // the queue
  ASSERT_TRUE(cycle());  // then the change it held back

  // A full refresh leaves the queue for the next changed-only cycle.
  std::list<std::string> more{"ne2"};
  m_task->setChangeOid2FdnFlag(more);
  m_task->setStatAllNE();
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(cycle());

  const auto sent = events();
  ASSERT_EQ(4u, sent.size());
  EXPECT_EQ(2, sent[0].timeStamp);
  EXPECT_EQ(Strings({"ne1#1:1/1/2,", "ne1#1:1/1/2,"}), sent[0].statuses);
  EXPECT_EQ(3, sent[1].timeStamp);
  EXPECT_EQ(Strings({"ne2#1:2/1/2,"}), sent[1].statuses);
  EXPECT_EQ(0, sent[2].timeStamp);
  EXPECT_EQ(4, sent[3].timeStamp);
  EXPECT_EQ(Strings({"ne2#1:2/1/2,"}), sent[3].statuses);
}

TEST_F(SendTaskTest, BusyRetrievalHoldsTheCycleAtMostThirtySeconds) {
  start();
  const int64_t begin = m_clock.now();
  neAlarm(1, "ne1");
  EXPECT_EQ(quilmfm::FM_OK, m_task->startGetNeStatus());
  ASSERT_TRUE(cycle());
  // 3 s of pause, then the full wait; the cycle publishes all the same.
  EXPECT_EQ(begin + 33, m_clock.now());
  EXPECT_EQ(1u, traces().count(kBusy));
  ASSERT_EQ(1u, traces().texts(quilmfm::TRACE_WARN).size());
  EXPECT_EQ(kTimeout, traces().texts(quilmfm::TRACE_WARN)[0]);
  ASSERT_EQ(1u, events().size());

  EXPECT_EQ(quilmfm::FM_OK, m_task->finishGetNeStatus());
  neAlarm(2, "ne1");
  ASSERT_TRUE(cycle());
  EXPECT_EQ(begin + 36, m_clock.now());
  EXPECT_EQ(1u, traces().count(kBusy));
  EXPECT_EQ(2u, events().size());
}

TEST_F(SendTaskTest, WaitGetNeStatusResults) {
  start();  // its thread sleeps in the pause meanwhile
  EXPECT_EQ(quilmfm::FM_OK, GXFMRealStatEvtSendTaskPeer::waitGetNeStatus(m_task));
  EXPECT_EQ(0u, traces().count(kBusy));

  // Nobody finishes: the deadline passes on the virtual clock.
  const int64_t begin = m_clock.now();
  m_task->startGetNeStatus();
  EXPECT_EQ(quilmfm::FM_WAIT_TIMEOUT, GXFMRealStatEvtSendTaskPeer::waitGetNeStatus(m_task));
  EXPECT_EQ(begin + 30, m_clock.now());
  EXPECT_EQ(1u, traces().count(kTimeout));

  // The wait really blocks now; another thread acts once it waits (it
  // cannot take the mutex before the waiter has released it in the wait).
  m_clock.setRealWaits(true);
  struct Case {
    const char* name;
    std::function<void()> act;
    int expected;
  };
  const Case cases[] = {
      {"finished", [this] { m_task->finishGetNeStatus(); }, static_cast<int>(quilmfm::FM_OK)},
      {"server stopping",
       [this] {
         quilmfm::CFMServiceFlag::instance()->setServiceStatus(1);
         m_task->startGetNeStatus();  // wakes the waiter; still busy
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces().clear();
    m_task->startGetNeStatus();
    std::thread actor([&] {
      EXPECT_TRUE(eventually([this] { return traces().count(kBusy) > 0; }));
      c.act();
    });
    EXPECT_EQ(c.expected, GXFMRealStatEvtSendTaskPeer::waitGetNeStatus(m_task));
    actor.join();
    EXPECT_EQ(begin + 30, m_clock.now());
    EXPECT_EQ(0u, traces().count(kTimeout));
  }
  EXPECT_EQ(1u,
            traces().count("GXFMRealStatEvtSendTask::waitGetNeStatus, the system is stopping!"));
}

TEST_F(SendTaskTest, ChannelFailureStillFeedsThePluginManager) {
  start();
  quilmem::EventChannel::instance()->setSendFails(true);
  neAlarm(1, "ne1");
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(std::vector<Strings>({{"ne1#1:1/1/2,"}}), pluginLists());
  EXPECT_EQ(1u, traces().count("GXFMRealStatEvtSendTask::svc() catch some exception."));

  quilmem::EventChannel::instance()->setSendFails(false);
  neAlarm(2, "ne2");
  ASSERT_TRUE(cycle());
  ASSERT_EQ(1u, events().size());
  EXPECT_EQ(3, events()[0].timeStamp);  // 2 was consumed by the failed send
}

TEST_F(SendTaskTest, PluginManagerFailureDropsTheList) {
  start();
  quilmfm::PluginManager::Instance()->setFails(true);
  neAlarm(1, "ne1");
  ASSERT_TRUE(cycle());
  EXPECT_EQ(1u, events().size());  // the channel got it first
  EXPECT_EQ(1u, traces().count(kPublishFailure));

  quilmfm::PluginManager::Instance()->setFails(false);
  ASSERT_TRUE(cycle());  // the dropped changes are not sent again
  EXPECT_EQ(1u, events().size());
  EXPECT_TRUE(pluginLists().empty());
}

TEST_F(SendTaskTest, WithoutSupplierProxyThePluginManagerStillGetsEveryList) {
  quilmem::EventChannel::instance()->setProxyFails(true);
  start();
  EXPECT_EQ(1u, traces().count(kPublishFailure));
  for (long id : {1, 2}) {
    neAlarm(id, "ne" + std::to_string(id));
    ASSERT_TRUE(cycle());
  }
  EXPECT_EQ(0, quilmem::EventChannel::instance()->sent());
  EXPECT_EQ(std::vector<Strings>({{"ne1#1:1/1/2,"}, {"ne2#1:1/1/2,"}}), pluginLists());
  EXPECT_EQ(3, m_task->getCurrentEvtTimeStamp());
}

TEST_F(SendTaskTest, DestroyDuringThePauseReturnsAfterThatCycle) {
  start();
  neAlarm(1, "ne1");
  std::atomic<bool> returned{false};
  std::thread stopper = destroyOnAnotherThread(returned);
  // The thread still sleeps in its pause, so destroy() cannot have returned.
  EXPECT_FALSE(returned);
  m_clock.releasePause();
  stopper.join();
  m_task = nullptr;

  ASSERT_EQ(1u, events().size());  // the cycle ran to its end
  EXPECT_EQ(2, events()[0].timeStamp);
  const char* const exited = "GXFMRealStatEvtSendTask::svc() detect thread stoppint. Exited.";
  EXPECT_EQ(1u, traces().count(exited));
  const Strings texts = traces().texts();
  const auto at = [&texts](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) - texts.begin();
  };
  EXPECT_LT(at("GXFMRealStatEvtSendTask::ExitThread"), at("RST::send tempStatus.size:1"));
  EXPECT_LT(at("RST::send tempStatus.size:1"), at(exited));

  // A later instance() starts a new task from scratch.
  EXPECT_EQ(1, GXFMRealStatEvtSendTask::instance()->getCurrentEvtTimeStamp());
}

TEST_F(SendTaskTest, DestroyReturnsWhenASubscriberReachesTheTaskDuringTheLastCycle) {
  // A channel subscriber runs on the task's thread and reads the task
  // through instance(), as a plug-in might.
  std::atomic<long> seen{0};
  const int id = quilmem::EventChannel::instance()->subscribe([&seen](const quilmem::EventBase&) {
    seen = GXFMRealStatEvtSendTask::instance()->getCurrentEvtTimeStamp();
  });
  start();
  neAlarm(1, "ne1");
  std::atomic<bool> returned{false};
  std::thread stopper = destroyOnAnotherThread(returned);
  m_clock.releasePause();  // the last cycle publishes ne1
  if (!eventually([&returned] { return returned.load(); })) {
    // destroy() and the task's thread wait for each other: nothing can end.
    std::fprintf(stderr, "destroy() deadlocked with the task's own thread\n");
    std::_Exit(1);
  }
  stopper.join();
  m_task = nullptr;
  quilmem::EventChannel::instance()->unsubscribe(id);
  EXPECT_EQ(1u, events().size());
  EXPECT_EQ(2, seen.load());  // the ending task's own number
}

// A host thread got the task from instance() while destroy() wound it down
// (the lock-free path), and goes on using it after destroy() has returned:
// the task must still be there, its retrieval must not hold the last cycle
// back, and the next instance() starts a run of its own.
TEST_F(SendTaskTest, TaskReachedWhileDestroyWindsItDownStaysSafeToUse) {
  neAlarm(1, "ne2");  // before the start: forgotten by it
  start();
  m_clock.setRealWaits(true);  // a busy wait lasts until it is released
  std::atomic<bool> returned{false};
  std::thread stopper = destroyOnAnotherThread(returned);
  GXFMRealStatEvtSendTask* const held = GXFMRealStatEvtSendTask::instance();
  EXPECT_EQ(m_task, held);  // the ending task, not a second one
  held->startGetNeStatus();
  const int64_t before = m_clock.now();
  m_clock.releasePause();
  if (!eventually([&returned] { return returned.load(); })) {
    ADD_FAILURE() << "destroy() waits for a retrieval started on the ending task";
    held->finishGetNeStatus();
  }
  stopper.join();
  m_task = nullptr;
  m_clock.setRealWaits(false);
  EXPECT_EQ(before + 3, m_clock.now());  // the pause, and no time-out of a wait
  EXPECT_EQ(0u, traces().count(kTimeout));

  // Every operation on the stopped task.
  held->finishGetNeStatus();
  held->startGetNeStatus();
  std::list<std::string> fdns{"ne2"};
  held->setChangeOid2FdnFlag(fdns);
  held->setStatAllNE();
  EXPECT_TRUE(held->isStatAllMode());
  EXPECT_EQ(1, held->getCurrentEvtTimeStamp());
  held->ExitThread();

  // A new run: nothing of the calls above, only the change made since.
  traces().clear();
  start();
  EXPECT_FALSE(m_task->isStatAllMode());
  neAlarm(2, "ne1");
  ASSERT_TRUE(cycle());
  const auto sent = events();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(2, sent[0].timeStamp);
  EXPECT_EQ(Strings({"ne1#1:1/1/2,"}), sent[0].statuses);
  EXPECT_EQ(0u, traces().count(kBusy));
}

// Host threads reach the task through instance() and call its operations,
// the library's own refresh among them, while the task is destroyed and
// started again and again (run under ThreadSanitizer and AddressSanitizer).
TEST_F(SendTaskTest, HostThreadsKeepCallingTheTaskWhileItIsDestroyedAndStartedAgain) {
  // Cycles run back to back; no trace is kept, they would be far too many.
  m_clock.releaseAll();
  quilmcommon::TraceClient::Instance()->setThreshold(6);
  quilmcommon::TraceClient::Instance()->setFunctionTracing(false);
  neAlarm(1, "ne1");
  start();

  std::atomic<bool> done{false};
  std::atomic<long> calls{0};
  auto hostThread = [&](int which) {
    while (!done) {
      GXFMRealStatEvtSendTask* const task = GXFMRealStatEvtSendTask::instance();
      if (which == 0) {
        task->startGetNeStatus();
        std::list<std::string> fdns{"ne1", "L1"};
        task->setChangeOid2FdnFlag(fdns);
        task->finishGetNeStatus();
        task->setStatAllNE();
      } else {
        RealStatProcess::instance()->refreshRTStatData();
        task->isStatAllMode();
        task->getCurrentEvtTimeStamp();
      }
      ++calls;
    }
  };
  std::thread first(hostThread, 0);
  std::thread second(hostThread, 1);
  for (int i = 0; i < 200; ++i) {
    GXFMRealStatEvtSendTask::destroy();
    // Let the host threads come round again (and restart the task) before
    // the next destroy().
    const long seen = calls.load();
    EXPECT_TRUE(eventually([&] { return calls.load() >= seen + 2; }));
  }
  done = true;
  first.join();
  second.join();
  GXFMRealStatEvtSendTask::destroy();
  m_task = nullptr;
}

TEST_F(SendTaskTest, ServerStoppingEndsTheThreadWithoutPublishing) {
  start();
  neAlarm(1, "ne1");
  quilmfm::CFMServiceFlag::instance()->setServiceStatus(1);
  EXPECT_FALSE(cycle());
  EXPECT_EQ(0, m_task->thr_count());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(1u, traces().count("GXFMRealStatEvtSendTask::svc, the system is stopping!"));
}

}  // namespace
