// rtstatd nodes of an HA cluster on a private PostgreSQL cluster, with
// their own naming and event services: a standby's answers; the active
// killed (kill -9) in the middle of an HTTP feed, a standby serving within
// 5 s with every acknowledged line; an active stopped (SIGSTOP) past its
// lease and continued after a takeover acknowledging and storing nothing
// more and exiting 3; the database away for a while, the active refusing
// the feed meanwhile and acting again when it is back; a PostgreSQL store
// held by a server alone refusing a second one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/PgCluster.h"
#include "support/RawHttp.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::asView;
using rtstat_live::bin;
using rtstat_live::lastView;
using rtstat_live::sleepMs;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::httpGet;
using rtstat_test::httpPost;
using rtstat_test::LiveServices;
using rtstat_test::PgCluster;
using rtstat_test::readFile;
using Clock = std::chrono::steady_clock;

constexpr int kNes = 20;

// Polls until done() or timeoutMs; true when done.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= end) return false;
    sleepMs(50);
  }
  return true;
}

std::string postLine(long id) {
  return "{\"op\":\"post\",\"opcode\":1,\"alarms\":[" +
         alarm(id, static_cast<int>(id % kNes), ".shelf1", 1) + "]}\n";
}

// One rtstatd node, on a free HTTP port.
struct Node {
  explicit Node(std::string n) : name(std::move(n)) {}
  std::string name;
  int port = 0;
  int lives = 0;
  std::string out, err;
  std::unique_ptr<Child> child;

  void start(const LiveServices& services, const std::string& uri, const std::string& feed,
             const std::vector<std::string>& more = {}) {
    port = rtstat_test::freeLoopbackPort();
    const std::string life = lives++ > 0 ? "." + std::to_string(lives) : "";
    out = services.dir() + "/" + name + life + ".out";
    err = services.dir() + "/" + name + life + ".err";
    std::ofstream(out, std::ios::trunc).close();
    std::vector<std::string> argv{bin("rtstatd"),
                                  "--naming",
                                  services.namingUri(),
                                  "--store",
                                  uri,
                                  "--ha-node",
                                  name,
                                  "--http",
                                  "127.0.0.1:" + std::to_string(port),
                                  "--audit-every",
                                  "0",
                                  feed};
    argv.insert(argv.end(), more.begin(), more.end());
    child = std::make_unique<Child>(argv, out, err);
  }
  int readyz() const { return httpGet(port, "/readyz", "", 2000).status; }
  rtstat_test::HttpReply post(const std::string& body, int timeoutMs = 3000) const {
    return httpPost(port, "/api/v1/feed", "application/x-ndjson", body, "", timeoutMs);
  }
  // Alarms per NE as this node's statistics count them (its /api/v1/nes).
  std::map<int, long> counts() const {
    std::map<int, long> n;
    const json nes = json::parse(httpGet(port, "/api/v1/nes?limit=10000").body, nullptr, false);
    if (!nes.contains("nes")) return n;
    for (const json& ne : nes["nes"]) {
      long most = 0;
      for (const json& c : ne["cells"]) most = std::max(most, c[0].get<long>());
      n[std::stoi(ne["fdn"].get<std::string>().substr(2))] = most;
    }
    return n;
  }
};

// Posts one line per request to a node until stopped, keeping what was
// sent and what was acknowledged (200, the line applied).
struct Feeder {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<long> sent, acked;
  std::thread thread;

  // Posts to the node on port (which the test may change meanwhile).
  void run(const std::atomic<int>& port, long firstId) {
    thread = std::thread([this, &port, firstId] {
      for (long id = firstId; !stop; ++id) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          sent.push_back(id);
        }
        const rtstat_test::HttpReply r =
            httpPost(port, "/api/v1/feed", "application/x-ndjson", postLine(id), "", 3000);
        const json body = json::parse(r.body, nullptr, false);
        if (r.status == 200 && body.is_object() && body.value("applied", 0) == 1) {
          std::lock_guard<std::mutex> lock(mutex);
          acked.push_back(id);
        } else if (r.status == 0) {
          sleepMs(20);  // the node is gone
        }
      }
    });
  }
  void end() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::vector<long> ackedNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return acked;
  }
  std::vector<long> sentNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  ~Feeder() { end(); }
};

// The value of an unlabelled series in a metrics text (-1: absent).
double metric(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

std::map<int, long> perNe(const std::vector<long>& ids) {
  std::map<int, long> n;
  for (long id : ids) ++n[static_cast<int>(id % kNes)];
  return n;
}

// Every acknowledged line is counted, and nothing that was never sent.
void expectHolds(const std::map<int, long>& shown, const std::vector<long>& acked,
                 const std::vector<long>& sent) {
  const std::map<int, long> least = perNe(acked);
  const std::map<int, long> most = perNe(sent);
  for (int ne = 0; ne < kNes; ++ne) {
    const long n = shown.count(ne) ? shown.at(ne) : 0;
    const long lo = least.count(ne) ? least.at(ne) : 0;
    const long hi = most.count(ne) ? most.at(ne) : 0;
    EXPECT_GE(n, lo) << "ne" << ne << ": an acknowledged line is lost";
    EXPECT_LE(n, hi) << "ne" << ne;
  }
}

class HaFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgCluster::unavailable().empty()) GTEST_SKIP() << PgCluster::unavailable();
    if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
    PgCluster& pg = PgCluster::shared();
    ASSERT_TRUE(pg.ok()) << pg.error();
    uri = pg.uri(pg.createDatabase());
    feed = services.dir() + "/feed.jsonl";
    std::ofstream(feed) << "{\"op\":\"start\"}\n";
  }
  // Starts the nodes a then b; a becomes active, b stays a standby.
  void startPair() {
    a.start(services, uri, feed);
    ASSERT_FALSE(waitForLine(a.out, "ready", 30000).is_null()) << readFile(a.err);
    b.start(services, uri, feed);
    ASSERT_TRUE(waitUntil(
        [&] {
          return httpGet(b.port, "/readyz", "", 2000).body.find("the active node is a") !=
                 std::string::npos;
        },
        20000))
        << readFile(b.err);
  }

  LiveServices services;
  std::string uri, feed;
  Node a{"a"};
  Node b{"b"};
};

TEST_F(HaFailover, StandbyAnswersAndTheActiveKilledMidFeedLosesNothingAcknowledged) {
  startPair();
  const json ready = waitForLine(a.out, "ready", 0);
  EXPECT_EQ(ready["role"], "active");
  EXPECT_EQ(ready["node"], "a");

  // The standby sends clients to the active.
  const rtstat_test::HttpReply notReady = httpGet(b.port, "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_NE(notReady.body.find("standby: the active node is a"), std::string::npos)
      << notReady.body;
  EXPECT_EQ(httpGet(b.port, "/healthz").status, 200);
  for (const std::string path : {"/api/v1/feed", "/api/v1/audit"}) {
    const rtstat_test::HttpReply r = httpPost(b.port, path, "application/x-ndjson", postLine(1));
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(json::parse(r.body, nullptr, false),
              (json{{"error", "standby"},
                    {"active", "a"},
                    {"http", "127.0.0.1:" + std::to_string(a.port)}}))
        << path;
  }
  const std::string metrics = httpGet(b.port, "/metrics").body;
  EXPECT_NE(metrics.find("rtstat_ha_role{node=\"b\",role=\"standby\"} 1"), std::string::npos);

  // A watch of the service through its name, from before the failover.
  const std::string watchOut = services.dir() + "/watch.out";
  Child watch(
      {bin("rtstat-watch"), "--naming", services.namingUri(), "--server", "RtStat", "--json"},
      watchOut, services.dir() + "/watch.err");

  auto resynced = [&](const std::string& reason) {
    const std::vector<std::string> r = rtstat_live::resyncReasons(watchOut, "RtStat");
    return std::find(r.begin(), r.end(), reason) != r.end();
  };
  ASSERT_TRUE(waitUntil([&] { return resynced("join"); }, 20000))
      << readFile(services.dir() + "/watch.err");

  Feeder feeder;
  const std::atomic<int> target{a.port};
  feeder.run(target, 1000);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(feeder.mutex);
        return feeder.acked.size() >= 100;
      },
      30000));
  a.child->signal(SIGKILL);
  const auto killed = Clock::now();
  ASSERT_TRUE(a.child->wait(5000));
  // The feed goes on against the dead node for a moment, then ends.
  sleepMs(200);
  feeder.end();

  ASSERT_TRUE(waitUntil([&] { return b.readyz() == 200; }, 10000)) << readFile(b.err);
  const double takeover = std::chrono::duration<double>(Clock::now() - killed).count();
  EXPECT_LT(takeover, 5.0) << "from kill -9 to a ready standby";
  std::cout << "takeover after kill -9: " << takeover << " s\n";
  EXPECT_NE(readFile(b.err).find("took the lease over at epoch 2 (previous epoch 1)"),
            std::string::npos)
      << readFile(b.err);
  EXPECT_NE(readFile(b.err).find("is not played"), std::string::npos);
  expectHolds(b.counts(), feeder.acked, feeder.sent);
  const std::string after = httpGet(b.port, "/metrics").body;
  EXPECT_NE(after.find("rtstat_ha_takeovers_total 1"), std::string::npos);
  EXPECT_NE(after.find("rtstat_ha_epoch 2"), std::string::npos);
  // From the old lease's expiry to serving: a part of the time since the kill.
  EXPECT_GT(metric(after, "rtstat_ha_last_takeover_seconds"), 0);
  EXPECT_LT(metric(after, "rtstat_ha_last_takeover_seconds"), takeover);

  // The watch found the new active through the name, and shows what it
  // answers.
  const json full = json::parse(httpGet(b.port, "/api/v1/statuses?since=0").body);
  const json expected = asView(full["statuses"]);
  EXPECT_TRUE(waitUntil([&] { return resynced("restart"); }, 20000))
      << readFile(services.dir() + "/watch.err");
  sleepMs(3500);  // a publishing cycle after the resync
  watch.signal(SIGTERM);
  EXPECT_TRUE(watch.wait(15000));
  EXPECT_EQ(lastView(watchOut), expected) << readFile(services.dir() + "/watch.err");

  // The new active takes the feed.
  EXPECT_EQ(b.post(postLine(99999)).status, 200);
  EXPECT_EQ(b.child->stop(10000), 0) << readFile(b.err);
}

TEST_F(HaFailover, ActiveStoppedPastItsLeaseActsNoMoreWhenContinued) {
  startPair();
  EXPECT_EQ(a.post(postLine(5)).status, 200);
  a.child->signal(SIGSTOP);
  // A line sent to the stopped node waits in its socket until it goes on.
  rtstat_test::HttpReply late;
  std::thread sender([&] { late = a.post(postLine(7), 20000); });
  const bool tookOver = waitUntil([&] { return b.readyz() == 200; }, 10000);
  if (tookOver) {
    EXPECT_EQ(b.post(postLine(25)).status, 200);
  }
  a.child->signal(SIGCONT);
  sender.join();
  ASSERT_TRUE(tookOver) << readFile(b.err);
  EXPECT_NE(late.status, 200) << late.body;
  // It finds its lease lost and ends, for systemd to start it again.
  ASSERT_TRUE(a.child->wait(10000)) << readFile(a.err);
  EXPECT_EQ(a.child->status(), 3) << readFile(a.err);
  EXPECT_NE(readFile(a.err).find("lost the lease of epoch 1 to b at epoch 2"), std::string::npos)
      << readFile(a.err);
  // Line 7 was not stored: the new active has lines 5 and 25 alone.
  const std::map<int, long> shown = b.counts();
  EXPECT_EQ(shown.at(5), 2);
  EXPECT_EQ(shown.count(7), 0u);
  EXPECT_EQ(b.child->stop(10000), 0) << readFile(b.err);
}

TEST_F(HaFailover, DatabaseAwayStopsTheActiveUntilItIsBack) {
  a.start(services, uri, feed);
  ASSERT_FALSE(waitForLine(a.out, "ready", 30000).is_null()) << readFile(a.err);
  std::vector<long> acked;
  for (long id = 1; id <= 20; ++id) {
    if (a.post(postLine(id)).status == 200) acked.push_back(id);
  }
  PgCluster& pg = PgCluster::shared();
  ASSERT_TRUE(pg.stop());
  ASSERT_TRUE(waitUntil([&] { return a.readyz() == 503; }, 5000));
  const rtstat_test::HttpReply refused = a.post(postLine(100));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(json::parse(refused.body, nullptr, false),
            (json{{"error", "fenced"}, {"active", nullptr}, {"http", nullptr}}))
      << refused.body;
  EXPECT_NE(httpGet(a.port, "/readyz").body.find("fenced"), std::string::npos);
  sleepMs(2000);
  ASSERT_TRUE(pg.start()) << pg.error();
  ASSERT_TRUE(waitUntil([&] { return a.readyz() == 200; }, 15000)) << readFile(a.err);
  EXPECT_EQ(a.post(postLine(101)).status, 200);
  acked.push_back(101);
  expectHolds(a.counts(), acked, acked);
  EXPECT_GT(metric(httpGet(a.port, "/metrics").body, "rtstat_ha_renewals_failed_total"), 0);
  EXPECT_EQ(a.child->stop(10000), 0) << readFile(a.err);
}

// Twenty failovers in a row under a feed, each a kill -9, a SIGSTOP past the
// lease or a clean stop of the active, on a short lease: after each, every
// acknowledged line is in the new active's statistics, and no two nodes
// ever answered /readyz 200 in one round of checks.
TEST_F(HaFailover, RandomFailoversLoseNothingAndNeverShowTwoReadyNodes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Slower code: a renewal may come later.
  const std::vector<std::string> quick = {"--ha-lease", "2", "--ha-renew", "0.5"};
#else
  const std::vector<std::string> quick = {"--ha-lease", "1.2", "--ha-renew", "0.3"};
#endif
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(std::make_unique<Node>("n0"));
  nodes.push_back(std::make_unique<Node>("n1"));
  nodes[0]->start(services, uri, feed, quick);
  ASSERT_FALSE(waitForLine(nodes[0]->out, "ready", 30000).is_null()) << readFile(nodes[0]->err);
  nodes[1]->start(services, uri, feed, quick);
  ASSERT_TRUE(waitUntil([&] { return nodes[1]->readyz() == 503; }, 20000));

  // The ports of the nodes running now, for the watcher of readiness.
  std::mutex portsMutex;
  std::vector<int> ports{nodes[0]->port, nodes[1]->port};
  std::atomic<bool> watching{true};
  std::atomic<int> bothReady{0};
  std::thread readiness([&] {
    while (watching) {
      std::vector<int> now;
      {
        std::lock_guard<std::mutex> lock(portsMutex);
        now = ports;
      }
      int ready = 0;
      for (int port : now) ready += httpGet(port, "/readyz", "", 300).status == 200 ? 1 : 0;
      if (ready > 1) ++bothReady;
      sleepMs(20);
    }
  });

  Feeder feeder;
  std::atomic<int> target{nodes[0]->port};
  feeder.run(target, 1);
  std::mt19937 rng(36);
  std::vector<double> takeovers;
  size_t active = 0;
  for (int round = 0; round < 20 && !HasFatalFailure(); ++round) {
    sleepMs(300);
    Node& old = *nodes[active];
    Node& next = *nodes[1 - active];
    const int fault = static_cast<int>(rng() % 3);
    SCOPED_TRACE("round " + std::to_string(round) + ", fault " + std::to_string(fault));
    const auto at = Clock::now();
    old.child->signal(fault == 0 ? SIGKILL : fault == 1 ? SIGSTOP : SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return next.readyz() == 200; }, 10000)) << readFile(next.err);
    takeovers.push_back(std::chrono::duration<double>(Clock::now() - at).count());
    target = next.port;
    if (fault == 1) old.child->signal(SIGCONT);
    ASSERT_TRUE(old.child->wait(10000)) << readFile(old.err);
    EXPECT_EQ(old.child->status(), fault == 0   ? 128 + SIGKILL
                                   : fault == 1 ? 3
                                                : 0)
        << readFile(old.err);

    // Every line acknowledged so far is counted by the new active.
    const std::vector<long> acked = feeder.ackedNow();
    const std::map<int, long> shown = next.counts();
    expectHolds(shown, acked, feeder.sentNow());

    old.start(services, uri, feed, quick);
    {
      std::lock_guard<std::mutex> lock(portsMutex);
      ports = {nodes[0]->port, nodes[1]->port};
    }
    ASSERT_TRUE(waitUntil([&] { return old.readyz() == 503; }, 20000)) << readFile(old.err);
    active = 1 - active;
  }
  feeder.end();
  watching = false;
  readiness.join();
  EXPECT_EQ(bothReady.load(), 0);
  EXPECT_GT(feeder.ackedNow().size(), 100u);
  std::sort(takeovers.begin(), takeovers.end());
  if (!takeovers.empty()) {
    std::cout << "takeovers (" << quick[1] << " s lease): p50 " << takeovers[takeovers.size() / 2]
              << " s, max " << takeovers.back() << " s over " << takeovers.size() << "\n";
  }
  for (auto& n : nodes) EXPECT_EQ(n->child->stop(10000), 0) << readFile(n->err);
}

TEST_F(HaFailover, ASecondServerAloneOnTheDatabaseIsRefused) {
  Child first({bin("rtstatd"), "--naming", services.namingUri(), "--store", uri, feed},
              services.dir() + "/first.out", services.dir() + "/first.err");
  ASSERT_FALSE(waitForLine(services.dir() + "/first.out", "ready", 30000).is_null())
      << readFile(services.dir() + "/first.err");
  const int second = rtstat_test::runProgram(
      {bin("rtstatd"), "--naming", services.namingUri(), "--name", "Other", "--store", uri, feed},
      30000, "", services.dir() + "/second.err");
  EXPECT_EQ(second, 2);
  EXPECT_NE(readFile(services.dir() + "/second.err").find("in use by another server"),
            std::string::npos)
      << readFile(services.dir() + "/second.err");
  // Nor can a node join a database held by a server alone.
  const int node = rtstat_test::runProgram(
      {bin("rtstatd"), "--naming", services.namingUri(), "--store", uri, "--ha-node", "n", feed},
      30000, "", services.dir() + "/node.err");
  EXPECT_EQ(node, 2) << readFile(services.dir() + "/node.err");
  EXPECT_EQ(first.stop(10000), 0);
}

}  // namespace
