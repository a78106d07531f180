// The feed of rtstatd's benchmarks: alarm lists over a current table that
// keeps its size, lists of new alarms, of changed ones (confirmed, operated
// again) and of cleared ones taking turns, seeded. Used by the store's
// benchmark and by the HTTP feed's.
#ifndef RTSTAT_BENCH_FEEDLINES_H
#define RTSTAT_BENCH_FEEDLINES_H

#ifdef RTSTAT_BENCH_STORE  // set when rtstatd's parts are linked in
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace rtstat_bench {

class FeedLines {
 public:
  // tableAlarms in the initial table, on nes NEs; storms of records alarm
  // records in lists of batch.
  FeedLines(long tableAlarms, long nes, long records, int batch, uint64_t seed);

  // The "table" line that sets the initial table.
  nlohmann::json initialTable();
  // The lists of one storm, as feed lines of text, one "post" each.
  std::vector<std::string> stormText();
  // The same, checked (rtstat::scenario::parseLine).
  std::vector<nlohmann::json> storm();

 private:
  nlohmann::json raise();

  const long m_tableAlarms;
  const long m_nes;
  const long m_records;
  const int m_batch;
  std::mt19937_64 m_rng;
  long m_nextId = 0;
  long m_turn = 0;
  std::vector<long> m_live;
  std::unordered_map<long, nlohmann::json> m_alarms;
};

}  // namespace rtstat_bench
#endif

#endif
