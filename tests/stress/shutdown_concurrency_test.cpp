// Stopping the publishing thread on the real clock: destroy() during its
// pause, while a host thread's status retrieval is busy, and after the server
// reported stopping returns promptly (at most the rest of the 3-second pause
// in the first case) and leaves no thread behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "event/GXFMRealStatEvtSendTask.h"
#include "host/HostServices.h"
#include "host/ManualClock.h"
#include "host/NEStatusSeq.h"
#include "host/ReferenceHost.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

namespace {

using quilmfm::GXFMRealStatEvtSendTask;
using Clock = std::chrono::steady_clock;

// Threads of this process.
size_t threadCount() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// The real clock, telling when a thread starts waiting for a busy
// retrieval.
class WatchedClock : public quilmcommon::RealClock {
 public:
  int waitUntil(ACE_Condition<ACE_Thread_Mutex>& cond, const ACE_Time_Value& deadline) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_waits;
    }
    m_changed.notify_all();
    return RealClock::waitUntil(cond, deadline);
  }

  bool waitForWait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_waits > 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_waits = 0;  // guarded by m_mutex
};

double secondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

class SendTaskShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quilmhost::resetReferenceHost();
    m_scopedClock = std::make_unique<quilmcommon::ScopedClock>(m_clock);
    // The process's ORB, the statistics and any helper thread of the
    // sanitizer runtime exist before the count is taken.
    quilmcommon::ensureOrb();
    std::thread([] {}).join();
    quilmfm::RealTimeStatisticTask::instance()->clearNewNodesSet();
    m_threadsBefore = threadCount();
  }

  void TearDown() override {
    quilmfm::RealStatLifecycle::stop();
    m_scopedClock.reset();
    quilmhost::resetReferenceHost();
  }

  // Starts the task and waits until its thread sleeps in its first pause.
  GXFMRealStatEvtSendTask* startInPause() {
    GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
    EXPECT_TRUE(m_clock.waitForPause(0, [task] { return task->thr_count() == 0; }));
    return task;
  }

  // destroy() and its duration in seconds.
  double timedDestroy() {
    const Clock::time_point begin = Clock::now();
    GXFMRealStatEvtSendTask::destroy();
    return secondsSince(begin);
  }

  WatchedClock m_clock;
  std::unique_ptr<quilmcommon::ScopedClock> m_scopedClock;
  size_t m_threadsBefore = 0;
};

TEST_F(SendTaskShutdownTest, DestroyDuringThePauseReturnsAfterThatCycle) {
  startInPause();
  EXPECT_EQ(m_threadsBefore + 1, threadCount());
  // The stop is seen once the 3-second pause and its cycle are over.
  EXPECT_LT(timedDestroy(), 6.0);
  EXPECT_EQ(m_threadsBefore, threadCount());
}

TEST_F(SendTaskShutdownTest, DestroyWhileARetrievalIsBusyReleasesTheWaitAtOnce) {
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  task->startGetNeStatus();
  // After its pause the cycle waits for the retrieval (for up to 30 s).
  ASSERT_TRUE(m_clock.waitForWait(std::chrono::seconds(10)));
  EXPECT_LT(timedDestroy(), 2.0);
  EXPECT_EQ(m_threadsBefore, threadCount());
}

TEST_F(SendTaskShutdownTest, DestroyAfterTheServerStoppedFindsTheThreadEnded) {
  GXFMRealStatEvtSendTask* task = startInPause();
  quilmfm::CFMServiceFlag::instance()->setServiceStatus(1);
  // The thread sees the stop after its pause and ends by itself.
  const Clock::time_point begin = Clock::now();
  while (task->thr_count() > 0 && secondsSince(begin) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0u, task->thr_count());
  EXPECT_LT(timedDestroy(), 1.0);
  EXPECT_EQ(m_threadsBefore, threadCount());
}

TEST_F(SendTaskShutdownTest, DestroyAfterTheServerStoppedDuringABusyWaitReturnsAtOnce) {
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  task->startGetNeStatus();
  ASSERT_TRUE(m_clock.waitForWait(std::chrono::seconds(10)));
  quilmfm::CFMServiceFlag::instance()->setServiceStatus(1);
  EXPECT_LT(timedDestroy(), 2.0);
  EXPECT_EQ(m_threadsBefore, threadCount());
}

}  // namespace
