// The clock seam: the real clock, the manual clock and the observation of the
// worker's pause.
#include "host/Clock.h"
#include "host/ManualClock.h"

#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

#include <atomic>
#include <chrono>

namespace quilmcommon {

namespace {

RealClock& realClock() {
  static RealClock clock;
  return clock;
}

// The installed clock; null means the real clock. Read on every time stamp,
// hence a plain atomic load.
std::atomic<Clock*> g_installed{nullptr};

}  // namespace

Clock::~Clock() = default;

Clock& Clock::current() {
  Clock* c = g_installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : realClock();
}

void Clock::install(Clock* c) { g_installed.store(c, std::memory_order_release); }

void Clock::pause(long milliseconds) {
  {
    std::lock_guard<std::mutex> lock(m_obsMutex);
    ++m_entered;
    ++m_sleepers;
  }
  m_obsCond.notify_all();
  doPause(milliseconds);
  {
    std::lock_guard<std::mutex> lock(m_obsMutex);
    --m_sleepers;
  }
  m_obsCond.notify_all();
}

uint64_t Clock::pausesEntered() const { return m_entered.load(); }

int Clock::sleepers() const {
  std::lock_guard<std::mutex> lock(m_obsMutex);
  return m_sleepers;
}

bool Clock::waitForPause(uint64_t entered, const std::function<bool()>& done, long limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // done() is the caller's own predicate (e.g. "the worker has ended"); it is
  // polled without our lock so that it may ask this clock anything.
  const auto slice = std::chrono::milliseconds(5);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_obsMutex);
      auto reached = [&] { return m_entered > entered && m_sleepers > 0; };
      if (m_obsCond.wait_for(lock, slice, reached)) return true;
    }
    if (done && done()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void Clock::notifyObservers() {
  // Taking the lock orders the notification after any state change the
  // caller made under it.
  { std::lock_guard<std::mutex> lock(m_obsMutex); }
  m_obsCond.notify_all();
}

// --- RealClock ---

int64_t RealClock::now() { return ACE_OS::gettimeofday().sec(); }

ACE_Time_Value RealClock::timeOfDay() { return ACE_OS::gettimeofday(); }

int RealClock::waitUntil(ACE_Condition<ACE_Thread_Mutex>& cond, const ACE_Time_Value& deadline) {
  return cond.wait(&deadline) == 0 ? 0 : -1;
}

void RealClock::doPause(long milliseconds) {
  ACE_Time_Value length;
  length.msec(milliseconds);
  ACE_OS::sleep(length);
}

// --- ManualClock ---

ManualClock::ManualClock(int64_t start) : m_now(start) {}

int64_t ManualClock::now() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_now;
}

ACE_Time_Value ManualClock::timeOfDay() { return ACE_Time_Value(static_cast<time_t>(now())); }

int ManualClock::waitUntil(ACE_Condition<ACE_Thread_Mutex>& /*cond*/,
                           const ACE_Time_Value& deadline) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Whole seconds only: a deadline inside a second moves the clock to the end
  // of that second, so that the caller sees the deadline as passed.
  const int64_t target = deadline.sec() + (deadline.usec() > 0 ? 1 : 0);
  if (m_now < target) m_now = target;
  return -1;
}

void ManualClock::advance(int64_t seconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_now += seconds;
}

void ManualClock::set(int64_t seconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_now = seconds;
}

void ManualClock::releasePause() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_tokens;
  }
  m_cond.notify_all();
}

void ManualClock::releaseAll() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_freeRun = true;
  }
  m_cond.notify_all();
}

void ManualClock::doPause(long milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cond.wait(lock, [this] { return m_freeRun || m_tokens > 0; });
  if (!m_freeRun) --m_tokens;
  m_now += (milliseconds + 500) / 1000;
}

// --- ScopedClock ---

ScopedClock::ScopedClock(Clock& c) : m_previous(g_installed.load(std::memory_order_acquire)) {
  Clock::install(&c);
}

ScopedClock::~ScopedClock() { Clock::install(m_previous); }

}  // namespace quilmcommon
