/*
 * Checks that NERealStatistic's max-level report and its reset of change flags keep out of each
 * other's way when run from several threads on the singleton. Two reporter threads and one
 * resetter each loop 2000 times over a tree that init loads from two alarms. Every report may name
 * only known keys, each at most once. After joining, resetting every flag and reporting once must
 * give each node's final maximum level.
 */
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "ne/NERealStatistic.h"
#include "support/HostFixture.h"

using quilmfm::MOMaxLevel_t;
using quilmfm::NERealStatistic;
using quilmfm::StatusAlm_t;
using rtstat_test::makeAlm;

namespace {

using NEConcurrencyTest = rtstat_test::SingletonTest<NERealStatistic>;

TEST_F(NEConcurrencyTest, MaxLevelReportAndResetDoNotInterleave) {
  NERealStatistic* stat = NERealStatistic::instance();
  const std::map<long, StatusAlm_t> alarms = {
      {1, makeAlm(1, 1, 2, "1.2", "1.2.3.4")},
      {2, makeAlm(2, 3, 1, "1.2", "1.2.5")},
  };
  ASSERT_EQ(stat->init(alarms), quilmfm::FM_OK);
  const std::set<std::string> keys = {"1.2", "1.2.3", "1.2.3.4", "1.2.5"};
  constexpr int kRounds = 2000;

  // Two reporters: each clears flags, so a report taken under a shared lock
  // would race with the other as much as with the resetter.
  const auto report = [&] {
    std::list<MOMaxLevel_t> out;
    for (int i = 0; i < kRounds; ++i) {
      stat->getMOMaxLevel(out);
      std::set<std::string> seen;
      for (const MOMaxLevel_t& e : out) {
        EXPECT_EQ(keys.count(e.strOid), 1u) << e.strOid;
        EXPECT_TRUE(seen.insert(e.strOid).second) << "reported twice: " << e.strOid;
      }
    }
  };
  std::thread reporter1(report);
  std::thread reporter2(report);
  std::thread resetter([&] {
    for (int i = 0; i < kRounds; ++i) {
      stat->resetMOMaxLevelChange(i % 2 == 0 ? "" : "1.2.3");
    }
  });
  reporter1.join();
  reporter2.join();
  resetter.join();

  // An empty oid flags every node, so the last report lists all four.
  stat->resetMOMaxLevelChange("");
  std::list<MOMaxLevel_t> out;
  stat->getMOMaxLevel(out);
  std::map<std::string, long> levels;
  // The NE under both alarms reports 1, while the nodes under alarm 1 alone report 2.
  for (const MOMaxLevel_t& e : out) levels[e.strOid] = e.lMaxLevel;
  EXPECT_EQ(levels,
            (std::map<std::string, long>{{"1.2", 1}, {"1.2.3", 2}, {"1.2.3.4", 2}, {"1.2.5", 1}}));
}

}  // namespace
