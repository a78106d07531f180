// rtstatd's HTTP endpoint in process, on the reference host: the JSON API
// answers what the query facade answers, the feed plays a body as feed
// lines (line numbers of the body, a line the store refuses an error of its
// line), bad requests get the documented status (a table), and the feed's
// access rule (a table of its parts, then over HTTP).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/Log.h"
#include "query/RealTimeStatisticTask.h"
#include "scenario/Replay.h"
#include "server/Auditor.h"
#include "server/FeedAccess.h"
#include "server/FeedPlayer.h"
#include "server/HttpEndpoint.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/SqliteAlarmStore.h"
#include "support/RawHttp.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rtstat::server::FeedAccess;
using rtstat_test::httpGet;
using rtstat_test::httpPost;
using rtstat_test::HttpReply;

const char kNdjson[] = "application/x-ndjson";

// An alarm object: ne "ne<ne>", object fdn "ne<ne><tail>".
std::string alarm(long id, int ne, const std::string& tail, int level, int confirm = 0,
                  int restore = 0) {
  return "{\"listId\":" + std::to_string(id) + ",\"ne\":\"ne" + std::to_string(ne) +
         "\",\"fdn\":\"ne" + std::to_string(ne) + tail + "\",\"level\":" + std::to_string(level) +
         ",\"confirm\":" + std::to_string(confirm) + ",\"restore\":" + std::to_string(restore) + "}";
}

class HttpEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "http-endpoint-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (endpoint) endpoint->stop();
    fs::remove_all(dir);
  }

  // Starts the endpoint on a free loopback port with these limits; the
  // library and the feed are served (through a store when given). before
  // adds to the endpoint before it starts.
  void start(rtstat::live::HttpLimits limits = {}, rtstat::server::AlarmStore* store = nullptr,
             const std::function<void(rtstat::server::HttpEndpoint&)>& before = nullptr) {
    player = std::make_unique<rtstat::server::FeedPlayer>(host, gate, store, state);
    endpoint =
        std::make_unique<rtstat::server::HttpEndpoint>(state, gate, access, log, false, limits);
    if (before) before(*endpoint);
    std::string error;
    ASSERT_TRUE(endpoint->start("127.0.0.1:0", error)) << error;
    endpoint->serveLibrary();
    endpoint->serveFeed(player.get());
    port = rtstat_test::portOf(endpoint->address());
  }

  HttpReply post(const std::string& body, const std::string& extra = "") {
    return httpPost(port, "/api/v1/feed", kNdjson, body, extra);
  }

  std::ostringstream out;
  std::ostringstream logged;
  rtstat::scenario::Replay host{rtstat::scenario::Options(), out};
  rtstat::server::LibraryGate gate;
  rtstat::server::RuntimeState state;
  FeedAccess access;
  rtstat::live::Log log{"rtstatd", logged};
  std::unique_ptr<rtstat::server::FeedPlayer> player;
  std::unique_ptr<rtstat::server::HttpEndpoint> endpoint;
  int port = 0;
  fs::path dir;
};

TEST_F(HttpEndpointTest, TheApiAnswersWhatTheFacadeAnswersAndTheFeedPlaysABodyAsFeedLines) {
  start();
  // Not started: the facade fails, which is a 500 with its code.
  EXPECT_EQ(httpGet(port, "/api/v1/statuses").status, 500);

  // ne1: levels 2 and 3, status 1; ne2: level 1 confirmed (status 3); ne3:
  // status 2 only (restored, not confirmed); ne4: level 1 and level 2.
  const std::string body =
      "{\"op\":\"table\",\"set\":[" + alarm(1, 1, ".shelf1", 2) + "," + alarm(2, 1, "", 3) + "," +
      alarm(3, 2, ".shelf2", 1, 1) + "," + alarm(4, 3, "", 1, 0, 1) + "]}\n"
      "\n"
      "# a comment\n"
      "{\"op\":\"start\",\"sendTask\":false}\n"
      "{\"op\":\"wait\",\"ms\":10}\n"
      "not JSON\n"
      "{\"op\":\"post\",\"alarms\":[" + alarm(5, 4, ".a", 1) + "," + alarm(6, 4, ".b", 2) + "]}\n"
      "{\"op\":\"cycle\"}";  // the last line has no newline
  const HttpReply fed = post(body);
  ASSERT_EQ(fed.status, 200) << fed.body;
  EXPECT_EQ(fed.header("Content-Type"), "application/json");
  const json answer = json::parse(fed.body);
  EXPECT_EQ(answer["lines"], 8);
  EXPECT_EQ(answer["applied"], 3);
  ASSERT_EQ(answer["errors"].size(), 3u) << fed.body;
  EXPECT_EQ(answer["errors"][0]["line"], 5);
  EXPECT_EQ(answer["errors"][0]["message"], "op \"wait\" pauses a feed file; it cannot be used here");
  EXPECT_EQ(answer["errors"][1]["line"], 6);
  EXPECT_EQ(answer["errors"][2]["line"], 8);
  EXPECT_NE(answer["errors"][2]["message"].get<std::string>().find("needs the virtual clock"),
            std::string::npos);
  EXPECT_NE(logged.str().find("3 of 8 lines refused"), std::string::npos) << logged.str();

  // The full query, as the facade gives it.
  std::list<quilmfm::NEStatus_t> expected;
  long stamp = 0;
  ASSERT_EQ(quilmfm::RealTimeStatisticTask::instance()->getNEStatus(expected, stamp), 33000);
  const HttpReply full = httpGet(port, "/api/v1/statuses?since=0");
  ASSERT_EQ(full.status, 200) << full.body;
  const json statuses = json::parse(full.body);
  EXPECT_EQ(statuses["result"], 33000);
  EXPECT_GE(statuses["timestamp"].get<long>(), stamp);
  EXPECT_EQ(statuses["statuses"], json::parse(rtstat::scenario::statusesJson(expected).dump()));

  const HttpReply one = httpGet(port, "/api/v1/node?fdn=ne1");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(json::parse(one.body),
            json::parse(R"({"result":33000,"status":{"type":1,"fdn":"ne1","cells":[[1,1,2],[1,1,3]]}})"));
  const HttpReply none = httpGet(port, "/api/v1/node?fdn=" + rtstat_test::urlEncoded("ne 9/x"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body), json::parse(R"({"result":33760,"status":null})"));

  // The most severe first: maximum level, then FDN; status 2 only last.
  const json nes = json::parse(httpGet(port, "/api/v1/nes").body);
  EXPECT_EQ(nes["total"], 4);
  std::vector<std::string> order;
  for (const json& ne : nes["nes"]) order.push_back(ne["fdn"]);
  EXPECT_EQ(order, (std::vector<std::string>{"ne2", "ne4", "ne1", "ne3"}));
  EXPECT_EQ(nes["nes"][1], json::parse(R"({"fdn":"ne4","maxLevel":1,"cells":[[1,1,1],[1,1,2]]})"));
  EXPECT_EQ(nes["nes"][3]["maxLevel"], nullptr);
  const json page = json::parse(httpGet(port, "/api/v1/nes?limit=2&offset=1").body);
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["nes"].size(), 2u);
  EXPECT_EQ(page["nes"][0]["fdn"], "ne4");
  EXPECT_EQ(json::parse(httpGet(port, "/api/v1/nes?offset=9").body)["nes"], json::array());

  // Health, readiness and the metrics.
  const HttpReply health = httpGet(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  const HttpReply unready = httpGet(port, "/readyz");
  EXPECT_EQ(unready.status, 503);
  EXPECT_EQ(json::parse(unready.body), json::parse(R"({"ready":false,"reasons":["service not bound"]})"));
  state.serviceBound = true;
  EXPECT_EQ(httpGet(port, "/readyz").body, R"({"ready":true})");

  const HttpReply metrics = httpGet(port, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line :
       {"rtstat_feed_lines_total{result=\"applied\"} 3", "rtstat_feed_lines_total{result=\"refused\"} 3",
        "rtstat_alarm_records_total 2", "rtstat_ready 1",
        "rtstat_build_info{program=\"rtstatd\",revision=\"", "\",version=\"unknown\"} 1",
        "rtstat_requests_total{code=\"404\",interface=\"http\",operation=\"node\"} 1",
        "rtstat_request_seconds_count{interface=\"http\",operation=\"nes\"} 3",
        "rtstat_board_sessions 0"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;
  }
}

TEST_F(HttpEndpointTest, ALineTheStoreRefusesIsAnErrorOfThatLine) {
  rtstat::server::SqliteAlarmStore store((dir / "alarms.db").string());
  start({}, &store);
  ASSERT_EQ(post("{\"op\":\"table\",\"set\":[" + alarm(1, 1, "", 2) + "]}\n").status, 200);

  // The store is inside a transaction of its own: the line cannot be stored.
  store.begin();
  const HttpReply refused = post("{\"op\":\"start\",\"sendTask\":false}\n{\"op\":\"table\",\"add\":[" +
                                 alarm(2, 1, "", 2) + "]}\n");
  store.rollback();
  ASSERT_EQ(refused.status, 200) << refused.body;
  const json answer = json::parse(refused.body);
  EXPECT_EQ(answer["applied"], 1);
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_EQ(answer["errors"][0]["line"], 2);
  EXPECT_EQ(answer["errors"][0]["message"].get<std::string>().rfind("not stored, not played: ", 0), 0u);
  EXPECT_EQ(store.load().size(), 1u);
  state.serviceBound = true;
  EXPECT_EQ(json::parse(httpGet(port, "/readyz").body)["reasons"], json::parse(R"(["store refused lines"])"));
  EXPECT_NE(httpGet(port, "/metrics").body.find("rtstat_store_failures_total 1"), std::string::npos);
  EXPECT_EQ(state.storeFailures.load(), 1u);  // rtstatd's exit status 1

  // The next line that is stored makes it ready again.
  ASSERT_EQ(json::parse(post("{\"op\":\"table\",\"add\":[" + alarm(3, 1, "", 1) + "]}\n").body)["applied"], 1);
  EXPECT_EQ(httpGet(port, "/readyz").status, 200);
}

// A name holding NUL (the escape \u0000) is an error of its line alone,
// whichever reader reads the lines around it.
TEST_F(HttpEndpointTest, ANameHoldingNulIsAnErrorOfItsLine) {
  start();
  const std::string body =
      "{\"op\":\"start\",\"sendTask\":false}\n"
      "{\"op\":\"post\",\"alarms\":[" + alarm(1, 1, ".a", 1) + "]}\n"
      "{\"op\":\"post\",\"alarms\":[{\"listId\":2,\"ne\":\"ne1\",\"fdn\":\"ne1.\\u0000b\"}]}\n"
      "{\"op\":\"post\",\"alarms\":[" + alarm(3, 1, ".\\u00e9", 1) + "]}\n";
  const HttpReply fed = post(body);
  ASSERT_EQ(fed.status, 200) << fed.body;
  const json answer = json::parse(fed.body);
  EXPECT_EQ(answer["applied"], 3);
  ASSERT_EQ(answer["errors"].size(), 1u) << fed.body;
  EXPECT_EQ(answer["errors"][0]["line"], 3);
  EXPECT_EQ(answer["errors"][0]["message"],
            "op \"post\": \"alarms\"[0]: \"fdn\" holds a NUL character (\\u0000) at byte 5: "
            "names, FDNs and links are text without NUL");
  const json nodes = json::parse(httpGet(port, "/api/v1/statuses?since=0").body)["statuses"];
  std::vector<std::string> fdns;
  for (const json& n : nodes) fdns.push_back(n["fdn"]);
  std::sort(fdns.begin(), fdns.end());
  EXPECT_EQ(fdns, (std::vector<std::string>{"ne1", "ne1.a", "ne1.\xC3\xA9"}));
}

// A body whose sending is cut by the stop is not played; the log says how
// many of its lines were not played.
TEST_F(HttpEndpointTest, ABodyCutByTheStopIsNotPlayedAndTheLogSaysHowManyLines) {
  rtstat::live::HttpLimits limits;
  limits.readTimeoutMs = 30000;  // the body waits for the stop, not for a time-out
  start(limits);
  const int fd = rtstat_test::connectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += "{\"op\":\"getNEStatus\"}\n";
  const std::string head = "POST /api/v1/feed HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                           "Content-Length: " + std::to_string(lines.size() * 2) + "\r\n\r\n";
  const std::string sent = head + lines;
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  // Five lines come; the rest of the body never does.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  endpoint->stop();
  ::close(fd);
  EXPECT_EQ(state.linesRead, 0u);
  EXPECT_EQ(out.str(), "");  // no query was played
  EXPECT_NE(logged.str().find("POST /api/v1/feed from 127.0.0.1: the body was not read whole "
                              "(rtstatd is stopping): its 5 lines received were not played"),
            std::string::npos)
      << logged.str();
}

// A body's lines have the feed file's byte rules, with the body's line
// numbers: a byte-order mark may open the body only, a NUL byte is refused.
TEST_F(HttpEndpointTest, ABodyHasTheLineRulesOfTheFeedFile) {
  start();
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string body;
    long line;            // of the one error; 0: none
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {bom + "# a comment\n{\"op\":\"start\",\"sendTask\":false}\n", 0, ""},
      {"# a\n{\"op\":\"st" + std::string(1, '\0') + "art\"}\n", 2, "a NUL byte at column 10"},
      {"# a\n" + bom + "# b\n", 2, "a byte-order mark (EF BB BF) at column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpReply fed = post(c.body);
    ASSERT_EQ(fed.status, 200) << fed.body;
    const json errors = json::parse(fed.body)["errors"];
    ASSERT_EQ(errors.size(), c.line == 0 ? 0u : 1u) << fed.body;
    if (c.line == 0) continue;
    EXPECT_EQ(errors[0]["line"], c.line);
    EXPECT_EQ(errors[0]["message"].get<std::string>().rfind(c.message, 0), 0u) << fed.body;
  }
}

TEST_F(HttpEndpointTest, BadRequestsGetTheDocumentedStatus) {
  rtstat::live::HttpLimits limits;
  limits.bodyBytes = 64 * 1024;
  start(limits);
  const std::string bigBody(100 * 1024, '\n');
  struct Case {
    std::string name;
    std::string request;  // whole, as sent
    int status;
    std::string error;  // a part of the JSON error message
  };
  auto get = [](const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n";
  };
  auto postFeed = [](const std::string& headers, const std::string& body) {
    return "POST /api/v1/feed HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
  };
  // A long value is shown cut at a character's start: "\xE2\x82\xAC" (three
  // bytes) sent percent-encoded.
  auto euros = [](size_t n, const std::string& piece) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"since not a number", get("/api/v1/statuses?since=abc"), 400, "since must be a whole number"},
      {"since negative", get("/api/v1/statuses?since=-1"), 400, "since must be a whole number"},
      {"since too large", get("/api/v1/statuses?since=99999999999999999999"), 400, "since must"},
      {"since twice", get("/api/v1/statuses?since=1&since=2"), 400, "given more than once"},
      {"unknown parameter", get("/api/v1/statuses?sinse=1"), 400, "unknown query parameter sinse"},
      {"limit over the most", get("/api/v1/nes?limit=10001"), 400, "limit must be a whole number from 0 to 10000"},
      {"offset not a number", get("/api/v1/nes?offset=1e3"), 400, "offset must"},
      {"fdn missing", get("/api/v1/node"), 400, "fdn is required"},
      {"fdn empty", get("/api/v1/node?fdn="), 400, "fdn is required"},
      {"unknown path", get("/api/v2/nes"), 404, "no such path: /api/v2/nes"},
      {"a long unknown path", get("/" + euros(100, "%E2%82%AC")), 404,
       "no such path: /" + euros(65, euro) + "..."},
      {"a long unknown parameter", get("/api/v1/nes?" + euros(50, "%E2%82%AC") + "=1"), 400,
       "unknown query parameter " + euros(33, euro) + "..."},
      {"wrong method", "DELETE /api/v1/feed HTTP/1.1\r\nHost: x\r\n\r\n", 405, "allowed: POST"},
      {"a GET of the feed", get("/api/v1/feed"), 405, "allowed: POST"},
      {"a GET of the audit", get("/api/v1/audit"), 405, "allowed: POST"},
      {"a POST of the metrics", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "allowed: GET, HEAD"},
      {"a URL over 8192 bytes", get("/api/v1/node?fdn=" + std::string(10000, 'a')), 414, "URL is longer"},
      {"a URL over the head's limit", get("/" + std::string(40000, 'a')), 414, "URL is longer"},
      {"headers over the head's limit", get("/healthz", "X-Big: " + std::string(40000, 'b') + "\r\n"), 400,
       "bad request"},
      {"a body over the limit", postFeed("Content-Type: application/x-ndjson\r\nContent-Length: " +
                                             std::to_string(bigBody.size()) + "\r\n", bigBody),
       413, "larger than 65536 bytes"},
      {"a chunked body over the limit",
       postFeed("Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n",
                "19000\r\n" + bigBody + "\r\n0\r\n\r\n"),
       413, "larger than 65536 bytes"},
      {"a chunked body far over the limit",
       postFeed("Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n",
                "4b000\r\n" + std::string(0x4b000, '\n') + "\r\n0\r\n\r\n"),
       413, "larger than 65536 bytes"},
      {"a form instead of feed lines",
       postFeed("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n", "a=b"), 415,
       "got \"application/x-www-form-urlencoded\""},
      {"no content type", postFeed("Content-Length: 2\r\n", "{}"), 415, "got \"\""},
      {"not HTTP", "HELLO\r\n\r\n", 400, "bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = rtstat_test::exchange(port, c.request);
    EXPECT_EQ(reply.status, c.status) << reply.head << "\n" << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const json body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << reply.body;
    EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos) << reply.body;
    if (c.status == 405) {
      EXPECT_FALSE(reply.header("Allow").empty());
    }
  }
  // Each is counted (once its answer is sent: the last may come a moment
  // after the client has it); none reached the library, and the server
  // still answers.
  EXPECT_EQ(state.linesRead, 0u);
  EXPECT_EQ(httpGet(port, "/healthz").status, 200);
  const std::string counted =
      "rtstat_requests_total{code=\"413\",interface=\"http\",operation=\"feed\"} 3";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (httpGet(port, "/metrics").body.find(counted) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(httpGet(port, "/metrics").body.find(counted), std::string::npos);
}

TEST(FeedAccessTest, TheTokenRuleAndItsParts) {
  EXPECT_TRUE(rtstat::server::isLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(rtstat::server::isLoopbackAddress("127.200.3.4"));
  EXPECT_TRUE(rtstat::server::isLoopbackAddress("::1"));
  EXPECT_TRUE(rtstat::server::isLoopbackAddress("::ffff:127.0.0.1"));
  EXPECT_FALSE(rtstat::server::isLoopbackAddress("10.0.0.1"));
  EXPECT_FALSE(rtstat::server::isLoopbackAddress("128.0.0.1"));
  EXPECT_FALSE(rtstat::server::isLoopbackAddress("::ffff:10.0.0.1"));
  EXPECT_FALSE(rtstat::server::isLoopbackAddress("fe80::1"));
  EXPECT_FALSE(rtstat::server::isLoopbackAddress(""));

  EXPECT_TRUE(rtstat::server::sameSecret("s3cret", "s3cret"));
  EXPECT_FALSE(rtstat::server::sameSecret("s3cret", "s3cre"));
  EXPECT_FALSE(rtstat::server::sameSecret("s3cret", "s3cret!"));
  EXPECT_FALSE(rtstat::server::sameSecret("s3cret", "S3cret"));
  EXPECT_FALSE(rtstat::server::sameSecret("", ""));

  FeedAccess open;
  EXPECT_EQ(open.check("", "127.0.0.1"), FeedAccess::ALLOWED);
  EXPECT_EQ(open.check("Bearer anything", "192.0.2.7"), FeedAccess::FORBIDDEN);

  std::string tmpl = (fs::temp_directory_path() / "feed-access-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  struct File {
    std::string content;
    mode_t mode;
    std::string error;  // "" : taken
  };
  const std::vector<File> files = {
      {"tok-EN_1.2~x\n", 0600, ""},
      {"tok-EN_1.2~x", 0400, ""},
      {"tok-EN_1.2~x\n", 0640, "make it private (chmod 600)"},
      {"tok-EN_1.2~x\n", 0604, "make it private (chmod 600)"},
      {"\n", 0600, "holds no token"},
      {"two words\n", 0600, "printable characters without spaces"},
      {"one\ntwo\n", 0600, "printable characters without spaces"},
      {std::string(5000, 'x'), 0600, "longer than 4096 bytes"},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = (dir / ("token" + std::to_string(i))).string();
    std::ofstream(path) << files[i].content;
    ::chmod(path.c_str(), files[i].mode);
    FeedAccess access;
    std::string error;
    EXPECT_EQ(access.loadTokenFile(path, error), files[i].error.empty()) << error;
    EXPECT_NE(error.find(files[i].error), std::string::npos) << error;
  }
  FeedAccess none;
  std::string error;
  EXPECT_FALSE(none.loadTokenFile((dir / "missing").string(), error));
  EXPECT_FALSE(none.loadTokenFile(dir.string(), error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  FeedAccess tokened;
  ASSERT_TRUE(tokened.loadTokenFile((dir / "token0").string(), error)) << error;
  struct Case {
    std::string authorization;
    std::string peer;
    FeedAccess::Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"Bearer tok-EN_1.2~x", "127.0.0.1", FeedAccess::ALLOWED},
      {"bearer   tok-EN_1.2~x", "192.0.2.7", FeedAccess::ALLOWED},
      {"", "127.0.0.1", FeedAccess::UNAUTHORIZED},
      {"Bearer", "127.0.0.1", FeedAccess::UNAUTHORIZED},
      {"Bearer ", "127.0.0.1", FeedAccess::UNAUTHORIZED},
      {"Bearer tok-EN_1.2~", "127.0.0.1", FeedAccess::UNAUTHORIZED},
      {"Basic tok-EN_1.2~x", "127.0.0.1", FeedAccess::UNAUTHORIZED},
      {"Bearertok-EN_1.2~x", "127.0.0.1", FeedAccess::UNAUTHORIZED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization + " from " + c.peer);
    EXPECT_EQ(tokened.check(c.authorization, c.peer), c.verdict);
  }
  fs::remove_all(dir);
}

TEST_F(HttpEndpointTest, WithATokenTheFeedNeedsIt) {
  const std::string path = (dir / "token").string();
  std::ofstream(path) << "abc123\n";
  ::chmod(path.c_str(), 0600);
  std::string error;
  ASSERT_TRUE(access.loadTokenFile(path, error)) << error;
  start();
  const std::string line = "{\"op\":\"table\",\"set\":[]}\n";
  const HttpReply without = post(line);
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.header("WWW-Authenticate"), "Bearer realm=\"rtstatd\"");
  EXPECT_EQ(post(line, "Authorization: Bearer abc124\r\n").status, 401);
  EXPECT_EQ(state.linesRead, 0u);
  const HttpReply with = post(line, "Authorization: Bearer abc123\r\n");
  EXPECT_EQ(with.status, 200) << with.body;
  EXPECT_EQ(json::parse(with.body)["applied"], 1);
  // Reads need none.
  EXPECT_EQ(httpGet(port, "/api/v1/nes").status, 500);  // not started
}

// A route added to the endpoint is served and counted like its own, and
// takes the feed's access rule when it asks for it.
TEST_F(HttpEndpointTest, AnAddedRouteIsServedWithTheAccessRule) {
  const std::string path = (dir / "token").string();
  std::ofstream(path) << "abc123\n";
  ::chmod(path.c_str(), 0600);
  std::string error;
  ASSERT_TRUE(access.loadTokenFile(path, error)) << error;
  start({}, nullptr, [](rtstat::server::HttpEndpoint& e) {
    e.route({"POST", "/api/v1/extra", "extra",
             [](const httplib::Request&, httplib::Response& res) {
               res.set_content("{\"done\":true}", "application/json");
             },
             [&e](const httplib::Request& req, httplib::Response& res) {
               return e.writeAllowed(req, res);
             }});
  });
  EXPECT_EQ(httpPost(port, "/api/v1/extra", kNdjson, "x").status, 401);
  const HttpReply with = httpPost(port, "/api/v1/extra", kNdjson, "x", "Authorization: Bearer abc123\r\n");
  EXPECT_EQ(with.status, 200);
  EXPECT_EQ(with.body, "{\"done\":true}");
  EXPECT_EQ(httpGet(port, "/api/v1/extra").status, 405);
  EXPECT_NE(httpGet(port, "/metrics").body.find(
                "rtstat_requests_total{code=\"200\",interface=\"http\",operation=\"extra\"} 1"),
            std::string::npos);
}

// POST /api/v1/audit: 503 before the statistics start, the audit's line
// (clean: drift 0) and its metrics after, and the access rule of the feed:
// a peer off loopback refused without a token file, a missing token refused
// with one.
TEST_F(HttpEndpointTest, TheAuditOnDemandAnswersItsLineUnderTheAccessRule) {
  std::vector<nlohmann::ordered_json> printed;
  rtstat::server::Auditor auditor(
      gate, state, log, [&printed](const nlohmann::ordered_json& l) { printed.push_back(l); }, false);
  start();
  EXPECT_EQ(httpPost(port, "/api/v1/audit", "", "").status, 503);  // not served yet
  endpoint->serveAudit(&auditor);
  const HttpReply early = httpPost(port, "/api/v1/audit", "", "");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(json::parse(early.body)["error"], "nothing to audit: the statistics are not started");

  ASSERT_EQ(json::parse(post("{\"op\":\"table\",\"set\":[" + alarm(1, 1, ".shelf1", 2) + "," +
                             alarm(2, 2, "", 1, 1) + "]}\n{\"op\":\"start\",\"sendTask\":false}\n")
                            .body)["applied"],
            2);
  // As curl -d "" asks: an empty body of length 0.
  const HttpReply audited = rtstat_test::exchange(
      port,
      "POST /api/v1/audit HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      3000);
  ASSERT_EQ(audited.status, 200) << audited.body;
  EXPECT_EQ(audited.header("Content-Type"), "application/json");
  const json line = json::parse(audited.body);
  EXPECT_EQ(line["out"], "audit");
  EXPECT_EQ(line["drift"], 0);
  EXPECT_EQ(line["nodes"], 3);  // ne1, ne1.shelf1, ne2
  EXPECT_EQ(line["examples"], json::array());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(json::parse(printed[0].dump()), line);
  // A request is counted once its answer is written: the counts may come a
  // moment after the answer.
  const std::vector<std::string> counted = {
      "rtstat_requests_total{code=\"200\",interface=\"http\",operation=\"audit\"} 1",
      "rtstat_requests_total{code=\"503\",interface=\"http\",operation=\"audit\"} 2"};
  std::string metrics;
  for (int i = 0; i < 200; ++i) {
    metrics = httpGet(port, "/metrics").body;
    if (std::all_of(counted.begin(), counted.end(),
                    [&](const std::string& c) { return metrics.find(c) != std::string::npos; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const std::string& series : counted) {
    EXPECT_NE(metrics.find(series), std::string::npos) << series << "\n" << metrics;
  }
  for (const char* series :
       {"rtstat_audit_runs_total 1", "rtstat_audit_drift_nodes 0", "rtstat_audit_orphans 0",
        "rtstat_audit_repairs_total 0",
        "rtstat_audit_interval_seconds 0"}) {
    EXPECT_NE(metrics.find(series), std::string::npos) << series << "\n" << metrics;
  }
  EXPECT_NE(metrics.find("\nrtstat_audit_last_success_timestamp_seconds 1"), std::string::npos);
  EXPECT_NE(metrics.find("\nrtstat_audit_seconds "), std::string::npos);

  // Without a token file, a peer off loopback is refused before anything runs.
  httplib::Request remote;
  remote.method = "POST";
  remote.path = "/api/v1/audit";
  remote.remote_addr = "192.0.2.7";
  httplib::Response refused;
  EXPECT_TRUE(endpoint->writeAllowed(remote, refused));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "without a token file rtstatd answers /api/v1/audit from loopback addresses only");

  // With one, every peer needs the token.
  const std::string path = (dir / "token").string();
  std::ofstream(path) << "abc123\n";
  ::chmod(path.c_str(), 0600);
  FeedAccess tokened;
  std::string error;
  ASSERT_TRUE(tokened.loadTokenFile(path, error)) << error;
  rtstat::server::HttpEndpoint guarded(state, gate, tokened, log, false);
  ASSERT_TRUE(guarded.start("127.0.0.1:0", error)) << error;
  guarded.serveLibrary();
  guarded.serveAudit(&auditor);
  const int guardedPort = rtstat_test::portOf(guarded.address());
  const HttpReply without = httpPost(guardedPort, "/api/v1/audit", "", "");
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(json::parse(without.body)["error"], "/api/v1/audit needs the header Authorization: Bearer TOKEN");
  EXPECT_EQ(printed.size(), 1u);
  EXPECT_EQ(httpPost(guardedPort, "/api/v1/audit", "", "", "Authorization: Bearer abc123\r\n").status, 200);
  EXPECT_EQ(printed.size(), 2u);
  guarded.stop();
  endpoint->stop();
}

}  // namespace

// An HA node acts only while it holds its lease: a standby sends the feed
// and the audit to the active node, and a node fenced while a body plays
// answers 503, never 200, and plays no line after the fence.
TEST(HttpEndpointStanding, ANodeThatDoesNotActAcknowledgesNothing) {
  std::ostringstream out, logged;
  rtstat::scenario::Replay host{rtstat::scenario::Options(), out};
  rtstat::server::LibraryGate gate;
  rtstat::server::RuntimeState state;
  FeedAccess access;
  rtstat::live::Log log{"rtstatd", logged};
  rtstat::server::FeedPlayer player(host, gate, nullptr, state);
  rtstat::server::HttpEndpoint endpoint(state, gate, access, log, false);
  // The standing is asked before the body, before its batch is stored and
  // played, and before the answer: acting for the first `acts` asks.
  std::atomic<int> asked{0};
  std::atomic<int> acts{0};
  endpoint.serveStanding([&] {
    rtstat::server::NodeStanding s;
    s.acting = asked++ < acts;
    s.role = s.acting ? "active" : acts > 0 ? "fenced" : "standby";
    if (s.role == "standby") {
      s.active = "nms-b";
      s.activeHttp = "10.0.0.2:9464";
    }
    return s;
  });
  std::string error;
  ASSERT_TRUE(endpoint.start("127.0.0.1:0", error)) << error;
  endpoint.serveLibrary();
  endpoint.serveFeed(&player);
  const int port = rtstat_test::portOf(endpoint.address());

  const json standby =
      json::parse(R"({"error":"standby","active":"nms-b","http":"10.0.0.2:9464"})");
  for (const std::string path : {"/api/v1/feed", "/api/v1/audit"}) {
    const HttpReply r = httpPost(port, path, kNdjson, "{\"op\":\"table\",\"set\":[]}\n");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(json::parse(r.body, nullptr, false), standby) << path;
  }
  const HttpReply ready = httpGet(port, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(json::parse(ready.body)["reasons"],
            json::parse(R"(["standby: the active node is nms-b"])"));

  // Fenced after the body's check: nothing of the body is stored or
  // played, and the answer is 503.
  asked = 0;
  acts = 1;
  const std::string twoLines = "{\"op\":\"table\",\"set\":[" + alarm(1, 1, "", 2) +
                               "]}\n{\"op\":\"table\",\"add\":[" + alarm(2, 1, "", 2) + "]}\n";
  const HttpReply cut = httpPost(port, "/api/v1/feed", kNdjson, twoLines);
  EXPECT_EQ(cut.status, 503) << cut.body;
  EXPECT_EQ(json::parse(cut.body, nullptr, false),
            (json{{"error", "fenced"}, {"active", nullptr}, {"http", nullptr}}));
  EXPECT_EQ(state.linesApplied.load(), 0u);

  // Fenced while the batch played: the answer is 503 all the same.
  asked = 0;
  acts = 2;
  EXPECT_EQ(httpPost(port, "/api/v1/feed", kNdjson, twoLines).status, 503);
  EXPECT_EQ(state.linesApplied.load(), 2u);
  endpoint.stop();
}
