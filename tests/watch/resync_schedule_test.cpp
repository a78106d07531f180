// The resync schedule: a server that cannot be reached is tried again 3 s
// later, then twice as long each time up to 30 s, for the reason it was
// first asked for; reaching it ends its schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "watch/ResyncSchedule.h"

namespace {

using rtstat::watch::ResyncSchedule;
using std::chrono::seconds;

TEST(ResyncSchedule, WaitsDoubleUpToThirtySecondsUntilTheServerIsReached) {
  ResyncSchedule schedule;
  const ResyncSchedule::Clock::time_point t0{};
  std::vector<long> waits;
  ResyncSchedule::Clock::time_point now = t0;
  for (int i = 0; i < 6; ++i) {
    const seconds wait = schedule.failed("A", "gap", now);
    waits.push_back(wait.count());
    EXPECT_TRUE(schedule.due(now + wait - seconds(1)).empty());
    now += wait;
    ASSERT_EQ(schedule.due(now), (std::vector<std::pair<std::string, std::string>>{{"A", "gap"}}));
  }
  EXPECT_EQ(waits, (std::vector<long>{3, 6, 12, 24, 30, 30}));

  // Another server keeps its own schedule; a reached server has none.
  EXPECT_EQ(schedule.failed("B", "join", now).count(), 3);
  schedule.succeeded("A", now);
  EXPECT_FALSE(schedule.pending("A"));
  EXPECT_EQ(schedule.due(now + seconds(60)),
            (std::vector<std::pair<std::string, std::string>>{{"B", "join"}}));
  EXPECT_EQ(schedule.failed("A", "restart", now).count(), 3);
}

TEST(ResyncSchedule, ResyncsJoinAPendingOneAndWaitOutTheIntervalAfterASuccess) {
  ResyncSchedule schedule;
  const ResyncSchedule::Clock::time_point t0{};
  using Due = std::vector<std::pair<std::string, std::string>>;
  EXPECT_TRUE(schedule.request("A", "join", t0));  // never reached: runs now
  schedule.succeeded("A", t0);
  EXPECT_FALSE(schedule.request("A", "gap", t0 + seconds(2)));  // put off
  EXPECT_FALSE(schedule.request("A", "restart", t0 + seconds(4)));  // joins it
  EXPECT_TRUE(schedule.request("B", "gap", t0 + seconds(4)));  // another server's own
  EXPECT_TRUE(schedule.due(t0 + seconds(9)).empty());
  EXPECT_EQ(schedule.due(t0 + ResyncSchedule::MIN_INTERVAL), (Due{{"A", "gap"}}));

  // A put-off resync that then fails waits the first wait; requests join
  // the retry, and the interval counts from the success.
  EXPECT_EQ(schedule.failed("A", "gap", t0 + seconds(10)).count(), 3);
  EXPECT_FALSE(schedule.request("A", "reconnect", t0 + seconds(11)));
  EXPECT_EQ(schedule.due(t0 + seconds(13)), (Due{{"A", "gap"}}));
  schedule.succeeded("A", t0 + seconds(13));
  EXPECT_FALSE(schedule.request("A", "gap", t0 + seconds(22)));
  EXPECT_TRUE(schedule.due(t0 + seconds(22)).empty());
  EXPECT_EQ(schedule.due(t0 + seconds(23)), (Due{{"A", "gap"}}));
  schedule.succeeded("A", t0 + seconds(23));
  EXPECT_TRUE(schedule.request("A", "gap", t0 + seconds(33)));
}

}  // namespace
