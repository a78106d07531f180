/*
 * Each Client holds a bounded queue that publish() fills on the publishing thread and next()
 * drains on its reader's thread, a condition variable waking the reader. The stream's list holds
 * shared pointers, so a client dropped or unsubscribed stays valid for the reader still holding
 * it. A push that would pass either bound closes the client instead of blocking or trimming, and
 * publish() removes it from the list; its reader sees the close and ends. publish() and close()
 * take the stream's mutex and then each client's.
 */
#include "watch/EventStream.h"

#include <algorithm>

namespace rtstat::watch {

bool EventStream::Client::next(std::vector<std::string>& out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Returns early on close or a queued message; after a wait with nothing queued it still returns
  // true with out unchanged, which serveEvents treats as a keep-alive tick.
  m_ready.wait_for(lock, wait, [this] { return m_closed || !m_queue.empty(); });
  // A close wins over anything queued, though close() and a failed push clear the queue anyway.
  if (m_closed) return false;
  // Appends, so out keeps whatever the caller put in it before.
  for (std::string& m : m_queue) out.push_back(std::move(m));
  m_queue.clear();
  m_bytes = 0;
  return true;
}

bool EventStream::Client::closed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}

bool EventStream::Client::push(const std::string& message, const Limits& limits) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return false;
    // Both bounds count the new message: with queueMessages 1000 the 1001st unread message closes
    // the client, and a single message larger than queueBytes closes it at once.
    if (m_queue.size() < limits.queueMessages && m_bytes + message.size() <= limits.queueBytes) {
      m_queue.push_back(message);
      m_bytes += message.size();
      m_ready.notify_one();
      return true;
    }
    // Overflow discards every queued message as well, so the reader's next() returns false instead
    // of a stream with a hole in it.
    m_queue.clear();
    m_bytes = 0;
    m_closed = true;
  }
  // Notified after the lock is released so the woken reader does not block straight away on the
  // mutex.
  m_ready.notify_all();
  return false;
}

void EventStream::Client::close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_queue.clear();
    m_bytes = 0;
  }
  m_ready.notify_all();
}

EventStream::~EventStream() { close(); }

std::shared_ptr<EventStream::Client> EventStream::subscribe(const std::string& peer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The closed flag, the total and the per-peer count are all checked under one lock, so two
  // subscribers cannot both take the last place.
  if (m_closed || m_clients.size() >= m_limits.clients) return nullptr;
  const auto same =
      std::count_if(m_clients.begin(), m_clients.end(),
                    [&peer](const std::shared_ptr<Client>& c) { return c->m_peer == peer; });
  if (static_cast<size_t>(same) >= m_limits.perPeer) return nullptr;
  m_clients.push_back(std::make_shared<Client>());
  m_clients.back()->m_peer = peer;
  return m_clients.back();
}

// Checked separately after subscribe() refused, so the answer may reflect clients that came or
// went in between; when neither the closed flag nor the total limit applies, the per-peer limit is
// named.
std::string EventStream::refusal(const std::string& peer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_closed) return "the watch is stopping";
  if (m_clients.size() >= m_limits.clients) {
    return "too many event streams open (" + std::to_string(m_limits.clients) + ")";
  }
  return "too many event streams open from " + peer + " (" + std::to_string(m_limits.perPeer) +
         ")";
}

void EventStream::unsubscribe(const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A client already removed by publish() or close() is not found, and the list stays as it was.
  m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
}

void EventStream::publish(const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    // push() takes the client's mutex while the stream's is held, following the lock order the
    // header sets.
    if ((*it)->push(message, m_limits)) {
      ++it;
    } else {
      // Its reader sees the close and unsubscribes; it no longer counts.
      ++m_dropped;
      it = m_clients.erase(it);
    }
  }
}

void EventStream::close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  // Each client is closed before the list is cleared, so every waiting reader wakes and ends;
  // m_closed makes later subscribe() calls refuse.
  for (const auto& c : m_clients) c->close();
  m_clients.clear();
}

size_t EventStream::clients() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_clients.size();
}

unsigned long EventStream::dropped() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

}  // namespace rtstat::watch
