// The operating-system seam: current time, the worker's pause and timed
// condition waits all go through the installed Clock, so that tests and the
// reference host can run the library on a virtual clock.
//
// Thread safety: every member is safe to call from any thread. Clock::install
// is meant to be called while no library thread is running.
#ifndef RTSTAT_HOST_CLOCK_H
#define RTSTAT_HOST_CLOCK_H

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quilmcommon {

class Clock {
 public:
  virtual ~Clock();

  // The clock in use; the real clock unless another was installed.
  static Clock& current();
  // Installs c (not owned; null restores the real clock).
  static void install(Clock* c);

  // Seconds since the epoch.
  virtual int64_t now() = 0;
  // Current time of day, for absolute deadlines.
  virtual ACE_Time_Value timeOfDay() = 0;
  // Waits on cond (whose mutex the caller holds) until it is signalled or the
  // absolute deadline passes. Returns 0 when signalled, -1 on time-out; as
  // with any condition, spurious wake-ups are possible.
  virtual int waitUntil(ACE_Condition<ACE_Thread_Mutex>& cond, const ACE_Time_Value& deadline) = 0;

  // The worker's pause between two publishing cycles.
  void pause(long milliseconds);

  // Observation of the pause, for hosts that drive the worker.
  uint64_t pausesEntered() const;  // pauses begun so far
  int sleepers() const;            // threads inside pause() now
  // Waits (real time, at most limitMs) until pausesEntered() > entered and a
  // thread sleeps in pause(), or until done() answers true. True when the
  // pause was reached, false when done() ended the wait or time ran out.
  bool waitForPause(uint64_t entered, const std::function<bool()>& done, long limitMs = 60000);

 protected:
  virtual void doPause(long milliseconds) = 0;
  void notifyObservers();

  mutable std::mutex m_obsMutex;
  std::condition_variable m_obsCond;
  uint64_t m_entered = 0;  // guarded by m_obsMutex
  int m_sleepers = 0;      // guarded by m_obsMutex
};

// The system clock and a real sleep.
class RealClock : public Clock {
 public:
  int64_t now() override;
  ACE_Time_Value timeOfDay() override;
  int waitUntil(ACE_Condition<ACE_Thread_Mutex>& cond, const ACE_Time_Value& deadline) override;

 protected:
  void doPause(long milliseconds) override;
};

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
