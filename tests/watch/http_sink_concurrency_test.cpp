// The web view's HTTP side, in process (its threads run under
// ThreadSanitizer too): every endpoint's answer from a view, the errors and
// limits, the metrics, and the event stream, whose messages come only after
// the snapshot that holds them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "live/Log.h"
#include "support/RawHttp.h"
#include "watch/HttpSink.h"
#include "watch/Warnings.h"
#include "watch/WatchStats.h"
#include "watch/WatchView.h"

namespace {

using nlohmann::json;
using rtstat::watch::HttpSink;

// One alarm-status entry of a node, written in braces as {count, status, level}; {2, 1, 2}, for
// example, is 2 alarms of status 1 at level 2.
struct Cell {
  long count;
  int status;
  int level;
};

// Builds a StatusEvent for one server and stamp from a list of (FDN, cells) pairs, keeping the
// list's order, so each test can write a whole event as one literal.
rtstat::watch::StatusEvent event(const std::string& server, long stamp,
                             const std::vector<std::pair<std::string, std::vector<Cell>>>& nodes) {
  rtstat::watch::StatusEvent e;
  e.server = server;
  e.statusTimeStamp = static_cast<CORBA::Long>(stamp);
  e.statuses.length(static_cast<CORBA::ULong>(nodes.size()));
  for (CORBA::ULong i = 0; i < nodes.size(); ++i) {
    const std::string& fdn = nodes[i].first;
    e.statuses[i].strFDN = fdn.c_str();
    // An FDN with neither '.' nor '/' is an NE (type 1) and any other is a node below one (type
    // 2): "ne1" gets 1, while "ne1.board1" and "ne1/link7" get 2.
    e.statuses[i].lNodeType = fdn.find_first_of("./") == std::string::npos ? 1 : 2;
    e.statuses[i].lstAlmStat.length(static_cast<CORBA::ULong>(nodes[i].second.size()));
    for (CORBA::ULong c = 0; c < nodes[i].second.size(); ++c) {
      e.statuses[i].lstAlmStat[c].lNum = static_cast<CORBA::Long>(nodes[i].second[c].count);
      e.statuses[i].lstAlmStat[c].cStatus = static_cast<CORBA::Char>(nodes[i].second[c].status);
      e.statuses[i].lstAlmStat[c].cLevel = static_cast<CORBA::Char>(nodes[i].second[c].level);
    }
  }
  return e;
}

// Holds everything a sink needs, wired as the watch wires it. Members are built in declaration
// order, so logText exists before log writes to it, and log exists before skips is built from it.
class HttpSinkTest : public ::testing::Test {
 protected:
  // The stats object knows the one server "RtStat", the name every event below carries; the
  // summary's servers list therefore holds exactly that entry.
  HttpSinkTest() : log("test", logText), skips(log), stats({"RtStat"}) {}

  // Starts the sink on the loopback address and opens a client to it. Callers set their own limits
  // in settings, but snapshotEvery is always forced to zero.
  void start(HttpSink::Settings settings = HttpSink::Settings()) {
    settings.snapshotEvery = std::chrono::milliseconds(0);
    sink = std::make_unique<HttpSink>(settings, stats,
                                      skips, rtstat::watch::LevelNames({"critical", "major"}));
    std::string error;
    ASSERT_TRUE(sink->start(error)) << error;
    const std::string address = sink->address();
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    client = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(address.substr(10)));
    // A 10-second read timeout makes a request that gets no answer fail the test instead of
    // hanging it.
    client->set_read_timeout(10, 0);
  }

  // Applies e to the view and tells the sinks, as the watch loop does.
  void apply(const rtstat::watch::StatusEvent& e) {
    // The view changes first, so that stats and the sink, told next, both see the view with this
    // event in it.
    view.apply(e.server, e.statusTimeStamp, e.statuses);
    stats.applied(e, view);
    sink->applied(e, view);
  }

  // Fetches a path and expects the given status and a JSON content type. It returns null when
  // there is no response, and json's discarded value when the body is not JSON, so a caller's
  // field checks fail rather than throw.
  json getJson(const std::string& path, int expectStatus = 200) {
    auto res = client->Get(path.c_str());
    if (!res) {
      ADD_FAILURE() << path << ": no answer";
      return json();
    }
    EXPECT_EQ(res->status, expectStatus) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
    // With no callback and exceptions off, a body that is not JSON yields a discarded value rather
    // than an exception.
    return json::parse(res->body, nullptr, false);
  }

  // Collects whatever the log writes, so the log needs no file or terminal.
  std::ostringstream logText;
  rtstat::live::Log log;
  rtstat::watch::SkipReporter skips;
  rtstat::watch::WatchStats stats;
  // The model that events are applied to; the sink reads it through the calls made in apply(),
  // turn() and joined().
  rtstat::watch::WatchView view;
  std::unique_ptr<HttpSink> sink;
  std::unique_ptr<httplib::Client> client;
};

// One join, then every read endpoint, the static page and its limits, and the metrics before and
// after a gap, a skip and a verify.
TEST_F(HttpSinkTest, ServesTheViewTheSummaryOneNeAndTheMetrics) {
  ASSERT_NO_FATAL_FAILURE(start());
  apply(event("RtStat", 2,
              {{"ne1", {{2, 1, 2}, {1, 2, 1}}}, {"ne1.board1", {{2, 1, 2}}}, {"ne2", {{5, 3, 1}}},
               {"ne3", {{1, 2, 2}}}}));
  // Reports the first view as a join before any request is made.
  sink->joined(view);

  // The view endpoint serves exactly what viewLine writes for the same statuses.
  EXPECT_EQ(getJson("/api/v1/view"), json::parse(rtstat::watch::viewLine(view.statuses())));

  const json summary = getJson("/api/v1/summary");
  std::vector<std::string> order;
  for (const json& ne : summary["nes"]) order.push_back(ne["fdn"]);
  // Order comes from each NE's most severe level: ne2 is at level 1 (5 confirmed), ne1 at level 2
  // (its level-1 cell is restored), and ne3 has no level at all.
  EXPECT_EQ(order, (std::vector<std::string>{"ne2", "ne1", "ne3"})) << "most severe first";
  EXPECT_EQ(summary["nes"][0]["top"], 1);
  EXPECT_TRUE(summary["nes"][2]["top"].is_null()) << "restored alarms set no level";
  // Totals count every status, but NE nodes only: level 1 is ne2's 5 plus ne1's restored 1, which
  // is 6; level 2 is ne1's 2 plus ne3's 1, which is 3. ne1.board1's 2 is not added.
  EXPECT_EQ(summary["totals"], json::parse("[6,3,0,0]"));
  // Only two names were given, so levels 3 and 4 fall back to "L3" and "L4".
  EXPECT_EQ(summary["levelNames"], json::parse(R"(["critical","major","L3","L4"])"));
  EXPECT_EQ(summary["statusNames"], json::parse(R"(["raised","restored","confirmed"])"));
  EXPECT_EQ(summary["events"], 1);
  // Unlike the totals, the node count includes ne1.board1: 4 nodes against 3 NEs.
  EXPECT_EQ(summary["nodes"], 4);
  ASSERT_EQ(summary["servers"].size(), 1u);
  EXPECT_EQ(summary["servers"][0]["name"], "RtStat");
  EXPECT_LT(summary["servers"][0]["ageSeconds"].get<double>(), 60.0);
  EXPECT_EQ(summary["servers"][0]["late"], false);
  EXPECT_TRUE(summary["servers"][0]["verify"].is_null()) << "no verify yet";

  const json ne1 = getJson("/api/v1/ne?fdn=ne1");
  // Asking for ne1 returns its own node and the nodes below it, the NE first.
  ASSERT_EQ(ne1["statuses"].size(), 2u);
  EXPECT_EQ(ne1["statuses"][1]["fdn"], "ne1.board1");
  // An unknown NE gives 404, a missing fdn parameter gives 400, and an unknown path gives 404.
  // Each error body is JSON with an "error" field.
  EXPECT_EQ(getJson("/api/v1/ne?fdn=ne9", 404)["error"], "no node of NE ne9 in the view");
  EXPECT_TRUE(getJson("/api/v1/ne", 400).contains("error"));
  EXPECT_EQ(getJson("/nothing", 404)["error"], "no such page: /nothing");

  // The page, its style and its script: all from this server, no inline
  // script or style, and a policy that forbids them.
  auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The policy must start by denying everything and allow scripts only from this origin;
  // "unsafe-inline" must appear nowhere in it.
  const std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_EQ(csp.rfind("default-src 'none';", 0), 0u) << csp;
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_NE(page->body.find("<script src=\"/watch.js\"></script>"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "no inline script";
  EXPECT_EQ(page->body.find("<style"), std::string::npos) << "no inline style";
  EXPECT_EQ(page->body.find(" style="), std::string::npos);
  // A static file to fetch: its path, its exact Content-Type and a piece of text its body must
  // contain.
  struct Part {
    const char* path;
    const char* type;
    const char* holds;
  };
  for (const Part& part : {Part{"/watch.js", "text/javascript; charset=utf-8",
                                "new EventSource(\"/api/v1/events\")"},
                           Part{"/watch.css", "text/css; charset=utf-8", "th.sortable"}}) {
    auto res = client->Get(part.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << part.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), part.type);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(res->body.find(part.holds), std::string::npos) << part.path;
  }
  // Nothing is loaded from anywhere else.
  for (const std::string& body : {page->body, client->Get("/watch.js")->body,
                                  client->Get("/watch.css")->body}) {
    // These markers would mean a resource loaded from another origin or through a CSS import.
    for (const char* external : {"http:", "https:", "@import", "//cdn"}) {
      EXPECT_EQ(body.find(external), std::string::npos) << external;
    }
  }

  // Only GET and HEAD are accepted; the Allow header names both.
  auto post = client->Post("/api/v1/view", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  // A 3000-character query is too long for the server, which answers 414 instead of handling it.
  auto longUrl = client->Get(("/api/v1/ne?fdn=" + std::string(3000, 'a')).c_str());
  ASSERT_TRUE(longUrl);
  EXPECT_EQ(longUrl->status, 414);

  auto metrics = client->Get("/metrics");
  ASSERT_TRUE(metrics);
  // The Prometheus text exposition format, version 0.0.4.
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The seconds-since-last-event line ends at the space before its value because that value
  // depends on timing. The five resync reasons all start at zero.
  for (const char* line : {"rtstat_watch_events_applied_total 1", "rtstat_watch_view_nodes 4",
                           "rtstat_watch_gaps_total 0", "rtstat_watch_skipped_events_total 0",
                           "rtstat_watch_seconds_since_last_event{server=\"RtStat\"} ",
                           "rtstat_watch_resyncs_total{reason=\"join\"} 0",
                           "rtstat_watch_resyncs_total{reason=\"gap\"} 0",
                           "rtstat_watch_resyncs_total{reason=\"restart\"} 0",
                           "rtstat_watch_resyncs_total{reason=\"reconnect\"} 0",
                           "rtstat_watch_resyncs_total{reason=\"drift\"} 0"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "\n" << metrics->body;
  }
  // The build and the process, as every exporter has them.
  for (const char* line : {"rtstat_build_info{program=\"rtstat-watch\",revision=\"",
                           "# TYPE process_cpu_seconds_total counter", "process_open_fds ",
                           "process_max_fds ", "process_resident_memory_bytes ",
                           "process_start_time_seconds "}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "\n" << metrics->body;
  }
  // The server-up series appears only after a liveness check, and none has run yet.
  EXPECT_EQ(metrics->body.find("rtstat_watch_server_up{"), std::string::npos)
      << "no liveness check yet";

  // A gap, a resync and skipped events show in the next turn's metrics.
  sink->resync("RtStat", "gap");
  stats.resync("RtStat", "gap");
  // An empty cell list for ne3 takes it out of the view, so the node gauge should move from 4 to
  // 3.
  apply(event("RtStat", 5, {{"ne3", {}}}));
  skips.skipped("an event of another domain");
  // The view's gauge follows the snapshot, which a slow build (the
  // sanitizers) may leave to a later turn: a snapshot's cost sets their pace.
  for (int turn = 0; turn < 500; ++turn) {
    if (turn > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sink->turn(view, skips.summary());
    metrics = client->Get("/metrics");
    ASSERT_TRUE(metrics);
    if (metrics->body.find("rtstat_watch_view_nodes 3") != std::string::npos) break;
  }
  for (const char* line : {"rtstat_watch_events_applied_total 2", "rtstat_watch_view_nodes 3",
                           "rtstat_watch_gaps_total 1", "rtstat_watch_skipped_events_total 1",
                           "rtstat_watch_resyncs_total{reason=\"gap\"} 1"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "\n" << metrics->body;
  }
  // The drift gauge has no series until a verify has been reported.
  EXPECT_EQ(metrics->body.find("rtstat_watch_drift_nodes{"), std::string::npos)
      << "no verify yet";

  // A verify's drift: in the metrics at once and in the summary from the
  // next snapshot on (a later turn when the last copy was costly).
  rtstat::watch::VerifyOutcome outcome;
  // A verify that checked 3 nodes and found 2 drifted. Both stats and the sink are told, as after
  // a real verify.
  outcome.checked = 3;
  outcome.drift = 2;
  stats.verified("RtStat", outcome);
  sink->verified("RtStat", outcome);
  metrics = client->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("rtstat_watch_drift_nodes{server=\"RtStat\"} 2"), std::string::npos)
      << metrics->body;
  json verify;
  // Turns until the summary carries the verify. The null start value keeps the loop running.
  for (int turn = 0; turn < 500 && verify.is_null(); ++turn) {
    if (turn > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sink->turn(view, skips.summary());
    verify = getJson("/api/v1/summary")["servers"][0]["verify"];
  }
  ASSERT_FALSE(verify.is_null());
  EXPECT_EQ(verify["checked"], 3);
  EXPECT_EQ(verify["drift"], 2);
  EXPECT_LT(verify["ageSeconds"].get<double>(), 60.0);
}

// A single stream slot, one reader, then a resync and an event. The stream must carry the resync
// before the event, and the view read on the event must already hold it.
TEST_F(HttpSinkTest, EventsStreamEachEventAndResyncAfterTheViewThatHoldsThem) {
  HttpSink::Settings settings;
  // With one client allowed, the reader's stream takes the only slot, so the second request must
  // get 503.
  settings.stream.clients = 1;
  ASSERT_NO_FATAL_FAILURE(start(settings));
  apply(event("RtStat", 2, {{"ne1", {{1, 1, 1}}}}));
  sink->joined(view);

  std::atomic<bool> sawEvent{false};
  std::string stream;
  json viewAtEvent;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", std::stoi(sink->address().substr(10)));
    c.set_read_timeout(10, 0);
    // The receiver gathers bytes until an event message arrives, then returns false, which makes
    // httplib stop the download and Get return.
    c.Get("/api/v1/events", [&](const char* data, size_t n) {
      stream.append(data, n);
      if (stream.find("\"out\":\"event\"") == std::string::npos) return true;
      // What a page does on a message: read the view again.
      auto res = httplib::Client("127.0.0.1", std::stoi(sink->address().substr(10))).Get("/api/v1/view");
      // A fresh client is used because the first one is still busy receiving the stream.
      if (res) viewAtEvent = json::parse(res->body, nullptr, false);
      sawEvent = true;
      return false;
    });
  });
  // Should an assertion end the test early, the stream is closed, which
  // lets the reader return, and the reader is joined.
  struct JoinReader {
    // The guard is declared after reader, so it is destroyed first and joins the thread.
    // Destroying a std::thread that can still be joined would call std::terminate.
    std::thread& reader;
    HttpSink& sink;
    ~JoinReader() {
      if (!reader.joinable()) return;
      // Closing the stream ends the reader's open request, so the join cannot hang.
      sink.events().close();
      reader.join();
    }
  } joinReader{reader, *sink};
  // Waits up to 5 seconds for the reader's subscription to show as a client, because the reader
  // connects on its own thread.
  for (int i = 0; i < 500 && sink->events().clients() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sink->events().clients(), 1u);
  auto second = client->Get("/api/v1/events");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503) << "one stream at most here";

  sink->resync("RtStat", "gap");
  apply(event("RtStat", 4, {{"ne2", {{3, 1, 2}}}}));
  // The turn publishes the queued messages; once the reader sees the event it stops, and the join
  // returns.
  sink->turn(view, "");
  reader.join();
  ASSERT_TRUE(sawEvent) << stream;
  // The stream opens with an SSE retry field of 1000 ms before any data.
  EXPECT_EQ(stream.find("retry: 1000\n"), 0u) << stream;
  const size_t resync = stream.find("data: {\"out\":\"resync\",\"server\":\"RtStat\",\"reason\":\"gap\"}\n\n");
  const size_t applied =
      stream.find("data: {\"out\":\"event\",\"server\":\"RtStat\",\"StatusTimeStamp\":4,\"count\":1}\n\n");
  ASSERT_NE(resync, std::string::npos) << stream;
  ASSERT_NE(applied, std::string::npos) << stream;
  EXPECT_LT(resync, applied);
  EXPECT_EQ(viewAtEvent, json::parse(rtstat::watch::viewLine(view.statuses())))
      << "the view read on the message holds its event";
}

// Opens an event stream on a raw socket and waits for its first bytes; the
// socket, or -1.
int openStream(int port) {
  // Connects, sends a bare event-stream request and waits for the first answer bytes. It returns
  // the open socket, or -1 on any failure, after closing the socket it opened.
  const int fd = rtstat_test::connectLoopback(port);
  if (fd < 0) return -1;
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE. A short
  // send also counts as failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  pollfd p = {fd, POLLIN, 0};
  char buf[512];
  // Waits up to 5 seconds. A recv of zero or less means the peer closed or failed. Only the first
  // 512 bytes are read, and the rest stays unread.
  if (::poll(&p, 1, 5000) != 1 || ::recv(fd, buf, sizeof buf, 0) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that connects and closes frees its stream's place at once (not
// at a later write that fails), so a storm of them never keeps the places
// taken; one address holds at most perPeer of them.
TEST_F(HttpSinkTest, StreamPlacesAreFreedWhenTheirClientClosesAndCappedPerAddress) {
  HttpSink::Settings settings;
  settings.stream.clients = 4;
  settings.stream.perPeer = 3;
  ASSERT_NO_FATAL_FAILURE(start(settings));
  const int port = std::stoi(sink->address().substr(10));
  // Polls up to 5 seconds for the client count to reach n, and returns the last count seen so a
  // failed expectation shows it.
  const auto waitForClients = [this](size_t n) {
    for (int i = 0; i < 500 && sink->events().clients() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sink->events().clients();
  };

  // Twenty open-and-close rounds, five times the four places, and each must leave its place free
  // again.
  for (int round = 0; round < 20; ++round) {
    const int fd = openStream(port);
    ASSERT_GE(fd, 0) << "round " << round;
    ::close(fd);
  }
  EXPECT_EQ(waitForClients(0), 0u) << "every closed client's place is free again";

  std::vector<int> open;
  for (int i = 0; i < 3; ++i) open.push_back(openStream(port));
  for (int fd : open) ASSERT_GE(fd, 0);
  EXPECT_EQ(waitForClients(3), 3u);
  auto fourth = client->Get("/api/v1/events");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 503);
  EXPECT_EQ(fourth->get_header_value("Retry-After"), "5");
  EXPECT_EQ(json::parse(fourth->body)["error"], "too many event streams open from 127.0.0.1 (3)");
  ::close(open[0]);
  EXPECT_EQ(waitForClients(2), 2u);
  for (size_t i = 1; i < open.size(); ++i) ::close(open[i]);
  EXPECT_EQ(waitForClients(0), 0u);
}

// A second sink on a port already taken must fail to start, and its error must begin with the flag
// and the address it could not use.
TEST_F(HttpSinkTest, AnAddressInUseIsRefusedWithItsName) {
  ASSERT_NO_FATAL_FAILURE(start());
  HttpSink::Settings taken;
  taken.port = std::stoi(sink->address().substr(10));
  HttpSink other(taken, stats, skips, rtstat::watch::LevelNames());
  std::string error;
  EXPECT_FALSE(other.start(error));
  EXPECT_EQ(error.rfind("--http " + sink->address() + ": cannot listen there", 0), 0u) << error;
}

}  // namespace
