// A server killed (kill -9) in the middle of its feed, then started again on
// the same store with a feed of "start" alone: its statistics are exactly
// those of a prefix of the feed (a line's table change is stored whole or
// not at all), a prefix that holds every line the server had answered
// after, and a watch that joins shows the same.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::asView;
using rtstat_live::bin;
using rtstat_live::expectOnceShows;
using rtstat_live::linesOf;
using rtstat_live::waitForLine;
using rtstat_live::waitForLines;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

// The host's alarm table as the feed changes it, in first-stored order.
struct Table {
  struct Alarm {
    int ne;
    std::string tail;
    int level;
    long operateTimes;
    int confirm;
    std::string json(long id) const { return alarm(id, ne, tail, level, operateTimes, confirm); }
  };
  std::vector<long> order;
  std::map<long, Alarm> alarms;

  void put(long id, const Alarm& a) {
    if (alarms.count(id) == 0) order.push_back(id);
    alarms[id] = a;
  }
  void remove(long id) {
    alarms.erase(id);
    order.erase(std::find(order.begin(), order.end(), id));
  }
  std::string setLine() const {
    std::string line = "{\"op\":\"table\",\"set\":[";
    for (size_t i = 0; i < order.size(); ++i) {
      line += (i > 0 ? "," : "") + alarms.at(order[i]).json(order[i]);
    }
    return line + "]}";
  }
};

// The statistics rtstat-replay builds from a table: the view a server
// started on it must show.
json statisticsOf(const Table& table, const std::string& dir) {
  const std::string scenario = dir + "/prefix.jsonl";
  std::ofstream(scenario) << table.setLine() << "\n{\"op\":\"start\",\"sendTask\":false}\n"
                          << "{\"op\":\"getNEStatus\",\"timestamp\":0}\n{\"op\":\"stop\"}\n";
  const int status = rtstat_test::runProgram({bin("rtstat-replay"), scenario}, 30000,
                                             dir + "/prefix.out", dir + "/prefix.err");
  EXPECT_EQ(status, 0) << readFile(dir + "/prefix.err");
  const std::vector<json> lines = linesOf(dir + "/prefix.out", "getNEStatus");
  return lines.empty() ? json() : asView(lines.front()["statuses"]);
}

TEST(ServerCrash, RestartOnTheStoreShowsAPrefixOfTheFeed) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  const std::string dir = services.dir();
  const std::string store = dir + "/alarms.db";

  // tables[k]: the table after the first k posts.
  constexpr int kPosts = 150, kPerPost = 50;
  std::mt19937 rng(17);
  Table table;
  for (long id = 1; id <= 200; ++id) {
    table.put(id, {static_cast<int>(id % 20), ".shelf" + std::to_string(id % 3), 1 + static_cast<int>(id % 4), 0, 0});
  }
  std::vector<Table> tables{table};
  std::ostringstream feed;
  feed << table.setLine() << "\n{\"op\":\"start\"}\n";
  long nextId = 1000;
  for (int p = 0; p < kPosts; ++p) {
    std::vector<std::string> alarms;
    int opcode = 1;
    for (int i = 0; i < kPerPost; ++i) {
      const int kind = p % 3;
      if (kind == 0 || table.order.size() < 2 * kPerPost) {  // raise
        const long id = nextId++;
        Table::Alarm a{static_cast<int>(rng() % 30), ".shelf" + std::to_string(rng() % 4) + ".board" +
                                                         std::to_string(rng() % 8),
                       1 + static_cast<int>(rng() % 4), 0, 0};
        table.put(id, a);
        alarms.push_back(a.json(id));
      } else {
        // Confirm or clear alarms of the table, each at most once a list.
        const long id = table.order[(static_cast<size_t>(i) * 7 + p) % table.order.size()];
        Table::Alarm a = table.alarms.at(id);
        if (kind == 1 && a.confirm == 1) continue;
        a.operateTimes += 1;
        if (kind == 1) {
          a.confirm = 1;
          table.put(id, a);
        } else {
          opcode = 7;
          table.remove(id);
        }
        alarms.push_back(a.json(id));
      }
    }
    feed << "{\"op\":\"wait\",\"ms\":20}\n{\"op\":\"post\",\"opcode\":" << opcode << ",\"alarms\":[";
    for (size_t i = 0; i < alarms.size(); ++i) feed << (i > 0 ? "," : "") << alarms[i];
    // The answer to this query tells that the post before it was played.
    feed << "]}\n{\"op\":\"getNEAlarmInfo\",\"fdn\":\"ne1\"}\n";
    tables.push_back(table);
  }
  std::ofstream(dir + "/feed.jsonl") << feed.str();
  std::ofstream(dir + "/restart.jsonl") << "{\"op\":\"start\"}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";

  size_t answered = 0;
  {
    Child server({bin("rtstatd"), "--naming", services.namingUri(), "--store", store,
                  dir + "/feed.jsonl"},
                 dir + "/first.out", dir + "/first.err");
    ASSERT_TRUE(waitForLines(dir + "/first.out", "getNEAlarmInfo", 30, 60000))
        << readFile(dir + "/first.err");
    server.signal(SIGKILL);
    ASSERT_TRUE(server.wait(10000));
    answered = linesOf(dir + "/first.out", "getNEAlarmInfo").size();
    ASSERT_TRUE(linesOf(dir + "/first.out", "fed").empty()) << "the feed ended before the kill";
  }

  Child server({bin("rtstatd"), "--naming", services.namingUri(), "--store", store,
                dir + "/restart.jsonl"},
               dir + "/second.out", dir + "/second.err");
  ASSERT_FALSE(waitForLine(dir + "/second.out", "fed", 30000).is_null())
      << readFile(dir + "/second.err");
  const json shown = asView(waitForLine(dir + "/second.out", "getNEStatus", 0)["statuses"]);
  ASSERT_FALSE(shown.empty());

  // The prefix: every answered post and maybe a few more, never part of one.
  int prefix = -1;
  for (size_t k = answered; k <= static_cast<size_t>(kPosts) && prefix < 0; ++k) {
    if (statisticsOf(tables[k], dir) == shown) prefix = static_cast<int>(k);
  }
  EXPECT_GE(prefix, 0) << "the statistics after the restart are those of no prefix of the feed "
                          "from the "
                       << answered << " answered posts on";
  EXPECT_LT(prefix, kPosts);
  RecordProperty("answered", static_cast<int>(answered));
  RecordProperty("prefix", prefix);

  expectOnceShows({"--naming", services.namingUri()}, dir, shown);
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/second.err");
}

}  // namespace
