// The reference host's virtual clock and a scoped installer, for tests and
// rtstat-replay. Not part of the platform interface: a server runs the
// library on the real clock.
//
// Thread safety: every member is safe to call from any thread.
#ifndef RTSTAT_HOST_MANUALCLOCK_H
#define RTSTAT_HOST_MANUALCLOCK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/Clock.h"

namespace quilmcommon {

// A virtual clock. Time moves only through advance() and by the length of
// every pause that ends. A pause returns only when releasePause() grants it;
// a timed wait on a condition does not block: its deadline passes at once and
// the clock moves to it (the caller then sees its time-out).
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start = 1000000000);

  int64_t now() override;
  ACE_Time_Value timeOfDay() override;
  int waitUntil(ACE_Condition<ACE_Thread_Mutex>& cond, const ACE_Time_Value& deadline) override;

  void advance(int64_t seconds);
  void set(int64_t seconds);
  // Lets one pause (current or next) return.
  void releasePause();
  // Lets every pause return at once, now and from now on (for shutdown).
  void releaseAll();

 protected:
  void doPause(long milliseconds) override;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int64_t m_now;          // guarded by m_mutex
  long m_tokens = 0;      // guarded by m_mutex
  bool m_freeRun = false; // guarded by m_mutex
};

// Installs a clock for the lifetime of a scope and restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* m_previous;
};

}  // namespace quilmcommon

#endif
