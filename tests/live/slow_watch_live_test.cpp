// An alarm storm followed by a watch that joins in its middle and by one
// whose every apply is slowed (it falls several cycles behind): neither
// holds up the server, whose every push goes through within the call
// time-out, and both end with the server's full query.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::asView;
using rtstat_live::bin;
using rtstat_live::lastView;
using rtstat_live::linesOf;
using rtstat_live::resyncReasons;
using rtstat_live::sleepMs;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

TEST(SlowWatch, LateAndSlowWatchesNeverHoldUpTheServer) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  const std::string dir = services.dir();

  // Some 12 seconds of lists of 50 alarms over 120 NEs, raised and cleared.
  std::ostringstream feed;
  feed << "{\"op\":\"table\",\"set\":[";
  for (int i = 1; i <= 200; ++i) {
    feed << (i > 1 ? "," : "") << alarm(i, i % 120, ".shelf" + std::to_string(i % 3), 1 + i % 4);
  }
  feed << "]}\n{\"op\":\"start\"}\n";
  long id = 1000;
  for (int p = 0; p < 240; ++p) {
    feed << "{\"op\":\"wait\",\"ms\":50}\n";
    const bool clear = p % 4 == 3;  // clears the list raised three lists before
    const long first = clear ? id - 150 : id;
    feed << "{\"op\":\"post\"" << (clear ? ",\"opcode\":7" : "") << ",\"alarms\":[";
    for (int i = 0; i < 50; ++i) {
      const long a = first + i;
      feed << (i > 0 ? "," : "")
           << alarm(a, static_cast<int>(a % 120), ".shelf" + std::to_string(a % 3) + ".board" +
                                                      std::to_string(a % 7),
                    1 + static_cast<int>(a % 4), clear ? 1 : 0);
    }
    feed << "]}\n";
    if (!clear) id += 50;
  }
  feed << "{\"op\":\"wait\",\"ms\":4000}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  std::ofstream(dir + "/feed.jsonl") << feed.str();

  Child server({bin("rtstatd"), "--naming", services.namingUri(), dir + "/feed.jsonl"},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "ready", 20000).is_null())
      << readFile(dir + "/rtstatd.err");
  // Each apply takes longer than a publishing cycle.
  Child slow({"env", "RTSTAT_WATCH_APPLY_DELAY_MS=4000", bin("rtstat-watch"), "--naming",
              services.namingUri(), "--server", "RtStat", "--json", "--until-quiet", "6"},
             dir + "/slow.out", dir + "/slow.err");
  sleepMs(5000);
  Child late({bin("rtstat-watch"), "--naming", services.namingUri(), "--server", "RtStat",
              "--json", "--until-quiet", "6"},
             dir + "/late.out", dir + "/late.err");

  const json full = waitForLine(dir + "/rtstatd.out", "getNEStatus", 90000);
  ASSERT_FALSE(full.is_null()) << readFile(dir + "/rtstatd.err");
  const json expected = asView(full["statuses"]);
  ASSERT_GT(expected.size(), 100u);

  ASSERT_TRUE(late.wait(60000)) << "the late watch did not go quiet";
  EXPECT_EQ(late.status(), 0) << readFile(dir + "/late.err");
  EXPECT_EQ(lastView(dir + "/late.out"), expected);
  const std::vector<std::string> reasons = resyncReasons(dir + "/late.out", "RtStat");
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons.front(), "join");
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "gap"), 0) << readFile(dir + "/late.out");
  EXPECT_GE(linesOf(dir + "/late.out", "event").size(), 2u);

  ASSERT_TRUE(slow.wait(120000)) << "the slow watch did not go quiet";
  EXPECT_EQ(slow.status(), 0) << readFile(dir + "/slow.err");
  EXPECT_EQ(lastView(dir + "/slow.out"), expected);
  const std::vector<std::string> slowReasons = resyncReasons(dir + "/slow.out", "RtStat");
  EXPECT_EQ(std::count(slowReasons.begin(), slowReasons.end(), "gap"), 0)
      << readFile(dir + "/slow.out");

  // Every push went through within the call time-out: none failed, so no
  // event was lost to anyone.
  EXPECT_EQ(readFile(dir + "/rtstatd.err").find("push failed"), std::string::npos)
      << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
