// The self-audits of the live stack on a private naming and event service:
// on a clean feed rtstatd's audits (periodic and asked over HTTP, with
// their metrics) and a watch's verifies find no drift;
// a watch that loses an event without seeing a gap (its test hook) is
// caught by its verify, resyncs, and is clean again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/RawHttp.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::bin;
using rtstat_live::linesOf;
using rtstat_live::resyncReasons;
using rtstat_live::waitForLine;
using rtstat_live::waitForLines;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

// A table, the start, then a change every second for `seconds` seconds:
// new alarms, confirmations and deletions on a few NEs. With deletedObjects,
// every third second an object is deleted while an alarm of it is current
// (cleared two seconds later, as the others), an alarm is raised below it at
// once, and a whole shelf goes once: the library's rules, no drift.
std::string writeFeed(const std::string& dir, int seconds, bool deletedObjects = false) {
  std::ostringstream f;
  f << "{\"op\":\"table\",\"set\":[";
  for (int i = 1; i <= 40; ++i) {
    f << (i > 1 ? "," : "") << alarm(i, i % 5, ".shelf" + std::to_string(i % 3), 1 + i % 4);
  }
  f << "]}\n{\"op\":\"start\"}\n";
  for (int s = 0; s < seconds; ++s) {
    const long id = 100 + s;
    f << "{\"op\":\"wait\",\"ms\":1000}\n";
    f << "{\"op\":\"post\",\"alarms\":[" << alarm(id, s % 5, ".shelf7.board" + std::to_string(s), 2)
      << "," << alarm(1 + s, (1 + s) % 5, ".shelf" + std::to_string((1 + s) % 3), 1 + (1 + s) % 4,
                      1, 1)
      << "]}\n";
    if (s >= 2) {
      f << "{\"op\":\"post\",\"opcode\":7,\"alarms\":["
        << alarm(id - 2, (s - 2) % 5, ".shelf7.board" + std::to_string(s - 2), 2, 1) << "]}\n";
    }
    if (deletedObjects && s % 3 == 1) {
      const std::string board = ".shelf7.board" + std::to_string(s - 1);
      f << "{\"op\":\"deleteMO\",\"fdn\":\"ne" << (s - 1) % 5 << board << "\"}\n";
      f << "{\"op\":\"post\",\"alarms\":[" << alarm(500 + s, (s - 1) % 5, board + ".port1", 3)
        << "]}\n";
    }
    if (deletedObjects && s == 5) f << "{\"op\":\"deleteMO\",\"fdn\":\"ne2.shelf2\"}\n";
  }
  const std::string path = dir + "/feed.jsonl";
  std::ofstream(path) << f.str();
  return path;
}

class AuditVerifyLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  }
  LiveServices services;
};

// Objects deleted while alarms of them are current are part of a clean feed:
// the audits count those alarms apart (orphans), find no drift, and so never
// repair anything, and the watch's verifies agree with the full query.
TEST_F(AuditVerifyLive, CleanFeedAuditsAndVerifiesWithoutDrift) {
  const std::string dir = services.dir();
  Child server({bin("rtstatd"), "--naming", services.namingUri(), "--audit-every", "2",
                "--audit-repair", "--http", "127.0.0.1:0", writeFeed(dir, 14, true)},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "ready", 20000).is_null())
      << readFile(dir + "/rtstatd.err");
  Child watch({bin("rtstat-watch"), "--naming", services.namingUri(), "--json", "--verify-every",
               "2"},
              dir + "/watch.out", dir + "/watch.err");

  // Verifies are judged seven seconds after their query, while the feed
  // still changes the statistics every second.
  ASSERT_TRUE(waitForLines(dir + "/watch.out", "drift", 3, 40000)) << readFile(dir + "/watch.err");
  ASSERT_TRUE(waitForLines(dir + "/rtstatd.out", "audit", 3, 40000))
      << readFile(dir + "/rtstatd.err");

  // One more on demand, then its figures on /metrics.
  const std::string address = waitForLine(dir + "/rtstatd.out", "ready", 0)["http"];
  const int port = rtstat_test::portOf(address);
  rtstat_test::HttpReply asked = rtstat_test::httpPost(port, "/api/v1/audit", "", "", "", 30000);
  for (int i = 0; i < 50 && asked.status == 409; ++i) {  // a periodic audit was running
    waitForLines(dir + "/rtstatd.out", "audit", 4 + i, 2000);
    asked = rtstat_test::httpPost(port, "/api/v1/audit", "", "", "", 30000);
  }
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(json::parse(asked.body)["drift"], 0) << asked.body;
  const std::string metrics = rtstat_test::httpGet(port, "/metrics").body;
  for (const char* series :
       {"\nrtstat_audit_runs_total ", "\nrtstat_audit_drift_nodes 0\n", "\nrtstat_audit_seconds ",
        "\nrtstat_audit_last_success_timestamp_seconds 1", "\nrtstat_audit_interval_seconds 2\n",
        "\nrtstat_audit_orphans ", "\nrtstat_audit_repairs_total 0\n"}) {
    EXPECT_NE(metrics.find(series), std::string::npos) << series << "\n" << metrics;
  }
  EXPECT_EQ(watch.stop(), 0);
  EXPECT_EQ(server.stop(), 0);

  long orphans = 0;
  for (const json& line : linesOf(dir + "/rtstatd.out", "audit")) {
    EXPECT_EQ(line["drift"], 0) << line;
    EXPECT_GT(line["nodes"].get<long>(), 10) << line;
    orphans = std::max(orphans, line["orphans"].get<long>());
  }
  EXPECT_GT(orphans, 0);
  EXPECT_TRUE(linesOf(dir + "/rtstatd.out", "audit-repair").empty());
  for (const json& line : linesOf(dir + "/watch.out", "drift")) {
    EXPECT_EQ(line, json::parse(R"({"out":"drift","server":"RtStat","nodes":0,"examples":[]})"));
  }
  EXPECT_EQ(resyncReasons(dir + "/watch.out", "RtStat"), std::vector<std::string>{"join"});
  EXPECT_EQ(readFile(dir + "/rtstatd.err").find("audit:"), std::string::npos);
}

TEST_F(AuditVerifyLive, AnEventLostWithoutAGapIsCaughtByTheVerify) {
  const std::string dir = services.dir();
  Child server({bin("rtstatd"), "--naming", services.namingUri(), "--audit-every", "0",
                writeFeed(dir, 8)},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "ready", 20000).is_null())
      << readFile(dir + "/rtstatd.err");
  // The second status event is dropped unapplied (the first is the full
  // refresh of the join).
  Child watch({"env", "RTSTAT_WATCH_DROP_EVENT=2", bin("rtstat-watch"), "--naming",
               services.namingUri(), "--json", "--verify-every", "10"},
              dir + "/watch.out", dir + "/watch.err");

  // The feed's changes end after eight seconds, before the first verify:
  // nothing carries the lost event's nodes again.
  ASSERT_TRUE(waitForLines(dir + "/watch.out", "drift", 2, 60000)) << readFile(dir + "/watch.err");
  EXPECT_EQ(watch.stop(), 0);
  EXPECT_EQ(server.stop(), 0);

  const std::vector<json> drift = linesOf(dir + "/watch.out", "drift");
  EXPECT_GT(drift[0]["nodes"].get<long>(), 0) << drift[0];
  EXPECT_FALSE(drift[0]["examples"].empty());
  EXPECT_EQ(drift[1]["nodes"], 0) << drift[1];
  EXPECT_EQ(resyncReasons(dir + "/watch.out", "RtStat"),
            (std::vector<std::string>{"join", "drift"}));
  EXPECT_NE(readFile(dir + "/watch.err").find("nodes of the view differ from its full query"),
            std::string::npos);
}

}  // namespace
