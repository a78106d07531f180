// The alarm gauges against the library's own full query, cycle after cycle
// of a seeded run on the reference host with the publishing thread on the
// virtual clock: alarms raised, changed and cleared, full refreshes, cycles
// whose event the channel refuses before its back end sees it, and the
// library stopped and started again with alarms in its table.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/EventBase.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "query/RealTimeStatisticTask.h"
#include "scenario/Replay.h"
#include "scenario/Scenario.h"
#include "server/AlarmGauges.h"
#include "server/LibraryGate.h"
#include "server/ServerMetrics.h"

namespace {

using nlohmann::json;
using rtstat::server::AlarmTally;

// The number of most severe NEs the gauges rank and publish per NE; the expected list is cut to
// the same length.
constexpr size_t kPerNe = 3;

// What the gauges must show, from a full query.
struct Expected {
  // Alarm counts summed by (status, level) over every NE of node type 1.
  std::map<std::pair<int, int>, int64_t> totals;
  // NE counts by their highest level; NEs whose level is 0 are not counted.
  std::map<long, int64_t> byLevel;
  std::vector<std::string> mostSevere;  // the first kPerNe NEs
};

// If getNEStatus fails, the empty Expected makes every wanted value 0.
Expected fromFullQuery() {
  Expected e;
  std::list<quilmfm::NEStatus_t> all;
  long stamp = 0;
  if (quilmfm::RealTimeStatisticTask::instance()->getNEStatus(all, stamp) != quilmfm::FM_OK) return e;
  std::vector<std::pair<long, std::string>> nes;
  for (const quilmfm::NEStatus_t& s : all) {
    if (s.lNodeType != 1) continue;
    for (const quilmfm::AlmStatInfo_t& c : s.lstAlmStat) e.totals[{c.cStatus, c.cLevel}] += c.lNum;
    const long level = rtstat::server::neMaxLevel(s.lstAlmStat);
    if (level > 0) ++e.byLevel[level];
    nes.emplace_back(level, s.strFDN);
  }
  // The sort uses moreSevere, the same ordering the server module exposes, so ties break as they
  // do there.
  std::sort(nes.begin(), nes.end(), [](const auto& a, const auto& b) {
    return rtstat::server::moreSevere(a.first, a.second, b.first, b.second);
  });
  for (size_t i = 0; i < nes.size() && i < kPerNe; ++i) e.mostSevere.push_back(nes[i].second);
  return e;
}

// The rendered samples of one metric: labels text -> value.
std::map<std::string, double> samples(const std::string& text, const std::string& name) {
  std::map<std::string, double> out;
  // A line matches only when the name is followed directly by '{', so other metrics that start
  // with the same name are not picked up.
  const std::regex line("^" + name + "\\{([^}]*)\\} (\\S+)$");
  std::istringstream in(text);
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    // Labels are keyed by their rendered text, so lookups must spell them in the rendered order,
    // for example level before status.
    if (std::regex_match(l, m, line)) out[m[1]] = std::stod(m[2]);
  }
  return out;
}

class AlarmGaugesTest : public ::testing::Test {
 protected:
  // Three feeds go into the gauges: the library stopping, each event that reaches the channel back
  // end, and each list the plug-in manager publishes. The destructor clears the last two because
  // their lambdas capture this.
  AlarmGaugesTest() {
    gate.onStopped([this] { gauges.libraryStopped(); });
    quilmem::EventChannel::instance()->setBackEnd(
        [this](const quilmem::EventBase& e) { gauges.eventSending(e); });
    quilmfm::PluginManager::Instance()->setSubscriber(
        [this](const std::list<quilmfm::NEStatus_t>& s) { gauges.published(s); });
  }
  ~AlarmGaugesTest() override {
    quilmem::EventChannel::instance()->setBackEnd(nullptr);
    quilmfm::PluginManager::Instance()->setSubscriber(nullptr);
  }

  void play(const std::string& line) {
    const json op = rtstat::scenario::parseLine(line);
    // lines numbers each played line, counting up from 1.
    gate.run(rtstat::scenario::effectsOf(op), [&] { host.run(op, ++lines); });
  }

  // After a cycle the gauges show the full query.
  void expectGaugesShowTheFullQuery(const std::string& when) {
    SCOPED_TRACE(when);
    const Expected e = fromFullQuery();
    const AlarmTally t = gauges.tally();
    const std::string text = metrics.render();
    const std::map<std::string, double> alarms = samples(text, "rtstat_alarms");
    for (int status = 1; status <= 3; ++status) {
      for (int level = 1; level <= 4; ++level) {
        const auto it = e.totals.find({status, level});
        const int64_t want = it == e.totals.end() ? 0 : it->second;
        EXPECT_EQ(t.total(status, level), want) << status << "/" << level;
        const std::string labels =
            "level=\"" + std::to_string(level) + "\",status=\"" + std::to_string(status) + "\"";
        // alarms.at throws if a sample is missing, so all twelve status and level pairs must be
        // rendered, even at zero.
        EXPECT_EQ(alarms.at(labels), static_cast<double>(want)) << labels;
      }
    }
    const std::map<std::string, double> nes = samples(text, "rtstat_nes");
    for (long level = 1; level <= 4; ++level) {
      const auto it = e.byLevel.find(level);
      const int64_t want = it == e.byLevel.end() ? 0 : it->second;
      EXPECT_EQ(t.nesAt(level), want);
      EXPECT_EQ(nes.at("max_level=\"" + std::to_string(level) + "\""), static_cast<double>(want));
    }
    std::vector<std::string> ranked;
    // The ranked FDNs are compared in order, while the per-NE series below are compared as a set.
    for (const AlarmTally::Ranked& r : t.mostSevere(kPerNe)) ranked.push_back(*r.fdn);
    EXPECT_EQ(ranked, e.mostSevere);
    std::set<std::string> perNe;
    const std::regex ne("ne=\"([^\"]*)\"");
    for (const auto& s : samples(text, "rtstat_ne_alarms")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(s.first, m, ne));
      perNe.insert(m[1]);
    }
    EXPECT_EQ(perNe, std::set<std::string>(e.mostSevere.begin(), e.mostSevere.end()));
  }

  std::ostringstream out;
  rtstat::scenario::Replay host{[] {
                        rtstat::scenario::Options o;
                        o.printPublished = false;
                        return o;
                      }(),
                      out};
  rtstat::server::LibraryGate gate;
  rtstat::server::ServerMetrics metrics;
  rtstat::server::AlarmGauges gauges{metrics, kPerNe};
  long lines = 0;
};

TEST_F(AlarmGaugesTest, AfterEveryCycleTheGaugesShowTheFullQuery) {
  std::mt19937 rng(20261224);
  struct Alarm {
    int ne;
    std::string tail;
    int level;
    int confirm;
    int restore;
    long operateTimes;
  };
  // The test's own model of the live alarms, keyed by listId and kept in step with every post.
  std::map<long, Alarm> live;
  long nextId = 0;
  auto text = [](long id, const Alarm& a) {
    return "{\"listId\":" + std::to_string(id) + ",\"ne\":\"ne" + std::to_string(a.ne) +
           "\",\"fdn\":\"ne" + std::to_string(a.ne) + a.tail + "\",\"level\":" +
           std::to_string(a.level) + ",\"confirm\":" + std::to_string(a.confirm) +
           ",\"restore\":" + std::to_string(a.restore) + ",\"operateTimes\":" +
           std::to_string(a.operateTimes) + "}";
  };
  auto raise = [&] {
    // Each new alarm gets one of 12 NEs, one of 3 shelves (or no tail, one time in three), a level
    // from 1 to 4, confirm with chance 1/4 and restore with chance 1/5.
    Alarm a{static_cast<int>(rng() % 12), ".shelf" + std::to_string(rng() % 3), 1 + static_cast<int>(rng() % 4),
            static_cast<int>(rng() % 4 == 0), static_cast<int>(rng() % 5 == 0), 0};
    if (rng() % 3 == 0) a.tail.clear();
    live[++nextId] = a;
    return text(nextId, a);
  };

  std::string table;
  // Forty alarms fill the host's table before the library starts.
  for (int i = 0; i < 40; ++i) table += (i > 0 ? "," : "") + raise();
  play("{\"op\":\"table\",\"set\":[" + table + "]}");
  play("{\"op\":\"start\"}");
  play("{\"op\":\"cycle\"}");
  expectGaugesShowTheFullQuery("the first cycle after the start");
  // More than five NEs with alarms make the ranking and the per-NE series meaningful.
  ASSERT_GT(gauges.tally().nes(), 5u);

  for (int step = 0; step < 80; ++step) {
    // Kinds 0–2 raise three alarms, and so does any step with no live alarm, since the other
    // branches need one; 3–5 toggle confirm or restore; 6–7 clear one with opcode 7; 8 requests a
    // full refresh; 9 restarts the library or runs a refused cycle.
    const unsigned kind = rng() % 10;
    std::string list;
    if (kind < 3 || live.empty()) {
      for (int i = 0; i < 3; ++i) list += (i > 0 ? "," : "") + raise();
      play("{\"op\":\"post\",\"alarms\":[" + list + "]}");
    } else if (kind < 6) {
      // std::next walks the map to a random index, so every live alarm can be picked.
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      Alarm& a = it->second;
      ++a.operateTimes;
      if (rng() % 2 == 0) {
        a.confirm = !a.confirm;
      } else {
        a.restore = !a.restore;
      }
      play("{\"op\":\"post\",\"alarms\":[" + text(it->first, a) + "]}");
    } else if (kind < 8) {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      ++it->second.operateTimes;
      play("{\"op\":\"post\",\"opcode\":7,\"alarms\":[" + text(it->first, it->second) + "]}");
      live.erase(it);
    } else if (kind == 8) {
      play("{\"op\":\"setStatAllNE\"}");
    } else if (step % 4 == 1) {
      // The library stops and starts again from the host's table.
      play("{\"op\":\"stop\"}");
      // Right after a stop the tally holds no NEs.
      EXPECT_EQ(gauges.tally().nes(), 0u);
      play("{\"op\":\"start\"}");
    } else {
      // The channel refuses this cycle's event before the back end sees it:
      // the plug-in manager's list alone must do.
      play("{\"op\":\"post\",\"opcode\":7,\"alarms\":[" + text(live.begin()->first, [&] {
             Alarm& a = live.begin()->second;
             ++a.operateTimes;
             return a;
           }()) + "]}");
      live.erase(live.begin());
      // While the channel fails, the cycle's event never reaches the back end, so the gauges must
      // follow the published list alone.
      play("{\"op\":\"host\",\"channelFails\":true}");
      play("{\"op\":\"cycle\"}");
      play("{\"op\":\"host\",\"channelFails\":false}");
    }
    play("{\"op\":\"cycle\"}");
    expectGaugesShowTheFullQuery("step " + std::to_string(step));
    // Stopping at the first failing step keeps the expectations of later steps from piling up.
    if (HasFailure()) break;
  }
  play("{\"op\":\"stop\"}");
  EXPECT_EQ(gauges.tally().nes(), 0u);
  // After the final stop, no per-NE series is rendered.
  EXPECT_EQ(samples(metrics.render(), "rtstat_ne_alarms").size(), 0u);
}

}  // namespace
