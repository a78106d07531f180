// The operating-system seam: current time, the worker's pause and timed
// condition waits all go through the installed Clock, so that tests and the
// reference host can run the library on a virtual clock.
//
// The library calls Clock::current(), now(), timeOfDay(), waitUntil() and
// pause(). Everything else here (install, the pause observation) and the
// virtual clock in host/ManualClock.h are controls for the hosts that drive
// the library by hand (tests, rtstat-replay); a server leaves the real clock
// in place.
//
// Thread safety: every member is safe to call from any thread. Clock::install
// is meant to be called while no library thread is running.
#ifndef RTSTAT_HOST_CLOCK_H
#define RTSTAT_HOST_CLOCK_H

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <atomic>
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

  // --- reference host controls: not part of the platform interface ---
  // Installs c (not owned; null restores the real clock).
  static void install(Clock* c);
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
  std::atomic<uint64_t> m_entered{0};  // written under m_obsMutex; read without it
  int m_sleepers = 0;                  // guarded by m_obsMutex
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

}  // namespace quilmcommon

#endif
