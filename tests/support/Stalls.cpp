/*
 * Implements the two stall points. Each keeps a trigger, a held flag and a released flag under one
 * mutex. A held thread wakes the waiting test through the condition variable, then blocks until
 * release(). A test arms the trigger, lets the library run, calls waitStalled() or waitHeld(),
 * does its interleaved work, and then releases. The released flag is never cleared, so after
 * release any later match passes without stopping.
 */
#include "support/Stalls.h"

#include <chrono>
#include <utility>

#include "host/TraceClient.h"

namespace rtstat_test {

namespace {

// Bounds the test's waits, so a trigger that is never hit fails the wait instead of hanging the
// test.
constexpr std::chrono::seconds kLimit(30);

}  // namespace

void StallingClock::arm(std::function<bool()> when) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_when = std::move(when);
}

int64_t StallingClock::now() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate is cleared when it fires, so only the first reader that matches stalls.
  if (m_when && m_when()) {
    m_when = nullptr;
    m_stalled = true;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_released; });
  }
  lock.unlock();
  return ManualClock::now();
}

bool StallingClock::waitStalled() {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, kLimit, [this] { return m_stalled; });
}

void StallingClock::release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_released = true;
  m_cond.notify_all();
}

std::shared_ptr<HoldingTraceSink> HoldingTraceSink::install() {
  std::shared_ptr<HoldingTraceSink> sink(new HoldingTraceSink());
  quilmcommon::TraceClient* client = quilmcommon::TraceClient::Instance();
  // The current sink is taken before it is replaced, so every call is still forwarded to it.
  sink->m_next = client->sink();
  sink->m_installed = true;
  client->setSink(sink);
  return sink;
}

HoldingTraceSink::~HoldingTraceSink() = default;

void HoldingTraceSink::uninstall() {
  // Releases first, so a thread held at the chosen point is not left blocked after the sink is
  // taken out. A second call finds m_installed false and stops.
  release();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_installed) return;
    m_installed = false;
  }
  quilmcommon::TraceClient::Instance()->setSink(m_next);
}

void HoldingTraceSink::holdAtLine(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_armed = true;
  m_atMark = false;
  m_point = prefix;
}

void HoldingTraceSink::holdAtMark(const std::string& name, bool entering) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_armed = true;
  m_atMark = true;
  m_point = name;
  m_entering = entering;
}

bool HoldingTraceSink::waitHeld() {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, kLimit, [this] { return m_held; });
}

void HoldingTraceSink::release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_released = true;
  m_cond.notify_all();
}

void HoldingTraceSink::maybeHold(bool isMark, const std::string& what, bool entering) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_armed || m_atMark != isMark) return;
  // A line matches when it starts with the prefix. A mark matches only on the same name and the
  // same direction.
  if (isMark ? (what != m_point || entering != m_entering) : what.rfind(m_point, 0) != 0) return;
  m_armed = false;
  m_held = true;
  m_cond.notify_all();
  m_cond.wait(lock, [this] { return m_released; });
}

void HoldingTraceSink::write(int level, int module, const std::string& text) {
  if (m_next) m_next->write(level, module, text);
  maybeHold(false, text, false);
}

void HoldingTraceSink::function(const std::string& name, bool entering) {
  if (m_next) m_next->function(name, entering);
  maybeHold(true, name, entering);
}

void HoldingTraceSink::timing(const std::string& name, long items, int64_t micros) {
  if (m_next) m_next->timing(name, items, micros);
}

}  // namespace rtstat_test
