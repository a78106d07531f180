// The liveness checker's thread against the main thread that takes its
// results: every server checked in order at each round, the results handed
// over whole, a probe that throws counted as a failed check, and stop()
// returning once a probe that hangs has given up, with nothing taken after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "watch/ServerChecks.h"

namespace {

using rtstat::watch::ServerCheck;
using rtstat::watch::ServerChecker;
using std::chrono::milliseconds;

TEST(ServerChecker, ChecksEveryServerEachRoundAndHandsTheResultsOver) {
  std::atomic<int> calls{0};
  ServerChecker checker(
      {"A", "B", "C"},
      [&calls](const std::string& server, std::string& error) -> bool {
        ++calls;
        if (server == "C") throw std::runtime_error("no ORB");
        if (server == "B") error = "B does not answer";
        return server == "A";
      },
      milliseconds(5));
  checker.start();
  std::vector<std::vector<ServerCheck>> takes;
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen < 30 && std::chrono::steady_clock::now() < deadline) {
    takes.push_back(checker.take());
    seen += takes.back().size();
    std::this_thread::sleep_for(milliseconds(1));
  }
  checker.stop();
  ASSERT_GE(seen, 30u);
  struct Want {
    bool answered;
    std::string error;
  };
  const std::map<std::string, Want> want = {
      {"A", {true, ""}},
      {"B", {false, "B does not answer"}},
      {"C", {false, "checking server \"C\" failed: no ORB"}}};
  std::map<std::string, int> count;
  for (const std::vector<ServerCheck>& take : takes) {
    // In round order within a take (a main thread that fell behind loses
    // the oldest checks, never the order).
    for (size_t i = 0; i < take.size(); ++i) {
      ++count[take[i].server];
      if (i > 0) {
        const char prev = take[i - 1].server[0];
        EXPECT_EQ(take[i].server[0], prev == 'C' ? 'A' : prev + 1) << i;
      }
      const Want& w = want.at(take[i].server);
      EXPECT_EQ(take[i].answered, w.answered) << take[i].server;
      EXPECT_EQ(take[i].error, w.error) << take[i].server;
    }
  }
  EXPECT_EQ(count.size(), 3u);
  const int after = calls.load();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(calls.load(), after) << "no check after stop()";
}

TEST(ServerChecker, StopWaitsForAHangingProbeOnlyAsLongAsItHangs) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  ServerChecker checker(
      {"A"},
      [&](const std::string&, std::string& error) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        error = "timed out";
        return false;
      },
      milliseconds(1000));
  checker.start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  // The main thread takes while the probe hangs: nothing, and no wait.
  EXPECT_TRUE(checker.take().empty());
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  });
  const auto began = std::chrono::steady_clock::now();
  checker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  releaser.join();
}

}  // namespace
