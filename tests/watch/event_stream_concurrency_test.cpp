// The web view's event fan-out: every client gets every message in order
// while it keeps up; one that falls behind its queue's bound is dropped,
// never waited for, and the publisher's memory stays bounded; closing the
// stream ends every reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "watch/EventStream.h"

namespace {

using rtstat::watch::EventStream;
using std::chrono::milliseconds;

TEST(EventStream, ASlowClientIsDroppedWhileAFastOneGetsEverything) {
  EventStream::Limits limits;
  limits.clients = 2;
  limits.queueMessages = 50;
  EventStream stream(limits);
  auto fast = stream.subscribe();
  auto slow = stream.subscribe();
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(stream.subscribe(), nullptr) << "beyond the client limit";

  std::vector<std::string> got;
  std::atomic<int> received{0};
  std::atomic<bool> readerEnded{false};
  std::thread reader([&] {
    std::vector<std::string> batch;
    while (got.size() < 1000 && fast->next(batch, milliseconds(5000))) {
      for (std::string& m : batch) got.push_back(std::move(m));
      received = static_cast<int>(got.size());
      batch.clear();
    }
    readerEnded = true;
  });
  // The publisher never blocks on a client: the slow one, which reads
  // nothing, is dropped at its 51st message; the test keeps the fast one
  // within its bound (unless the reader has ended or the time is up: the
  // assertions below then say what went wrong).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 1000; ++i) {
    stream.publish(std::to_string(i));
    while (i - received > 40 && !readerEnded && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  reader.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(stream.dropped(), 1u);
  std::vector<std::string> rest;
  EXPECT_FALSE(slow->next(rest, milliseconds(0))) << "the slow client's stream ends";
  EXPECT_TRUE(rest.empty()) << "and its queue is released";
  EXPECT_EQ(stream.clients(), 1u);
  stream.unsubscribe(slow);
  EXPECT_NE(stream.subscribe(), nullptr) << "its place is free again";
}

TEST(EventStream, TheByteBoundDropsAClientToo) {
  EventStream::Limits limits;
  limits.queueBytes = 1000;
  EventStream stream(limits);
  auto c = stream.subscribe();
  stream.publish(std::string(600, 'a'));
  stream.publish(std::string(600, 'b'));
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(stream.dropped(), 1u);
}

TEST(EventStream, ClosingEndsWaitingReadersAndRefusesNewOnes) {
  EventStream stream;
  auto c = stream.subscribe();
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::vector<std::string> batch;
    while (c->next(batch, milliseconds(10000))) batch.clear();
    ended = true;
  });
  stream.publish("x");
  stream.close();
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(stream.subscribe(), nullptr);
}

}  // namespace
