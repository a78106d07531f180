/*
 * Implements the bounded handoff: put() estimates an item's bytes, waits on m_notFull for room,
 * then numbers and queues it and wakes the taker through m_notEmpty. take() drains up to one batch
 * and wakes every waiting put(). Each item's estimate is stored beside it, so take() subtracts
 * exactly what put() added to m_bytes.
 */
#include "watch/Inbox.h"

#include <cstring>
#include <utility>

namespace rtstat::watch {

namespace {
// What the allocator adds to each block, roughly.
constexpr size_t kBlockOverhead = 16;
}  // namespace

size_t estimatedBytes(const InboxItem& item) {
  const StatusEvent& e = item.event;
  // Capacities, not lengths, because the reserved buffer is what the allocation holds; each block
  // is also charged kBlockOverhead.
  size_t bytes = sizeof(InboxItem) + e.server.capacity() + e.eventType.capacity() + kBlockOverhead;
  const quilmfm::NEStatusSeq& statuses = e.statuses;
  bytes += statuses.maximum() * sizeof(quilmfm::NEStatusRec) + kBlockOverhead;
  for (CORBA::ULong i = 0; i < statuses.length(); ++i) {
    const quilmfm::NEStatusRec& rec = statuses[i];
    const char* fdn = rec.strFDN.in();
    // A null FDN is charged only the block overhead.
    bytes += (fdn != nullptr ? std::strlen(fdn) + 1 : 0) + kBlockOverhead;
    bytes += rec.lstAlmStat.maximum() * sizeof(quilmfm::AlmStatRec) + kBlockOverhead;
  }
  return bytes;
}

void Inbox::put(InboxItem&& item) {
  const size_t bytes = estimatedBytes(item);
  std::unique_lock<std::mutex> lock(m_mutex);
  m_notFull.wait(lock, [this, bytes] {
    // An empty inbox always admits, so an item over BYTE_CAPACITY on its own cannot wait forever;
    // a closed one admits too, so the caller wakes and drops its item.
    return m_closed || m_items.empty() ||
           (m_items.size() < CAPACITY && m_bytes + bytes <= BYTE_CAPACITY);
  });
  if (m_closed) return;
  // Numbered under the lock, so numbers follow queue order; the first item gets 1.
  item.number = ++m_last;
  m_items.push_back(Queued{std::move(item), bytes});
  m_bytes += bytes;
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
  size_t taken = 0;
  while (!m_items.empty() && out.size() < BATCH &&
         (taken == 0 || taken + m_items.front().bytes <= BATCH_BYTES)) {
    out.push_back(std::move(m_items.front().item));
    taken += m_items.front().bytes;
    m_bytes -= m_items.front().bytes;
    m_items.pop_front();
  }
  // Waiting puts carry items of different sizes, so each must recheck its own condition.
  m_notFull.notify_all();
}

Inbox::Clock::time_point Inbox::lastArrival() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastArrival;
}

uint64_t Inbox::lastNumber() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_last;
}

size_t Inbox::bytes() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

void Inbox::close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  m_notFull.notify_all();
}

}  // namespace rtstat::watch
