// A server stopped and started again (same name, same store) while a watch
// follows it: the watch sees the server's numbering start again, resyncs it
// with reason "restart", and ends with the new server's full query. A server
// started from the store counts exactly as a fresh start on the table the
// stopped server held.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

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

std::string posts(long firstId, int count, int waitMs) {
  std::ostringstream f;
  for (int i = 0; i < count; ++i) {
    f << "{\"op\":\"wait\",\"ms\":" << waitMs << "}\n{\"op\":\"post\",\"alarms\":["
      << alarm(firstId + i, i % 5, ".shelf" + std::to_string(i % 3), 1 + i % 4) << "]}\n";
  }
  return f.str();
}

TEST(ServerRestart, AFollowingWatchResyncsARestartedServer) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  const std::string dir = services.dir();
  const std::string store = dir + "/alarms.db";
  // Every loader of the server's data is done at "start" (initCount), so
  // the library announces the start on the channel.
  const std::string host = "{\"op\":\"host\",\"initCount\":1}\n";
  std::ofstream(dir + "/first.jsonl")
      << host << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".shelf1", 2) << "," << alarm(2, 2, "", 3)
      << "]}\n{\"op\":\"start\"}\n"
      << posts(100, 6, 500);
  // The second life starts from the store, then changes more, some of it
  // in its first cycle.
  std::ofstream(dir + "/second.jsonl")
      << host << "{\"op\":\"start\"}\n"
      << "{\"op\":\"post\",\"opcode\":7,\"alarms\":[" << alarm(1, 1, ".shelf1", 2, 1) << "]}\n"
      << posts(200, 6, 700) << "{\"op\":\"wait\",\"ms\":4000}\n"
      << "{\"op\":\"getNEStatus\",\"timestamp\":0}\n";

  auto serverArgs = [&](const std::string& feed) {
    return std::vector<std::string>{bin("rtstatd"), "--naming", services.namingUri(), "--store",
                                    store, dir + "/" + feed};
  };
  auto first = std::make_unique<Child>(serverArgs("first.jsonl"), dir + "/first.out",
                                       dir + "/first.err");
  ASSERT_FALSE(waitForLine(dir + "/first.out", "ready", 20000).is_null())
      << readFile(dir + "/first.err");
  Child watch({bin("rtstat-watch"), "--naming", services.namingUri(), "--server", "RtStat",
               "--json"},
              dir + "/watch.out", dir + "/watch.err");
  ASSERT_FALSE(waitForLine(dir + "/first.out", "fed", 30000).is_null())
      << readFile(dir + "/first.err");
  sleepMs(4000);  // the last changes published
  ASSERT_FALSE(linesOf(dir + "/watch.out", "event").empty()) << readFile(dir + "/watch.err");
  EXPECT_EQ(first->stop(20000), 0) << readFile(dir + "/first.err");
  first.reset();

  Child second(serverArgs("second.jsonl"), dir + "/second.out", dir + "/second.err");
  const json full = waitForLine(dir + "/second.out", "getNEStatus", 60000);
  ASSERT_FALSE(full.is_null()) << readFile(dir + "/second.err");
  const json expected = asView(full["statuses"]);
  ASSERT_GT(expected.size(), 5u);

  const std::vector<std::string> reasons = resyncReasons(dir + "/watch.out", "RtStat");
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "restart"), reasons.end())
      << readFile(dir + "/watch.out") << readFile(dir + "/watch.err");
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "gap"), 0);

  watch.signal(SIGTERM);
  ASSERT_TRUE(watch.wait(15000));
  EXPECT_EQ(watch.status(), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(lastView(dir + "/watch.out"), expected) << readFile(dir + "/watch.err");
  EXPECT_EQ(second.stop(20000), 0) << readFile(dir + "/second.err");
}

// rtstatd on feed, optionally with a store, until its full query; the
// statuses it answered.
json fullQueryOf(LiveServices& services, const std::string& name, const std::string& feed,
                 const std::string& store) {
  const std::string dir = services.dir();
  std::ofstream(dir + "/" + name + ".jsonl") << feed << "{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  std::vector<std::string> args = {bin("rtstatd"), "--naming", services.namingUri(), "--name", name};
  if (!store.empty()) args.insert(args.end(), {"--store", store});
  args.push_back(dir + "/" + name + ".jsonl");
  Child server(args, dir + "/" + name + ".out", dir + "/" + name + ".err");
  const json full = waitForLine(dir + "/" + name + ".out", "getNEStatus", 60000);
  EXPECT_FALSE(full.is_null()) << readFile(dir + "/" + name + ".err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/" + name + ".err");
  return full.is_null() ? json() : full["statuses"];
}

TEST(ServerRestart, AStartFromTheStoreCountsAsAFreshStartOnTheSameTable) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  const std::string store = services.dir() + "/alarms.db";
  // Records that a posted list would drop (eventFlag 1 and 2) are counted
  // by a start-up from the table, from the store too.
  auto flagged = [](long id, int ne, int level, int flag) {
    json a = json::parse(alarm(id, ne, ".shelf9", level));
    a["eventFlag"] = flag;
    return a.dump();
  };
  // The table of the first life: list ids 1 and 2 held twice, each copy
  // different (a start-up counts the first); changed while it runs.
  const std::string set = "[" + alarm(1, 1, ".shelf1", 2) + "," + alarm(2, 2, "", 3) + "," +
                          alarm(1, 3, ".shelf2", 1) + "," + flagged(3, 1, 4, 1) + "," +
                          alarm(2, 4, ".shelf1", 2) + "," + flagged(4, 2, 1, 2) + "]";
  const std::string changes = "{\"op\":\"table\",\"add\":[" + alarm(5, 5, "", 1) +
                              "]}\n{\"op\":\"table\",\"remove\":[2]}\n{\"op\":\"table\",\"add\":[" +
                              alarm(2, 1, "", 3) + "]}\n";
  // The same table as the host holds it after those changes.
  const std::string after = "[" + alarm(1, 1, ".shelf1", 2) + "," + alarm(1, 3, ".shelf2", 1) + "," +
                            flagged(3, 1, 4, 1) + "," + flagged(4, 2, 1, 2) + "," + alarm(5, 5, "", 1) +
                            "," + alarm(2, 1, "", 3) + "]";

  fullQueryOf(services, "First", "{\"op\":\"table\",\"set\":" + set + "}\n{\"op\":\"start\"}\n" + changes,
              store);
  const json restarted = fullQueryOf(services, "Restarted", "{\"op\":\"start\"}\n", store);
  const json fresh =
      fullQueryOf(services, "Fresh", "{\"op\":\"table\",\"set\":" + after + "}\n{\"op\":\"start\"}\n", "");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(restarted, fresh);
}

}  // namespace
