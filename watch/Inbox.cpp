#include "watch/Inbox.h"

#include <utility>

namespace quilmwatch {

void Inbox::put(InboxItem&& item) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_notFull.wait(lock, [this] { return m_items.size() < CAPACITY || m_closed; });
  if (m_closed) return;
  m_items.push_back(std::move(item));
  m_lastArrival = Clock::now();
  m_notEmpty.notify_one();
}

void Inbox::touch() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lastArrival = Clock::now();
}

void Inbox::take(std::deque<InboxItem>& out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_notEmpty.wait_for(lock, wait, [this] { return !m_items.empty(); });
  while (!m_items.empty() && out.size() < BATCH) {
    out.push_back(std::move(m_items.front()));
    m_items.pop_front();
  }
  m_notFull.notify_all();
}

Inbox::Clock::time_point Inbox::lastArrival() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastArrival;
}

void Inbox::close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  m_notFull.notify_all();
}

}  // namespace quilmwatch
