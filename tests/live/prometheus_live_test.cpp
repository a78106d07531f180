// rtstatd scraped by a real Prometheus (Debian's): the test starts both on
// free loopback ports (Prometheus with a scrape interval of 1 s, its data in
// the test's temporary directory, the repository's alerting rules loaded),
// plays a feed, and asks Prometheus's own HTTP API for the alarm totals:
// sum(rtstat_alarms) and rtstat_alarms by status and level equal the
// server's full query. Prometheus is given nothing that reaches beyond
// loopback: no remote write, no alert manager, no external URL.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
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
using rtstat_test::LiveServices;
using rtstat_test::readFile;

// The value of a Prometheus instant query by label set ("" for no labels);
// empty when the query failed.
std::map<std::string, double> query(int port, const std::string& promql) {
  std::map<std::string, double> out;
  const rtstat_test::HttpReply reply =
      rtstat_test::httpGet(port, "/api/v1/query?query=" + rtstat_test::urlEncoded(promql));
  const json answer = json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !answer.is_object() || answer.value("status", "") != "success") {
    return out;
  }
  for (const json& r : answer["data"]["result"]) {
    std::string labels;
    for (auto it = r["metric"].begin(); it != r["metric"].end(); ++it) {
      labels += (labels.empty() ? "" : ",") + it.key() + "=" + it.value().get<std::string>();
    }
    out[labels] = std::stod(r["value"][1].get<std::string>());
  }
  return out;
}

TEST(PrometheusLive, ScrapedTotalsEqualTheServersFullQuery) {
  LiveServices services;
  ASSERT_TRUE(services.ok()) << services.error();
  const std::string dir = services.dir();

  // A table, the start, then changes over a few publishing cycles, and the
  // full query at the end.
  std::ostringstream feed;
  feed << "{\"op\":\"table\",\"set\":[";
  for (int i = 1; i <= 60; ++i) {
    feed << (i > 1 ? "," : "") << alarm(i, i % 9, ".shelf" + std::to_string(i % 4), 1 + i % 4, 0, i % 5 == 0);
  }
  feed << "]}\n{\"op\":\"start\"}\n";
  for (int round = 0; round < 3; ++round) {
    feed << "{\"op\":\"wait\",\"ms\":1000}\n{\"op\":\"post\",\"alarms\":["
         << alarm(100 + round, 20 + round, ".board1", 1 + round) << "]}\n"
         << "{\"op\":\"post\",\"opcode\":7,\"alarms\":[" << alarm(1 + round, (1 + round) % 9,
                                                                 ".shelf" + std::to_string((1 + round) % 4),
                                                                 1 + (1 + round) % 4, 1, (1 + round) % 5 == 0)
         << "]}\n";
  }
  feed << "{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  std::ofstream(dir + "/feed.jsonl") << feed.str();

  Child server({bin("rtstatd"), "--naming", services.namingUri(), "--http", "127.0.0.1:0",
                "--metrics-per-ne", "4", dir + "/feed.jsonl"},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/rtstatd.err");
  const std::string target = ready["http"].get<std::string>();
  ASSERT_EQ(target.rfind("127.0.0.1:", 0), 0u) << target;

  // Prometheus, on a free port, scraping rtstatd every second.
  const int promPort = rtstat_test::freeLoopbackPort();
  std::ofstream(dir + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      << "rule_files:\n  - " << std::getenv("RTSTAT_SOURCE_DIR") << "/docs/prometheus/rtstat-rules.yml\n"
      << "scrape_configs:\n  - job_name: rtstatd\n    static_configs:\n      - targets: ['" << target
      << "']\n";
  Child prometheus({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                    "--storage.tsdb.path=" + dir + "/prometheus-data",
                    "--web.listen-address=127.0.0.1:" + std::to_string(promPort),
                    "--web.external-url=http://127.0.0.1:" + std::to_string(promPort) + "/",
                    "--web.console.templates=" + dir, "--web.console.libraries=" + dir,
                    "--log.level=warn"},
                   dir + "/prometheus.out", dir + "/prometheus.err");
  ASSERT_TRUE(prometheus.started()) << "prometheus is not installed: run scripts/setup.sh";

  const json fed = waitForLine(dir + "/rtstatd.out", "fed", 60000);
  ASSERT_FALSE(fed.is_null()) << readFile(dir + "/rtstatd.err");
  const json full = waitForLine(dir + "/rtstatd.out", "getNEStatus", 1000);
  ASSERT_EQ(full.value("result", 0), 33000);
  // The server's counts on NEs: every cell of every node of type 1.
  std::map<std::string, double> byCell;
  double total = 0;
  for (const json& s : full["statuses"]) {
    if (s["type"] != 1) continue;
    for (const json& c : s["cells"]) {
      byCell["level=" + std::to_string(c[2].get<int>()) + ",status=" + std::to_string(c[1].get<int>())] +=
          c[0].get<double>();
      total += c[0].get<double>();
    }
  }
  ASSERT_GT(total, 40);
  for (int status = 1; status <= 3; ++status) {
    for (int level = 1; level <= 4; ++level) {
      byCell.emplace("level=" + std::to_string(level) + ",status=" + std::to_string(status), 0);
    }
  }

  // Within a publishing cycle and a scrape, Prometheus holds the same.
  std::map<std::string, double> sum;
  std::map<std::string, double> cells;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    sum = query(promPort, "sum(rtstat_alarms)");
    cells = query(promPort, "sum by (status, level) (rtstat_alarms)");
    if (sum[""] == total && cells == byCell) break;
    rtstat_live::sleepMs(500);
  }
  EXPECT_EQ(sum[""], total) << readFile(dir + "/prometheus.err");
  EXPECT_EQ(cells, byCell);
  EXPECT_EQ(query(promPort, "sum(up{job=\"rtstatd\"})")[""], 1);
  // The four most severe NEs have series of their own; the rules loaded.
  EXPECT_EQ(query(promPort, "count(count by (ne) (rtstat_ne_alarms))")[""], 4);
  const rtstat_test::HttpReply rules = rtstat_test::httpGet(promPort, "/api/v1/rules");
  EXPECT_NE(rules.body.find("RtstatNoPublishingCycle"), std::string::npos) << rules.body;
  EXPECT_EQ(rules.body.find("\"health\":\"err"), std::string::npos) << rules.body;

  EXPECT_EQ(prometheus.stop(20000), 0) << readFile(dir + "/prometheus.err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
