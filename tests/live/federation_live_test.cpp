// Two servers, each with its own name, feed, store and channel, their
// channels federated into one top channel with the event service's eventf;
// a watch of the top channel that repairs from both servers keeps one
// numbering per server and ends with the union of their full queries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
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
using rtstat_live::linesOf;
using rtstat_live::resyncReasons;
using rtstat_live::sleepMs;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

// A feed over the NEs ne<firstNe> .. ne<firstNe + 9>: a table, the start,
// then changes over some 8 seconds, then the full query.
std::string feedFor(int firstNe) {
  std::ostringstream f;
  f << "{\"op\":\"wait\",\"ms\":1000}\n{\"op\":\"table\",\"set\":[";
  for (int i = 0; i < 20; ++i) {
    f << (i > 0 ? "," : "")
      << alarm(i + 1, firstNe + i % 10, ".shelf" + std::to_string(i % 3), 1 + i % 4);
  }
  f << "]}\n{\"op\":\"start\"}\n";
  for (int i = 0; i < 16; ++i) {
    f << "{\"op\":\"wait\",\"ms\":500}\n{\"op\":\"post\",\"alarms\":["
      << alarm(100 + i, firstNe + (i * 3) % 10, ".shelf" + std::to_string(i % 4) + ".board1",
               1 + i % 4)
      << "]}\n";
    if (i % 4 == 3) {
      f << "{\"op\":\"post\",\"opcode\":7,\"alarms\":["
        << alarm(i, firstNe + (i - 1) % 10, ".shelf" + std::to_string((i - 1) % 3),
                 1 + (i - 1) % 4, 1)
        << "]}\n";
    }
  }
  f << "{\"op\":\"wait\",\"ms\":4000}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  return f.str();
}

json unionOf(const json& a, const json& b) {
  json all = a;
  for (const json& s : b) all.push_back(s);
  return asView(all);
}

TEST(Federation, AWatchOfTheTopChannelShowsTheUnionOfTheServers) {
  LiveServices services({"AEvents", "BEvents", "Top"});
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  const std::string dir = services.dir();
  const std::string naming = services.namingUri();
  const std::string nsPort = std::to_string(services.namingPort());
  auto channelUri = [&](const std::string& name) {
    return "corbaname::127.0.0.1:" + nsPort + "#" + name;
  };

  // eventf connects the top channel as a consumer of each server's channel,
  // inside the event service, and returns.
  for (const char* from : {"AEvents", "BEvents"}) {
    const int status = rtstat_test::runProgram(
        {"eventf", "-ORBendPoint", "giop:tcp:127.0.0.1:", channelUri(from), channelUri("Top")},
        20000, dir + "/eventf.out", dir + "/eventf.err");
    ASSERT_EQ(status, 0) << readFile(dir + "/eventf.err");
  }

  std::ofstream(dir + "/A.jsonl") << feedFor(0);
  std::ofstream(dir + "/B.jsonl") << feedFor(10);
  auto serverArgs = [&](const std::string& name) {
    return std::vector<std::string>{bin("rtstatd"), "--naming", naming, "--name", name,
                                    "--channel", name + "Events", "--store",
                                    dir + "/" + name + ".db", dir + "/" + name + ".jsonl"};
  };
  Child serverA(serverArgs("A"), dir + "/A.out", dir + "/A.err");
  Child serverB(serverArgs("B"), dir + "/B.out", dir + "/B.err");
  ASSERT_FALSE(waitForLine(dir + "/A.out", "ready", 20000).is_null()) << readFile(dir + "/A.err");
  ASSERT_FALSE(waitForLine(dir + "/B.out", "ready", 20000).is_null()) << readFile(dir + "/B.err");
  Child watch({bin("rtstat-watch"), "--naming", naming, "--server", "A", "--server", "B",
               "--channel", "Top", "--json"},
              dir + "/watch.out", dir + "/watch.err");

  const json fullA = waitForLine(dir + "/A.out", "getNEStatus", 60000);
  const json fullB = waitForLine(dir + "/B.out", "getNEStatus", 60000);
  ASSERT_FALSE(fullA.is_null()) << readFile(dir + "/A.err");
  ASSERT_FALSE(fullB.is_null()) << readFile(dir + "/B.err");
  const json expected = unionOf(fullA["statuses"], fullB["statuses"]);
  ASSERT_GT(expected.size(), 30u);

  watch.signal(SIGTERM);
  ASSERT_TRUE(watch.wait(15000));
  EXPECT_EQ(watch.status(), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(lastView(dir + "/watch.out"), expected) << readFile(dir + "/watch.err");
  // Both servers' events came through the top channel, each numbered on its
  // own: no gap was seen.
  std::set<std::string> senders;
  for (const json& e : linesOf(dir + "/watch.out", "event")) senders.insert(e.value("server", ""));
  EXPECT_EQ(senders, (std::set<std::string>{"A", "B"}));
  for (const char* s : {"A", "B"}) {
    const std::vector<std::string> reasons = resyncReasons(dir + "/watch.out", s);
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "gap"), 0) << s;
  }
  EXPECT_EQ(readFile(dir + "/watch.err").find("another server"), std::string::npos)
      << readFile(dir + "/watch.err");

  expectOnceShows({"--naming", naming, "--server", "A", "--server", "B", "--channel", "Top"}, dir,
                  expected);

  EXPECT_EQ(serverA.stop(20000), 0) << readFile(dir + "/A.err");
  EXPECT_EQ(serverB.stop(20000), 0) << readFile(dir + "/B.err");
}

}  // namespace
