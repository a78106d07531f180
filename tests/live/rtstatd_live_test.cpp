// rtstatd and rtstat-watch on a private naming and event service: the view a
// watch builds from the channel is the server's own full query, whether the
// watch follows the channel, asks once, or reads a recording of it; a
// channel missing at start is joined later and the next cycle gives the
// whole state; SIGTERM ends the server with status 0.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::asView;
using rtstat_live::bin;
using rtstat_live::expectOnceShows;
using rtstat_live::lastView;
using rtstat_live::waitForLine;
using rtstat_live::waitForText;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

// A feed of some ten seconds: a table, the start, then changes in several
// publishing cycles (adds, a confirmation, deletions), then the full query.
std::string writeFeed(const std::string& dir) {
  std::ostringstream f;
  f << "{\"op\":\"table\",\"set\":[";
  for (int i = 1; i <= 30; ++i) {
    f << (i > 1 ? "," : "") << alarm(i, i % 7, ".shelf" + std::to_string(i % 3), 1 + i % 4);
  }
  f << "]}\n{\"op\":\"start\"}\n";
  int id = 100;
  for (int round = 0; round < 4; ++round) {
    f << "{\"op\":\"wait\",\"ms\":1500}\n";
    f << "{\"op\":\"post\",\"alarms\":[" << alarm(id, round, ".shelf9.board1", 1 + round) << ","
      << alarm(id + 1, 10 + round, ".shelf1", 4) << "]}\n";
    f << "{\"op\":\"post\",\"opcode\":7,\"alarms\":[" << alarm(1 + round, (1 + round) % 7,
                                                             ".shelf" + std::to_string((1 + round) % 3),
                                                             1 + (1 + round) % 4, 1)
      << "]}\n";
    id += 2;
  }
  f << "this line is not JSON\n";
  f << "{\"op\":\"wait\",\"ms\":4000}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  const std::string path = dir + "/feed.jsonl";
  std::ofstream(path) << f.str();
  return path;
}

class RtstatdLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  }
  std::vector<std::string> withNaming(std::vector<std::string> args) {
    args.push_back("--naming");
    args.push_back(services.namingUri());
    return args;
  }
  // `events` records CHANNEL to standard output. It serves a consumer
  // object of its own, so it listens on loopback only, like every process
  // of the test.
  Child startRecorder(const std::string& channel) {
    std::vector<std::string> rec = {"events", "-n", channel, "-ORBendPoint",
                                    "giop:tcp:127.0.0.1:"};
    for (const std::string& a : services.namingArgs()) rec.push_back(a);
    return Child(rec, services.dir() + "/recording.bin", services.dir() + "/events.err");
  }
  // Stops the recorder and replays its recording offline: the watch ends
  // well and shows expected.
  void expectRecordingShows(Child& recorder, const json& expected) {
    recorder.signal(SIGINT);
    recorder.wait(5000);
    const std::string dir = services.dir();
    const int status =
        rtstat_test::runProgram({bin("rtstat-watch"), "--json", "--recording", dir + "/recording.bin"},
                                30000, dir + "/replayed.out", dir + "/replayed.err");
    EXPECT_EQ(status, 0) << readFile(dir + "/replayed.err");
    EXPECT_EQ(lastView(dir + "/replayed.out"), expected) << readFile(dir + "/replayed.err");
  }
  LiveServices services;
};

TEST_F(RtstatdLive, WatchOnceAndRecordingAllEndWithTheServersFullQuery) {
  const std::string dir = services.dir();
  const std::string feed = writeFeed(dir);

  // The recorder joins first, so that it holds every event of the run.
  Child recorder = startRecorder("RtStatEvents");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Child server(withNaming({bin("rtstatd"), feed}), dir + "/rtstatd.out", dir + "/rtstatd.err");
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(ready, json::parse(R"({"out":"ready","name":"RtStat","channel":"RtStatEvents"})"));

  // A watch that joins in the middle of the feed.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  Child watch(withNaming({bin("rtstat-watch"), "--json", "--until-quiet", "6"}),
              dir + "/watch.out", dir + "/watch.err");

  const json fed = waitForLine(dir + "/rtstatd.out", "fed", 60000);
  ASSERT_FALSE(fed.is_null()) << readFile(dir + "/rtstatd.err");
  const json full = waitForLine(dir + "/rtstatd.out", "getNEStatus", 1000);
  ASSERT_EQ(full.value("result", 0), 33000);
  const json expected = asView(full["statuses"]);
  ASSERT_GT(expected.size(), 20u);

  // The bad line was reported with its place and skipped.
  EXPECT_NE(readFile(dir + "/rtstatd.err").find("feed.jsonl:15: invalid JSON"), std::string::npos)
      << readFile(dir + "/rtstatd.err");

  ASSERT_TRUE(watch.wait(60000)) << "the watch did not go quiet";
  EXPECT_EQ(watch.status(), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(lastView(dir + "/watch.out"), expected);

  expectOnceShows({"--naming", services.namingUri()}, dir, expected);

  // The server is still up; the recording is complete: it is replayed offline.
  expectRecordingShows(recorder, expected);

  server.signal(SIGTERM);
  ASSERT_TRUE(server.wait(20000)) << "rtstatd did not end after SIGTERM";
  EXPECT_EQ(server.status(), 0) << readFile(dir + "/rtstatd.err");
}

TEST_F(RtstatdLive, ChannelMissingAtStartIsJoinedLaterWithAFullRefresh) {
  const std::string dir = services.dir();
  std::ofstream(dir + "/feed.jsonl")
      << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".shelf1", 2) << "," << alarm(2, 2, "", 3)
      << "]}\n{\"op\":\"start\"}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";

  Child server(withNaming({bin("rtstatd"), "--name", "Late", "--channel", "LateEvents",
                           dir + "/feed.jsonl"}),
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "fed", 20000).is_null())
      << readFile(dir + "/rtstatd.err");
  const json expected = asView(waitForLine(dir + "/rtstatd.out", "getNEStatus", 1000)["statuses"]);
  ASSERT_EQ(expected.size(), 3u);  // ne1, ne1.shelf1, ne2

  // The channel appears; a recorder joins it; the server joins within its
  // 3-second rejoin period and the next cycle carries every status.
  ASSERT_TRUE(services.createChannel("LateEvents"));
  Child recorder = startRecorder("LateEvents");
  ASSERT_TRUE(waitForText(dir + "/rtstatd.err", "joined again", 20000))
      << readFile(dir + "/rtstatd.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // one publishing cycle
  expectRecordingShows(recorder, expected);

  server.signal(SIGINT);
  ASSERT_TRUE(server.wait(20000));
  EXPECT_EQ(server.status(), 0);
}

TEST_F(RtstatdLive, AfterAHungChannelTheServerRejoinsAndRepairsEveryListener) {
  // While the event service hangs, a push times out and the cycles after it
  // are lost: a listener that only follows the channel misses them. The
  // server rejoins on its own and its full refresh repairs the listener.
  const std::string dir = services.dir();
  std::ostringstream feed;
  feed << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".shelf1", 2) << "]}\n{\"op\":\"start\"}\n";
  for (int i = 0; i < 24; ++i) {
    feed << "{\"op\":\"wait\",\"ms\":1000}\n{\"op\":\"post\",\"alarms\":["
         << alarm(10 + i, i % 5, ".shelf" + std::to_string(i), 1 + i % 4) << "]}\n";
  }
  feed << "{\"op\":\"wait\",\"ms\":4000}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  std::ofstream(dir + "/feed.jsonl") << feed.str();

  Child recorder = startRecorder("RtStatEvents");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Child server(withNaming({bin("rtstatd"), dir + "/feed.jsonl"}), dir + "/rtstatd.out",
               dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "ready", 20000).is_null())
      << readFile(dir + "/rtstatd.err");

  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  services.freezeEvents();
  const bool failed = waitForText(dir + "/rtstatd.err", "push failed", 12000);
  // Queries keep working while the channel is away, and cycles are lost.
  const int onceStatus =
      rtstat_test::runProgram(withNaming({bin("rtstat-watch"), "--json", "--once"}), 20000,
                              dir + "/once.out", dir + "/once.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  services.thawEvents();
  ASSERT_TRUE(failed) << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(onceStatus, 0) << readFile(dir + "/once.err");
  EXPECT_FALSE(lastView(dir + "/once.out").empty());
  ASSERT_TRUE(waitForText(dir + "/rtstatd.err", "joined again", 20000))
      << readFile(dir + "/rtstatd.err");

  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "fed", 60000).is_null());
  const json expected = asView(waitForLine(dir + "/rtstatd.out", "getNEStatus", 0)["statuses"]);
  expectRecordingShows(recorder, expected);
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

TEST_F(RtstatdLive, AFullRefreshLargerThanTheOrbsDefaultMessageTravels) {
  // 60000 objects: the full event is some 3 MB, more than the 2 MiB an ORB
  // takes by default.
  const std::string dir = services.dir();
  {
    std::ofstream feed(dir + "/feed.jsonl");
    feed << "{\"op\":\"table\",\"set\":[";
    for (int i = 0; i < 60000; ++i) {
      feed << (i > 0 ? "," : "") << "{\"listId\":" << i + 1 << ",\"ne\":\"ne" << i % 300
           << "\",\"fdn\":\"ne" << i % 300 << ".object" << i << "\",\"level\":" << 1 + i % 4 << "}";
    }
    feed << "]}\n{\"op\":\"start\"}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  }
  Child server(withNaming({bin("rtstatd"), dir + "/feed.jsonl"}), dir + "/rtstatd.out",
               dir + "/rtstatd.err");
  // Generous bounds: under the sanitizers this takes over a minute.
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "fed", 180000).is_null())
      << readFile(dir + "/rtstatd.err");
  const json expected = asView(waitForLine(dir + "/rtstatd.out", "getNEStatus", 0)["statuses"]);
  ASSERT_EQ(expected.size(), 60300u);

  // The watch's join asks for a full refresh: one event with every status.
  Child watch(withNaming({bin("rtstat-watch"), "--json", "--until-quiet", "8"}),
              dir + "/watch.out", dir + "/watch.err");
  ASSERT_TRUE(watch.wait(240000)) << "the watch did not go quiet";
  EXPECT_EQ(watch.status(), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(lastView(dir + "/watch.out"), expected) << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(readFile(dir + "/rtstatd.err").find("push failed"), std::string::npos)
      << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(server.stop(20000), 0);
}

TEST_F(RtstatdLive, StoreBringsBackEveryCommittedAlarmAfterAStop) {
  const std::string dir = services.dir();
  const std::string store = dir + "/alarms.db";
  std::ofstream(dir + "/first.jsonl")
      << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".shelf1", 2) << "," << alarm(2, 2, ".shelf2", 3)
      << "," << alarm(3, 3, "", 4) << "]}\n{\"op\":\"start\"}\n"
      << "{\"op\":\"post\",\"alarms\":[" << alarm(4, 4, ".shelf1.board2", 1) << "]}\n"
      << "{\"op\":\"post\",\"opcode\":7,\"alarms\":[" << alarm(2, 2, ".shelf2", 3, 1) << "]}\n"
      << "{\"op\":\"table\",\"add\":[" << alarm(5, 5, ".shelf5", 1) << "]}\n"
      << "{\"op\":\"post\",\"table\":false,\"alarms\":[" << alarm(5, 5, ".shelf5", 1) << "]}\n"
      << "{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  // Bad lines of the second feed are reported with their place and skipped.
  const std::vector<std::pair<std::string, std::string>> badLines = {
      {"{\"op\":\"wait\"}", ":2: op \"wait\": missing required key \"ms\""},
      {"{\"op\":\"wait\",\"ms\":-5}", ":3: op \"wait\": \"ms\" must be an integer"},
      {"{\"op\":\"wait\",\"ms\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       ":4: op \"wait\": \"ms\" must be an integer from 0 to 1099511627776, got an array"},
      {"{\"op\":\"cycle\"}", ":5: op \"cycle\" needs the virtual clock"},
      {"{\"op\":\"clock\"}", ":6: op \"clock\" needs the virtual clock"},
  };
  {
    std::ofstream second(dir + "/second.jsonl");
    second << "{\"op\":\"start\"}\n";
    for (const auto& bad : badLines) second << bad.first << "\n";
    second << "{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  }

  json before;
  {
    Child server(withNaming({bin("rtstatd"), "--no-channel", "--store", store, dir + "/first.jsonl"}),
                 dir + "/first.out", dir + "/first.err");
    ASSERT_FALSE(waitForLine(dir + "/first.out", "fed", 20000).is_null())
        << readFile(dir + "/first.err");
    EXPECT_EQ(waitForLine(dir + "/first.out", "ready", 0)["channel"], json());
    before = asView(waitForLine(dir + "/first.out", "getNEStatus", 0)["statuses"]);
    ASSERT_EQ(server.stop(20000), 0) << readFile(dir + "/first.err");
  }
  ASSERT_EQ(before.size(), 8u);  // ne1 ne1.shelf1 ne3 ne4 ne4.shelf1 ne4.shelf1.board2 ne5 ne5.shelf5

  // A new server on the same file starts from the stored table alone.
  Child server(withNaming({bin("rtstatd"), "--no-channel", "--store", store, dir + "/second.jsonl"}),
               dir + "/second.out", dir + "/second.err");
  ASSERT_FALSE(waitForLine(dir + "/second.out", "fed", 20000).is_null())
      << readFile(dir + "/second.err");
  EXPECT_EQ(asView(waitForLine(dir + "/second.out", "getNEStatus", 0)["statuses"]), before);
  EXPECT_EQ(server.stop(20000), 0);
  const std::string errors = readFile(dir + "/second.err");
  for (const auto& bad : badLines) {
    EXPECT_NE(errors.find("second.jsonl" + bad.second), std::string::npos) << bad.second << "\n"
                                                                            << errors;
  }

  // A file that is not a store is refused at once, before anything else.
  std::ofstream(dir + "/notes.txt") << "not a database, just some text that is long enough\n";
  const int status = rtstat_test::runProgram(
      withNaming({bin("rtstatd"), "--store", dir + "/notes.txt", "/dev/null"}), 20000,
      dir + "/bad.out", dir + "/bad.err");
  EXPECT_EQ(status, 2);
  EXPECT_NE(readFile(dir + "/bad.err").find("notes.txt"), std::string::npos)
      << readFile(dir + "/bad.err");
}

// A store that fails while the server runs (here: the file size limit
// stands for a full disk) refuses the lines it cannot keep, the server
// goes on with the others, and its exit status tells that lines were lost.
TEST_F(RtstatdLive, LinesTheStoreRefusesLaterMakeTheExitStatusOne) {
  const std::string dir = services.dir();
  {
    std::ofstream feed(dir + "/feed.jsonl");
    feed << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".shelf1", 2) << "]}\n"
         << "{\"op\":\"start\",\"sendTask\":false}\n{\"op\":\"post\",\"alarms\":[";
    const std::string longTail = ".shelf1." + std::string(200, 'b');
    for (int i = 0; i < 4000; ++i) feed << (i > 0 ? "," : "") << alarm(100 + i, 2, longTail, 3);
    feed << "]}\n{\"op\":\"post\",\"alarms\":[" << alarm(2, 3, "", 1) << "]}\n"
         << "{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  }
  // Files of at most 512 KiB; past it a write fails (SIGXFSZ ignored)
  // instead of killing the process.
  std::vector<std::string> args = {"sh", "-c", "trap '' XFSZ; ulimit -f 1024; exec \"$0\" \"$@\"",
                                   bin("rtstatd"), "--no-channel", "--store", dir + "/alarms.db",
                                   dir + "/feed.jsonl"};
  Child server(withNaming(args), dir + "/out", dir + "/err");
  const json statuses = waitForLine(dir + "/out", "getNEStatus", 30000)["statuses"];
  ASSERT_FALSE(statuses.is_null()) << readFile(dir + "/err");
  const std::string err = readFile(dir + "/err");
  EXPECT_NE(err.find("feed.jsonl:3: not stored, not played: "), std::string::npos) << err;
  // The refused post is not counted; the one after it is.
  const json view = asView(statuses);
  EXPECT_EQ(view.size(), 3u) << view.dump();  // ne1, ne1.shelf1, ne3
  EXPECT_EQ(server.stop(20000), 1);
  EXPECT_NE(readFile(dir + "/err").find("1 feed line was refused because the alarm store could "
                                        "not keep it"),
            std::string::npos)
      << readFile(dir + "/err");
}

TEST_F(RtstatdLive, NamingServiceMissingIsExitTwoNamingTheUri) {
  const std::string dir = services.dir();
  const std::string uri =
      "corbaloc::127.0.0.1:" + std::to_string(rtstat_test::freeLoopbackPort()) + "/NameService";
  const auto start = std::chrono::steady_clock::now();
  const int status = rtstat_test::runProgram({bin("rtstatd"), "--naming", uri, "/dev/null"}, 30000,
                                             dir + "/out", dir + "/err");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(status, 2);
  EXPECT_GE(seconds.count(), 9);
  EXPECT_NE(readFile(dir + "/err").find(uri), std::string::npos) << readFile(dir + "/err");
  // ... and what to do about it.
  EXPECT_NE(readFile(dir + "/err").find("scripts/live-services.sh start"), std::string::npos)
      << readFile(dir + "/err");
  EXPECT_EQ(readFile(dir + "/out"), "");
}

}  // namespace
