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

using quilmwatch::ResyncSchedule;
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
  schedule.succeeded("A");
  EXPECT_FALSE(schedule.pending("A"));
  EXPECT_EQ(schedule.due(now + seconds(60)),
            (std::vector<std::pair<std::string, std::string>>{{"B", "join"}}));
  EXPECT_EQ(schedule.failed("A", "restart", now).count(), 3);
}

}  // namespace
