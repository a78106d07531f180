/*
 * Tests the process clock. ScopedClock installs a clock for its scope and then restores the
 * previous one. ManualClock keeps whole virtual seconds that move only through pauses and timed
 * waits. A pause blocks until a release is given; a release given early is kept, and releaseAll
 * frees every pause. A timed wait on the manual clock returns -1 at once and moves the clock to
 * its deadline, while the real clock waits in real time.
 */
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/ManualClock.h"
#include "host/ReferenceHost.h"

using quilmcommon::Clock;
using quilmcommon::ManualClock;
using quilmcommon::ScopedClock;

namespace {

class ClockTest : public ::testing::Test {
 protected:
  // Resetting both before and after each test keeps every test from starting on another's state.
  void SetUp() override { quilmhost::resetReferenceHost(); }
  void TearDown() override { quilmhost::resetReferenceHost(); }
};

TEST_F(ClockTest, ScopedClockInstallsAndRestores) {
  Clock* real = &Clock::current();
  ManualClock outer(10), inner(20);
  {
    ScopedClock a(outer);
    {
      ScopedClock b(inner);
      EXPECT_EQ(Clock::current().now(), 20);
    }
    EXPECT_EQ(Clock::current().now(), 10);
  }
  EXPECT_EQ(&Clock::current(), real);
  EXPECT_GT(Clock::current().now(), 1500000000);  // the system clock
}

TEST_F(ClockTest, PauseWaitsForReleaseAndAdvancesByItsLength) {
  ManualClock clock(1000);
  std::atomic<int> done{0};
  std::thread worker([&] {
    clock.pause(3000);
    done = 1;
    clock.pause(1400);  // rounds to 1 s
    done = 2;
  });

  // waitForPause returns true once the worker sits in a pause; it returns false when the callback
  // reports done or its time limit runs out.
  ASSERT_TRUE(clock.waitForPause(0, [] { return false; }));
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(clock.now(), 1000);  // no time passes while paused

  clock.releasePause();
  ASSERT_TRUE(clock.waitForPause(1, [] { return false; }));
  EXPECT_EQ(done.load(), 1);
  // The 3000 ms pause advances the clock 3 s, from 1000 to 1003.
  EXPECT_EQ(clock.now(), 1003);
  EXPECT_EQ(clock.pausesEntered(), 2u);

  clock.releasePause();
  worker.join();
  EXPECT_EQ(done.load(), 2);
  // The 1400 ms pause counts as one second: 1003 becomes 1004.
  EXPECT_EQ(clock.now(), 1004);
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST_F(ClockTest, ReleaseBeforePauseIsKeptAndReleaseAllFreesEveryPause) {
  ManualClock clock(0);
  clock.releasePause();
  clock.pause(2000);  // uses the token given in advance
  EXPECT_EQ(clock.now(), 2);

  // After releaseAll, pauses need no token: two 1 s pauses take the clock from 2 to 4.
  clock.releaseAll();
  clock.pause(1000);
  clock.pause(1000);
  EXPECT_EQ(clock.now(), 4);
}

TEST_F(ClockTest, WaitForPauseEndsWhenDoneOrTimeRunsOut) {
  ManualClock clock(0);
  EXPECT_FALSE(clock.waitForPause(0, [] { return true; }));
  EXPECT_FALSE(clock.waitForPause(0, nullptr, 20));
}

TEST_F(ClockTest, TimedWaitOnTheManualClockTimesOutAtOnce) {
  ManualClock clock(500);
  ScopedClock installed(clock);
  ACE_Thread_Mutex mutex;
  ACE_Condition<ACE_Thread_Mutex> cond(mutex);
  mutex.acquire();
  const ACE_Time_Value deadline = Clock::current().timeOfDay() + ACE_Time_Value(30);
  // No one signals, so the wait returns -1 at once and jumps the clock to the deadline: 500 + 30 =
  // 530.
  EXPECT_EQ(Clock::current().waitUntil(cond, deadline), -1);
  EXPECT_EQ(clock.now(), 530);
  // A deadline already passed leaves the clock where it is.
  EXPECT_EQ(Clock::current().waitUntil(cond, ACE_Time_Value(100)), -1);
  EXPECT_EQ(clock.now(), 530);
  mutex.release();
}

TEST_F(ClockTest, RealTimedWaitTimesOutAtTheDeadline) {
  Clock& real = Clock::current();
  ACE_Thread_Mutex mutex;
  ACE_Condition<ACE_Thread_Mutex> cond(mutex);
  mutex.acquire();
  ACE_Time_Value soon = real.timeOfDay();
  // ACE_Time_Value(0, 20000) is 20000 microseconds, so the real wait ends about 20 ms later with
  // -1.
  soon += ACE_Time_Value(0, 20000);
  EXPECT_EQ(real.waitUntil(cond, soon), -1);
  mutex.release();
}

}  // namespace
