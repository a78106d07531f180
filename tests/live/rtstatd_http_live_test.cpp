// rtstatd's HTTP endpoint as operators meet it: the ready line names the
// address bound; readiness follows the start-up; feed lines posted with
// the token are played and show in the JSON API and the metrics; a token
// file others may read, or an address that cannot be bound, stops the
// start with status 2; SIGTERM with requests in progress (one arriving
// a byte a second, one idle) still ends rtstatd with status 0 at once;
// large bodies, one and several at once, leave no memory behind; and SIGHUP
// reloads the log level, the audit period and the token file while the
// server keeps running, each step in its log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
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

  // Refused lines: the log names the peer and the first reasons.
  EXPECT_EQ(httpPost(port, "/api/v1/feed", "application/x-ndjson", "not json\n{\"op\":\"cycle\"}\n",
                     "Authorization: Bearer Zq8-live.token\r\n")
                .status,
            200);
  EXPECT_TRUE(rtstat_live::waitForText(
      dir + "/rtstatd.err",
      "warning rtstatd: POST /api/v1/feed from 127.0.0.1: 2 of 2 lines refused; line 1: invalid "
      "JSON",
      5000))
      << readFile(dir + "/rtstatd.err");
  EXPECT_NE(readFile(dir + "/rtstatd.err").find(", line 2: op \"cycle\" needs the virtual clock"),
            std::string::npos);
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

// Before anything runs: a usage error is plain lines, and a configuration
// line of junk is shown escaped, never as the raw bytes that would drive a
// terminal; --version names the revision and the build's date.
TEST_F(RtstatdHttpLive, UsageErrorsArePlainEscapedLinesAndVersionNamesTheBuild) {
  const std::string config = dir + "/junk.conf";
  std::ofstream(config) << "naming = x\n\x1b[2J" << '\0' << "junk\xff = 1\n";
  EXPECT_EQ(rtstat_test::runProgram({bin("rtstatd"), "--config", config}, 20000, dir + "/u.out",
                                    dir + "/u.err"),
            2);
  EXPECT_EQ(readFile(dir + "/u.err"), "rtstatd: " + config +
                                          ":2: unknown key \"\\x1b[2J\\x00junk\\xff\"\n"
                                          "rtstatd: run rtstatd --help for the options\n");

  EXPECT_EQ(rtstat_test::runProgram({bin("rtstatd"), "--version"}, 20000, dir + "/v.out",
                                    dir + "/v.err"),
            0);
  const std::string version = readFile(dir + "/v.out");
  EXPECT_EQ(version.rfind("rtstatd 0.1.0\nrevision ", 0), 0u) << version;
  EXPECT_NE(version.find("\nbuilt 20"), std::string::npos) << version;
}

// The value of each unlabelled series of a scrape ("process_open_fds" ...).
std::map<std::string, double> plainSeries(const std::string& metrics) {
  std::map<std::string, double> out;
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos ||
        line.find('{') < space) {
      continue;
    }
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

// What an on-call person reads first: the process's own figures (plausible
// for a process that started moments ago), the build, readiness as /readyz
// says it, and when the last cycle published; and a landing page at / that
// links the endpoints and runs no script.
TEST_F(RtstatdHttpLive, MetricsCarryTheProcessBuildReadinessAndLastPublishAndSlashLinksThem) {
  Child server(rtstatd({"--no-channel", "--http", "127.0.0.1:0", "/dev/null"}),
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/rtstatd.err");
  const int port = portOf(ready["http"].get<std::string>());

  std::map<std::string, double> series = plainSeries(httpGet(port, "/metrics").body);
  EXPECT_EQ(series["rtstat_ready"], 0);  // not started
  EXPECT_EQ(series["rtstat_last_publish_timestamp_seconds"], 0);
  ASSERT_EQ(httpPost(port, "/api/v1/feed", "application/x-ndjson", "{\"op\":\"start\"}\n").status,
            200);
  // The first cycle after the start publishes a full refresh.
  for (int i = 0; i < 100; ++i) {
    series = plainSeries(httpGet(port, "/metrics").body);
    if (series["rtstat_ready"] == 1 && series["rtstat_last_publish_timestamp_seconds"] > 0) break;
    rtstat_live::sleepMs(100);
  }
  const std::string metrics = httpGet(port, "/metrics").body;
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_EQ(series["rtstat_ready"], 1) << metrics;
  EXPECT_EQ(httpGet(port, "/readyz").status, 200);
  EXPECT_NEAR(series["rtstat_last_publish_timestamp_seconds"], now, 30) << metrics;
  EXPECT_NEAR(series["process_start_time_seconds"], now, 60) << metrics;
  EXPECT_LE(series["process_start_time_seconds"], series["rtstat_last_publish_timestamp_seconds"]);
  ASSERT_EQ(series.count("process_cpu_seconds_total"), 1u) << metrics;
  EXPECT_GE(series["process_cpu_seconds_total"], 0);
  EXPECT_LT(series["process_cpu_seconds_total"], 600);
  EXPECT_GT(series["process_resident_memory_bytes"], 1 << 20) << metrics;
  EXPECT_GE(series["process_virtual_memory_bytes"], series["process_resident_memory_bytes"]);
  // stdin, stdout, stderr, the listening socket, the ORB's, the signal pipes...
  EXPECT_GE(series["process_open_fds"], 5) << metrics;
  EXPECT_LE(series["process_open_fds"], series["process_max_fds"]);
  EXPECT_NE(metrics.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
  EXPECT_NE(metrics.find("rtstat_build_info{program=\"rtstatd\",revision=\""), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\",version=\"0.1.0\"} 1"), std::string::npos) << metrics;

  const rtstat_test::HttpReply page = httpGet(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy").rfind("default-src 'none';", 0), 0u)
      << page.head;
  EXPECT_EQ(page.header("Content-Security-Policy").find("script-src"), std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  for (const char* link : {"href=\"metrics\"", "href=\"healthz\"", "href=\"readyz\"",
                           "href=\"api/v1/nes\""}) {
    EXPECT_NE(page.body.find(link), std::string::npos) << link;
  }
  EXPECT_EQ(httpGet(port, "/index.html").status, 404);
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

// The operator changes the configuration file and the token, then sends
// SIGHUP: the new token is in effect at once, the level shows in the log,
// a setting that needs a restart is named, a token file that cannot be used
// keeps the token in use, and the server runs on until SIGTERM.
TEST_F(RtstatdHttpLive, SighupReloadsLogLevelAuditPeriodAndTokenWhileServing) {
  const std::string token = tokenFile("first-token", 0600);
  const std::string config = dir + "/rtstatd.conf";
  const auto writeConfig = [&](const std::string& extra) {
    std::ofstream(config) << "no-channel = true\nhttp = 127.0.0.1:0\nhttp-token-file = " << token
                          << "\nfeed = /dev/null\n"
                          << extra;
  };
  writeConfig("log-level = info\n");
  const std::string err = dir + "/rtstatd.err";
  Child server(rtstatd({"--config", config}), dir + "/rtstatd.out", err);
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(err);
  const int port = portOf(ready["http"].get<std::string>());
  ASSERT_TRUE(rtstat_live::waitForText(err, "feed finished: 0 lines", 5000)) << readFile(err);
  const std::string start = readFile(err);
  EXPECT_NE(start.find(") starting: naming " + services.namingUri() +
                       ", name RtStat, channel none, HTTP " + ready["http"].get<std::string>() +
                       ", store none"),
            std::string::npos)
      << start;

  const auto post = [&](const std::string& bearer) {
    return httpPost(port, "/api/v1/feed", "application/x-ndjson", "# nothing\n",
                    "Authorization: Bearer " + bearer + "\r\n")
        .status;
  };
  EXPECT_EQ(post("first-token"), 200);

  tokenFile("second-token", 0600);
  writeConfig("log-level = debug\naudit-every = 5\nname = Elsewhere\n");
  server.signal(SIGHUP);
  ASSERT_TRUE(rtstat_live::waitForText(err, "reloaded: ", 10000)) << readFile(err);
  std::string log = readFile(err);
  EXPECT_NE(log.find("info rtstatd: received SIGHUP: reloading the settings"), std::string::npos)
      << log;
  EXPECT_NE(log.find("reloaded: log level debug (was info); audits every 5 s (was every "
                     "600 s); token file " + token + " read again"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("warning rtstatd: reload: name changed, which only a restart applies"),
            std::string::npos)
      << log;
  EXPECT_EQ(post("first-token"), 401);
  EXPECT_EQ(post("second-token"), 200);

  // A token file that others may read is refused; the token in use stays.
  tokenFile("third-token", 0644);
  server.signal(SIGHUP);
  ASSERT_TRUE(rtstat_live::waitForText(err, "the token in use stays", 10000)) << readFile(err);
  EXPECT_EQ(post("third-token"), 401);
  EXPECT_EQ(post("second-token"), 200);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(httpGet(port, "/healthz").body, "ok");

  EXPECT_EQ(server.stop(20000), 0) << readFile(err);
  log = readFile(err);
  EXPECT_NE(log.find("info rtstatd: received SIGTERM: stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("info rtstatd: stopped, exit status 0"), std::string::npos) << log;
}

}  // namespace
