// Seams that hold one thread of the library at a chosen point until the test
// lets it go, so that an interleaving of threads happens every time: a
// virtual clock that holds the thread reading the time, and a trace sink
// that holds the thread writing a trace line or a method-entry mark.
//
// Thread safety: every member may be called from any thread.
#ifndef RTSTAT_TESTS_SUPPORT_STALLS_H
#define RTSTAT_TESTS_SUPPORT_STALLS_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/ManualClock.h"
#include "host/TraceSink.h"

namespace rtstat_test {

// A virtual clock that, once armed, holds the first thread that asks for the
// time while `when` holds, until released. Node time stamps come from the
// clock, so a thread counting an alarm stalls there, inside the statistic's
// lock.
class StallingClock : public quilmcommon::ManualClock {
 public:
  // when is asked under the clock's mutex, by the thread asking the time.
  void arm(std::function<bool()> when);
  int64_t now() override;
  // Waits (at most 30 s) until a thread is held; false on time-out.
  bool waitStalled();
  void release();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::function<bool()> m_when;  // guarded by m_mutex
  bool m_stalled = false;        // guarded by m_mutex
  bool m_released = false;       // guarded by m_mutex
};

// Installed in place of the trace client's sink for its lifetime, it hands
// every line and mark on to that sink, and holds the first thread that writes
// the chosen one until released. The trace client calls its sink under its
// own lock: a thread that traces while another is held waits as well.
class HoldingTraceSink : public quilmcommon::TraceSink {
 public:
  // Installs a new sink; it is taken out again by uninstall() or the last
  // reference's end.
  static std::shared_ptr<HoldingTraceSink> install();
  ~HoldingTraceSink() override;
  void uninstall();

  // Hold at the next trace line that starts with prefix.
  void holdAtLine(const std::string& prefix);
  // Hold at the next mark of the method name (entering, or leaving).
  void holdAtMark(const std::string& name, bool entering);
  // Waits (at most 30 s) until a thread is held; false on time-out.
  bool waitHeld();
  void release();

  void write(int level, int module, const std::string& text) override;
  void function(const std::string& name, bool entering) override;
  void timing(const std::string& name, long items, int64_t micros) override;

 private:
  HoldingTraceSink() = default;
  // Holds the calling thread when what is the chosen point.
  void maybeHold(bool isMark, const std::string& what, bool entering);

  std::shared_ptr<quilmcommon::TraceSink> m_next;  // set once, at install
  bool m_installed = false;                        // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_armed = false;     // guarded by m_mutex
  bool m_atMark = false;    // guarded by m_mutex
  std::string m_point;      // guarded by m_mutex
  bool m_entering = false;  // guarded by m_mutex
  bool m_held = false;      // guarded by m_mutex
  bool m_released = false;  // guarded by m_mutex
};

}  // namespace rtstat_test

#endif
