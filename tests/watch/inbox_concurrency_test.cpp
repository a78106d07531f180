// The watch's inbox is bounded by the decoded size of what it holds, not
// only by the number of items: a channel thread with a large event waits
// until the watch has taken enough, and an event larger than the whole
// bound still gets in, alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "watch/Inbox.h"

namespace {

using rtstat::watch::Inbox;
using rtstat::watch::InboxItem;
using std::chrono::milliseconds;

// An event of one node whose FDN is `bytes` long.
InboxItem eventOf(size_t bytes, long number) {
  InboxItem item;
  item.event.server = "A";
  item.event.statusTimeStamp = number;
  item.event.statuses.length(1);
  item.event.statuses[0].strFDN = std::string(bytes, 'f').c_str();
  item.event.statuses[0].lstAlmStat.length(3);
  return item;
}

TEST(InboxConcurrency, PutWaitsForRoomByBytesAndALargeItemGoesInAlone) {
  EXPECT_GE(rtstat::watch::estimatedBytes(eventOf(1u << 20, 2)), size_t{1} << 20);
  EXPECT_LT(rtstat::watch::estimatedBytes(eventOf(1u << 20, 2)), (size_t{1} << 20) + 4096);

  Inbox inbox;
  const size_t part = Inbox::BYTE_CAPACITY / 2 + 1;  // two do not fit together
  inbox.put(eventOf(part, 2));
  EXPECT_EQ(inbox.lastNumber(), 1u);

  std::atomic<bool> queued{false};
  std::thread channel([&] {
    inbox.put(eventOf(part, 3));
    queued = true;
  });
  // The second waits while the first is held (checked for a short while).
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(queued);
  EXPECT_LE(inbox.bytes(), Inbox::BYTE_CAPACITY);

  std::deque<InboxItem> batch;
  inbox.take(batch, milliseconds(0));
  const size_t taken = batch.size();
  if (taken != 1) inbox.close();  // releases the waiting put, so that it is joined
  channel.join();
  ASSERT_EQ(taken, 1u);
  EXPECT_EQ(batch[0].number, 1u);
  EXPECT_TRUE(queued);
  EXPECT_EQ(inbox.lastNumber(), 2u);

  // Once empty, an item beyond the whole bound is taken alone.
  batch.clear();
  inbox.take(batch, milliseconds(0));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(inbox.bytes(), 0u);
  inbox.put(eventOf(Inbox::BYTE_CAPACITY + 1, 4));
  EXPECT_GT(inbox.bytes(), Inbox::BYTE_CAPACITY);

  // close() releases a put waiting for room; its item is dropped.
  std::thread late([&] { inbox.put(eventOf(16, 5)); });
  inbox.close();
  late.join();
  EXPECT_EQ(inbox.lastNumber(), 3u);
}

}  // namespace
