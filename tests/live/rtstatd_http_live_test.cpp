// rtstatd's HTTP endpoint as operators meet it: the ready line names the
// address bound; readiness follows the start-up; feed lines posted with
// the token are played and show in the JSON API and the metrics; a token
// file others may read, or an address that cannot be bound, stops the
// start with status 2; SIGTERM with requests in progress (one arriving
// a byte a second, one idle) still ends rtstatd with status 0 at once; and
// large bodies, one and several at once, leave no memory behind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/RawHttp.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::httpGet;
using rtstat_test::httpPost;
using rtstat_test::LiveServices;
using rtstat_test::portOf;
using rtstat_test::readFile;

class RtstatdHttpLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
    dir = services.dir();
  }
  std::vector<std::string> rtstatd(std::vector<std::string> args) {
    args.insert(args.begin(), {bin("rtstatd"), "--naming", services.namingUri()});
    return args;
  }
  std::string tokenFile(const std::string& token, mode_t mode) {
    const std::string path = dir + "/token";
    ::unlink(path.c_str());
    std::ofstream(path) << token << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  LiveServices services;
  std::string dir;
};

TEST_F(RtstatdHttpLive, FeedLinesPostedWithTheTokenArePlayedAndShown) {
  const std::string token = tokenFile("Zq8-live.token", 0600);
  // An empty feed: the server plays what comes over HTTP alone.
  Child server(rtstatd({"--http", "127.0.0.1:0", "--http-token-file", token, "/dev/null"}),
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(ready["channel"], "RtStatEvents");
  const int port = portOf(ready["http"].get<std::string>());

  // The library has not started yet.
  const rtstat_test::HttpReply notReady = httpGet(port, "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_NE(notReady.body.find("not started"), std::string::npos) << notReady.body;

  const std::string lines = "{\"op\":\"table\",\"set\":[" + alarm(1, 1, ".shelf1", 2) + "," +
                            alarm(2, 2, "", 1) + "]}\n{\"op\":\"start\"}\n{\"op\":\"post\",\"alarms\":[" +
                            alarm(3, 1, ".shelf2", 2) + "]}\n";
  EXPECT_EQ(httpPost(port, "/api/v1/feed", "application/x-ndjson", lines).status, 401);
  const rtstat_test::HttpReply played = httpPost(port, "/api/v1/feed", "application/x-ndjson", lines,
                                                 "Authorization: Bearer Zq8-live.token\r\n");
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_EQ(json::parse(played.body), json::parse(R"({"lines":3,"applied":3,"errors":[]})"));

  EXPECT_EQ(json::parse(httpGet(port, "/api/v1/node?fdn=ne1").body)["status"]["cells"],
            json::parse("[[2,1,2]]"));
  const json nes = json::parse(httpGet(port, "/api/v1/nes").body);
  EXPECT_EQ(nes["nes"][0]["fdn"], "ne2");
  // Ready once started (the channel is joined); the gauges after a cycle.
  bool ready200 = false;
  bool gauges = false;
  for (int i = 0; i < 100 && !(ready200 && gauges); ++i) {
    ready200 = httpGet(port, "/readyz").status == 200;
    gauges = httpGet(port, "/metrics").body.find("rtstat_alarms{level=\"2\",status=\"1\"} 2") !=
             std::string::npos;
    if (!(ready200 && gauges)) rtstat_live::sleepMs(100);
  }
  EXPECT_TRUE(ready200) << httpGet(port, "/readyz").body;
  EXPECT_TRUE(gauges) << httpGet(port, "/metrics").body;
  const std::string metrics = httpGet(port, "/metrics").body;
  for (const char* line : {"rtstat_channel_joined 1", "rtstat_feed_lines_total{result=\"applied\"} 3",
                           "rtstat_alarm_records_total 1", "rtstat_full_refreshes_total 1",
                           "rtstat_requests_total{code=\"401\",interface=\"http\",operation=\"feed\"} 1"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

TEST_F(RtstatdHttpLive, AStartThatCannotServeHttpAsAskedEndsWithStatus2) {
  // A token file that others may read.
  const std::string token = tokenFile("abc", 0644);
  EXPECT_EQ(rtstat_test::runProgram(rtstatd({"--http", "127.0.0.1:0", "--http-token-file", token,
                                             "/dev/null"}),
                                    20000, dir + "/a.out", dir + "/a.err"),
            2);
  EXPECT_NE(readFile(dir + "/a.err").find("make it private (chmod 600)"), std::string::npos)
      << readFile(dir + "/a.err");

  // An address already taken.
  Child first(rtstatd({"--no-channel", "--name", "First", "--http", "127.0.0.1:0", "-"}),
              dir + "/first.out", dir + "/first.err", "");
  const json ready = waitForLine(dir + "/first.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/first.err");
  const std::string taken = ready["http"].get<std::string>();
  EXPECT_EQ(rtstat_test::runProgram(rtstatd({"--no-channel", "--name", "Second", "--http", taken,
                                             "/dev/null"}),
                                    20000, dir + "/b.out", dir + "/b.err"),
            2);
  EXPECT_NE(readFile(dir + "/b.err").find("--http " + taken + ": cannot listen there"), std::string::npos)
      << readFile(dir + "/b.err");
  EXPECT_EQ(first.stop(20000), 0);
}

TEST_F(RtstatdHttpLive, SigtermWithRequestsInProgressEndsWithStatus0) {
  Child server(rtstatd({"--no-channel", "--http", "127.0.0.1:0", "-"}), dir + "/rtstatd.out",
               dir + "/rtstatd.err", "");
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/rtstatd.err");
  const int port = portOf(ready["http"].get<std::string>());

  // A client sending its request a byte a second, and a kept-alive one.
  const int slow = rtstat_test::connectLoopback(port);
  const int idle = rtstat_test::connectLoopback(port);
  ASSERT_GE(slow, 0);
  ASSERT_GE(idle, 0);
  const std::string first = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(idle, first.data(), first.size(), MSG_NOSIGNAL);
  EXPECT_EQ(rtstat_test::readReply(idle, 5000).body, "ok");
  std::thread trickle([slow] {
    const std::string request = "GET /api/v1/nes HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char c : request) {
      if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  rtstat_live::sleepMs(2500);
  // Others are served meanwhile.
  EXPECT_EQ(httpGet(port, "/healthz", "", 3000).body, "ok");

  const auto asked = std::chrono::steady_clock::now();
  server.signal(SIGTERM);
  const bool ended = server.wait(10000);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  // The trickling thread is joined before any assertion may leave the test.
  ::shutdown(slow, SHUT_RDWR);
  trickle.join();
  ::close(slow);
  ::close(idle);
  ASSERT_TRUE(ended) << "rtstatd did not end after SIGTERM";
  EXPECT_EQ(server.status(), 0) << readFile(dir + "/rtstatd.err");
  EXPECT_LT(took, 6.0);
}

// The resident size of process pid, in bytes (0 when unknown).
size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Bodies are read line by line and what they took is handed back: after
// one body of 50,000 alarms (some 10 MB), six such at once, and two at once
// that hold them in one line, rtstatd's resident size is back within the
// margin that docs/operations.md gives (32 MiB) of what it held with the
// same alarms posted in small bodies.
TEST_F(RtstatdHttpLive, LargeBodiesLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory for themselves";
#endif
  Child server(rtstatd({"--no-channel", "--http", "127.0.0.1:0", "/dev/null"}),
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/rtstatd.err");
  const int port = portOf(ready["http"].get<std::string>());
  auto post = [port](const std::string& body) {
    return httpPost(port, "/api/v1/feed", "application/x-ndjson", body, "", 120000);
  };
  ASSERT_EQ(post("{\"op\":\"start\",\"sendTask\":false}\n").status, 200);

  // Every key of each alarm spelt out, as a fault-management server sends them.
  constexpr int kAlarms = 50000;
  constexpr int kPerLine = 100;
  std::vector<std::string> lines;
  for (int at = 0; at < kAlarms; at += kPerLine) {
    std::ostringstream line;
    line << "{\"op\":\"post\",\"serial\":" << at << ",\"alarms\":[";
    for (int i = at; i < at + kPerLine; ++i) {
      const int ne = i % 500;
      line << (i > at ? "," : "") << "{\"listId\":" << i + 1 << ",\"ne\":\"NE=" << ne
           << "\",\"fdn\":\"NE=" << ne << ",SHELF=1,BOARD=" << i % 17 << ",PORT=" << i % 8
           << "\",\"link\":\"LINK=" << i % 300 << "\",\"level\":" << 1 + i % 4
           << ",\"confirm\":0,\"restore\":0,\"operateTimes\":1,\"category\":2,\"csn\":" << i
           << ",\"devCsn\":7,\"eventFlag\":0,\"special\":0}";
    }
    line << "]}\n";
    lines.push_back(line.str());
  }
  std::string large;
  for (const std::string& line : lines) {
    const rtstat_test::HttpReply r = post(line);
    ASSERT_EQ(r.status, 200) << r.body;
    large += line;
  }
  ASSERT_GT(large.size(), 9u << 20);
  // The same alarms in one line.
  std::string longLine = "{\"op\":\"post\",\"alarms\":[";
  for (const std::string& line : lines) {
    const size_t from = line.find('[') + 1;
    longLine += (longLine.back() == '[' ? "" : ",") + line.substr(from, line.rfind(']') - from);
  }
  longLine += "]}\n";
  const size_t held = residentBytes(server.pid());
  ASSERT_GT(held, 0u);

  // One body of many lines, six at once, then the body of one long line,
  // twice at once.
  for (const auto& [body, clients, lines] :
       {std::make_tuple(&large, 1, kAlarms / kPerLine), std::make_tuple(&large, 6, kAlarms / kPerLine),
        std::make_tuple(&longLine, 2, 1)}) {
    std::vector<int> applied(clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        const rtstat_test::HttpReply r = post(*body);
        if (r.status == 200) applied[c] = json::parse(r.body)["applied"];
      });
    }
    for (std::thread& t : threads) t.join();
    for (int a : applied) EXPECT_EQ(a, lines);
  }
  const size_t after = residentBytes(server.pid());
  EXPECT_LE(after, held + (size_t{32} << 20))
      << "rtstatd held " << held / 1e6 << " MB with the alarms, " << after / 1e6
      << " MB after the large bodies";
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
