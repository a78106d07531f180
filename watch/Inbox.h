// What the channel brought, handed from the ORB's threads (which decode
// it) to the watch's main thread. Bounded: a consumer that falls far behind
// holds up the channel's push to it (the event service buffers), never the
// memory of this process.
//
// Thread safety: every member may be called from any thread; m_mutex
// guards the queue and the time of the last arrival.
#ifndef RTSTAT_WATCH_INBOX_H
#define RTSTAT_WATCH_INBOX_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "live/EventDecode.h"

namespace quilmwatch {

// A status event, or a server's start-up notice.
struct InboxItem {
  bool serverStart = false;
  quilmlive::StatusEvent event;  // for a notice, only its server
};

class Inbox {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t CAPACITY = 10000;  // items

  // Waits for room (or close()), then queues item.
  void put(InboxItem&& item);
  // Any event, a status event or not, counts as channel activity.
  void touch();
  // Moves up to a batch of items into out, waiting up to wait for one.
  void take(std::deque<InboxItem>& out, std::chrono::milliseconds wait);
  // When the last event arrived (construction when none did).
  Clock::time_point lastArrival();
  // Releases every put() waiting for room; later puts drop their item.
  void close();

 private:
  static constexpr size_t BATCH = 64;

  std::mutex m_mutex;
  std::condition_variable m_notEmpty;
  std::condition_variable m_notFull;
  std::deque<InboxItem> m_items;                   // guarded by m_mutex
  Clock::time_point m_lastArrival = Clock::now();  // guarded by m_mutex
  bool m_closed = false;                           // guarded by m_mutex
};

}  // namespace quilmwatch

#endif
