// The event service killed (kill -9) while a feed plays, and started again on
// the same port and data directory after the feed has ended: the server keeps
// counting and answering, joins the channel again by itself and sends a full
// refresh; the watch notices the lost channel, joins again, resyncs with
// reason "reconnect", and ends with the server's full query although nothing
// changed after the outage.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::asView;
using rtstat_live::bin;
using rtstat_live::expectOnceShows;
using rtstat_live::lastView;
using rtstat_live::resyncReasons;
using rtstat_live::sleepMs;
using rtstat_live::waitForLine;
using rtstat_live::waitForText;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

TEST(ChannelOutage, ServerAndWatchRecoverFromAKilledEventService) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  const std::string dir = services.dir();

  // Some 9 seconds of changes; the service dies after about 4 and comes back
  // only after the last change and the full query.
  std::ostringstream feed;
  feed << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".shelf1", 2) << "," << alarm(2, 2, "", 3)
       << "]}\n{\"op\":\"start\"}\n";
  for (int i = 0; i < 18; ++i) {
    feed << "{\"op\":\"wait\",\"ms\":500}\n{\"op\":\"post\",\"alarms\":["
         << alarm(100 + i, i % 6, ".shelf" + std::to_string(i % 4), 1 + i % 4) << "]}\n";
    if (i % 3 == 2) {  // clear one raised two lines before
      feed << "{\"op\":\"post\",\"opcode\":7,\"alarms\":["
           << alarm(100 + i - 2, (i - 2) % 6, ".shelf" + std::to_string((i - 2) % 4),
                    1 + (i - 2) % 4, 1)
           << "]}\n";
    }
  }
  feed << "{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  std::ofstream(dir + "/feed.jsonl") << feed.str();

  Child server({bin("rtstatd"), "--naming", services.namingUri(), dir + "/feed.jsonl"},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "ready", 20000).is_null())
      << readFile(dir + "/rtstatd.err");
  Child watch({bin("rtstat-watch"), "--naming", services.namingUri(), "--server", "RtStat",
               "--json"},
              dir + "/watch.out", dir + "/watch.err");
  ASSERT_FALSE(waitForLine(dir + "/watch.out", "view", 20000).is_null())
      << readFile(dir + "/watch.err");

  // Some changes seen on the channel, then the service dies.
  ASSERT_TRUE(rtstat_live::waitForLines(dir + "/watch.out", "event", 2, 15000))
      << readFile(dir + "/watch.err");
  services.stopEvents(true);
  // The feed goes on and ends while the service is away; queries still work.
  const json fed = waitForLine(dir + "/rtstatd.out", "fed", 30000);
  ASSERT_FALSE(fed.is_null()) << readFile(dir + "/rtstatd.err");
  const json full = waitForLine(dir + "/rtstatd.out", "getNEStatus", 0);
  ASSERT_EQ(full.value("result", 0), 33000);
  const json expected = asView(full["statuses"]);
  ASSERT_GT(expected.size(), 10u);
  ASSERT_TRUE(waitForText(dir + "/watch.err", "lost the connection", 15000))
      << readFile(dir + "/watch.err");
  // At least one publishing cycle with the channel away.
  ASSERT_TRUE(waitForText(dir + "/rtstatd.err", "push failed", 15000))
      << readFile(dir + "/rtstatd.err");

  ASSERT_TRUE(services.startEvents()) << services.error();
  EXPECT_TRUE(waitForText(dir + "/rtstatd.err", "joined again", 20000))
      << readFile(dir + "/rtstatd.err");
  // The watch resyncs, then applies the cycle that carries the server's
  // full refresh (StatusTimeStamp 0).
  bool reconnected = false;
  bool refreshed = false;
  for (int i = 0; i < 300 && !refreshed; ++i) {
    for (const json& line : rtstat_live::jsonLines(dir + "/watch.out")) {
      if (!line.is_object()) continue;
      const std::string kind = line.value("out", "");
      if (kind == "resync" && line.value("reason", "") == "reconnect") reconnected = true;
      if (reconnected && kind == "event" && line.value("server", "") == "RtStat" &&
          line.value("StatusTimeStamp", -1) == 0) {
        refreshed = true;
      }
    }
    if (!refreshed) sleepMs(100);
  }
  EXPECT_TRUE(reconnected) << readFile(dir + "/watch.err");
  EXPECT_TRUE(refreshed) << readFile(dir + "/watch.out");

  watch.signal(SIGTERM);
  ASSERT_TRUE(watch.wait(15000));
  EXPECT_EQ(watch.status(), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(lastView(dir + "/watch.out"), expected) << readFile(dir + "/watch.err");
  EXPECT_EQ(resyncReasons(dir + "/watch.out", "RtStat").front(), "join");

  // And a watch that joins now sees the same.
  expectOnceShows({"--naming", services.namingUri()}, dir, expected);
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
