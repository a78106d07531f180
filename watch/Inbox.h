// What the channel brought, handed from the ORB's threads (which decode
// it) to the watch's main thread. Bounded by items and by bytes (an
// estimate of each decoded item's size): a consumer that falls far behind
// holds up the channel's push to it (the event service buffers), never the
// memory of this process. An item larger than the byte bound on its own is
// taken when the inbox is empty, so the inbox holds at most BYTE_CAPACITY
// bytes or that one item; a batch taken out holds at most BATCH_BYTES or
// one item.
//
// Every item is numbered as it is queued (1, 2, ...), so that the watch can
// tell the items that were already waiting when it asked a server for its
// whole state from those that came after.
//
// Thread safety: every member may be called from any thread; m_mutex
// guards the queue, its figures and the time of the last arrival.
#ifndef RTSTAT_WATCH_INBOX_H
#define RTSTAT_WATCH_INBOX_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "watch/EventDecode.h"

namespace rtstat::watch {

// A status event, or a server's start-up notice.
struct InboxItem {
  bool serverStart = false;
  StatusEvent event;  // for a notice, only its server
  uint64_t number = 0;           // set by Inbox::put: its place in the order of arrival
};

// The memory a decoded item takes, estimated from its strings and
// sequences (allocation overheads included roughly).
size_t estimatedBytes(const InboxItem& item);

class Inbox {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t CAPACITY = 10000;             // items
  static constexpr size_t BYTE_CAPACITY = size_t{64} << 20;  // estimated bytes

  // Waits for room (or close()), then numbers and queues item.
  void put(InboxItem&& item);
  // Any event, a status event or not, counts as channel activity.
  void touch();
  // Moves up to a batch of items (BATCH items, BATCH_BYTES beyond the
  // first) into out, waiting up to wait for one.
  void take(std::deque<InboxItem>& out, std::chrono::milliseconds wait);
  // When the last event arrived (construction when none did).
  Clock::time_point lastArrival();
  // The number of the last item queued (0: none yet).
  uint64_t lastNumber();
  // The estimated bytes of the items queued now.
  size_t bytes();
  // Releases every put() waiting for room; later puts drop their item.
  void close();

 private:
  static constexpr size_t BATCH = 64;
  static constexpr size_t BATCH_BYTES = size_t{16} << 20;
  struct Queued {
    InboxItem item;
    size_t bytes;
  };

  std::mutex m_mutex;
  std::condition_variable m_notEmpty;
  std::condition_variable m_notFull;
  std::deque<Queued> m_items;                      // guarded by m_mutex
  size_t m_bytes = 0;                              // guarded by m_mutex
  uint64_t m_last = 0;                             // guarded by m_mutex
  Clock::time_point m_lastArrival = Clock::now();  // guarded by m_mutex
  bool m_closed = false;                           // guarded by m_mutex
};

}  // namespace rtstat::watch

#endif
