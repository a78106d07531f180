#include "bench/StoreBench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <unordered_map>
#include <vector>

#ifdef RTSTAT_BENCH_STORE
#include <nlohmann/json.hpp>

#include "host/Messages.h"
#include "live/AlarmStore.h"
#include "replay/Replay.h"
#include "replay/Scenario.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/TableStore.h"
#endif

namespace rtstat_bench {

#ifdef RTSTAT_BENCH_STORE
namespace {

using nlohmann::json;

// A feed of alarm lists over a current table that keeps its size: lists of
// new alarms, of changed ones (confirmed, operated again) and of cleared
// ones take turns.
class Feed {
 public:
  Feed(const StoreBenchOptions& o) : m_o(o), m_rng(o.seed) {}

  json initialTable() {
    json set = json::array();
    for (long i = 0; i < m_o.tableAlarms; ++i) set.push_back(raise());
    return json{{"op", "table"}, {"set", set}};
  }

  // The lists of one storm, as checked feed lines.
  std::vector<json> storm() {
    std::vector<json> lines;
    for (long done = 0; done < m_o.records; done += m_o.batch) {
      const long n = std::min<long>(m_o.batch, m_o.records - done);
      json alarms = json::array();
      unsigned opcode = 1;
      const int kind = m_turn++ % 3;
      for (long i = 0; i < n; ++i) {
        if (kind == 0 || m_live.empty()) {
          alarms.push_back(raise());
        } else {
          const size_t at = std::uniform_int_distribution<size_t>(0, m_live.size() - 1)(m_rng);
          json& a = m_alarms[m_live[at]];
          if (kind == 1) {
            a["operateTimes"] = a["operateTimes"].get<long>() + 1;
            a["confirm"] = 1;
            alarms.push_back(a);
          } else {
            opcode = quilmfm::OPCODE_DELETE_A;
            alarms.push_back(a);
            m_alarms.erase(m_live[at]);
            m_live[at] = m_live.back();
            m_live.pop_back();
          }
        }
      }
      json line{{"op", "post"}, {"opcode", opcode}, {"serial", m_turn}, {"alarms", alarms}};
      lines.push_back(replay::parseLine(line.dump()));
    }
    return lines;
  }

 private:
  json raise() {
    const long id = ++m_nextId;
    std::uniform_int_distribution<long> ne(0, m_o.nes - 1), shelf(1, 3), board(1, 12), port(1, 8),
        level(1, 4);
    char name[16];
    std::snprintf(name, sizeof name, "ne%05ld", ne(m_rng));
    std::string fdn = std::string(name) + ".shelf" + std::to_string(shelf(m_rng)) + ".board" +
                      std::to_string(board(m_rng));
    if (m_rng() % 2 == 0) fdn += ".port" + std::to_string(port(m_rng));
    json a{{"listId", id}, {"ne", name}, {"fdn", fdn}, {"level", level(m_rng)}, {"operateTimes", 0}};
    if (m_rng() % 10 == 0) a["link"] = "link" + std::to_string(m_rng() % 100);
    m_alarms[id] = a;
    m_live.push_back(id);
    return a;
  }

  StoreBenchOptions m_o;
  std::mt19937_64 m_rng;
  long m_nextId = 0;
  long m_turn = 0;
  std::vector<long> m_live;
  std::unordered_map<long, json> m_alarms;
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

StoreFigures measureStoreUpdates(const StoreBenchOptions& o) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "rtstat-store-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  StoreFigures f;
  try {
    std::ostream discard(nullptr);
    replay::Options options;
    replay::Replay host(options, discard);
    quilmlive::AlarmStore alarmStore((fs::path(dir) / "alarms.db").string());
    // rtstatd's feed player with the store and without it, on one host:
    // the same store-then-play step as the server's.
    quilmserver::LibraryGate gate;
    quilmserver::RuntimeState state;
    quilmserver::FeedPlayer stored(host, gate, &alarmStore, state);
    quilmserver::FeedPlayer plain(host, gate, nullptr, state);
    Feed feed(o);

    stored.playChecked(replay::parseLine(feed.initialTable().dump()), 1);
    plain.playChecked(replay::parseLine(R"({"op":"start","sendTask":false})"), 2);

    f.plainNs = f.storeNs = 1e300;
    for (int r = 0; r < o.repeat; ++r) {
      for (int side = 0; side < 2; ++side) {
        const bool withStore = (side + r) % 2 == 1;  // alternate which side goes first
        // Reading the feed lines is left out: it costs both sides the same
        // and more than either.
        const std::vector<json> lines = feed.storm();
        const auto start = std::chrono::steady_clock::now();
        quilmserver::FeedPlayer& player = withStore ? stored : plain;
        for (const json& line : lines) player.playChecked(line, 3);
        const double ns = seconds(start) * 1e9 / static_cast<double>(o.records);
        if (!withStore) {  // keep the store equal to the host's table, untimed
          for (const json& line : lines) quilmserver::storeTableChange(alarmStore, line);
        }
        std::fprintf(stderr, "  store bench: %ld records in lists of %d, %s the store: %.0f ns per record\n",
                     o.records, o.batch, withStore ? "with" : "without", ns);
        double& best = withStore ? f.storeNs : f.plainNs;
        best = std::min(best, ns);
      }
    }
    f.ratio = f.storeNs / f.plainNs;
    f.measured = true;
  } catch (...) {
    fs::remove_all(dir);
    throw;
  }
  fs::remove_all(dir);
  return f;
}

#else

StoreFigures measureStoreUpdates(const StoreBenchOptions&) { return {}; }

#endif

std::string storeSummaryField(long tableAlarms, long records, int batch, int repeat) {
  StoreBenchOptions o;
  o.tableAlarms = tableAlarms;
  o.records = records;
  o.batch = batch;
  o.repeat = repeat;
  const StoreFigures f = measureStoreUpdates(o);
  if (!f.measured) return "";
  std::fprintf(stderr, "store: %.0f ns per record with it, %.0f ns without, ratio %.2f\n", f.storeNs,
               f.plainNs, f.ratio);
  char field[64];
  std::snprintf(field, sizeof field, ",\"store_update_ratio\":%.2f", f.ratio);
  return field;
}

}  // namespace rtstat_bench
