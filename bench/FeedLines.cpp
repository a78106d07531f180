/*
 * Generates seeded alarm feed lines as JSON: an initial table of raised alarms, then storms whose
 * lists rotate between new, changed and cleared alarms. It tracks which alarms are live, so
 * changes and clears always hit existing ones.
 */
#include "bench/FeedLines.h"

#ifdef RTSTAT_BENCH_STORE
#include <algorithm>
#include <cstdio>

#include "host/Messages.h"
#include "scenario/Scenario.h"

namespace rtstat_bench {

using nlohmann::json;

FeedLines::FeedLines(long tableAlarms, long nes, long records, int batch, uint64_t seed)
    : m_tableAlarms(tableAlarms), m_nes(nes), m_records(records), m_batch(batch), m_rng(seed) {}

json FeedLines::initialTable() {
  json set = json::array();
  for (long i = 0; i < m_tableAlarms; ++i) set.push_back(raise());
  return json{{"op", "table"}, {"set", set}};
}

std::vector<std::string> FeedLines::stormText() {
  std::vector<std::string> lines;
  for (long done = 0; done < m_records; done += m_batch) {
    // The last list may be short: 120 records in lists of 50 give lists of 50, 50 and 20.
    const long n = std::min<long>(m_batch, m_records - done);
    json alarms = json::array();
    unsigned opcode = 1;
    // m_turn carries across storms, so the rotation continues from one storm to the next; the
    // post's serial is its value after the increment.
    const int kind = m_turn++ % 3;
    for (long i = 0; i < n; ++i) {
      // With no live alarm left, a change or clear list raises new alarms instead.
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
          // Swap with the last id and pop, so removal from m_live takes constant time.
          m_live[at] = m_live.back();
          m_live.pop_back();
        }
      }
    }
    lines.push_back(
        json{{"op", "post"}, {"opcode", opcode}, {"serial", m_turn}, {"alarms", alarms}}.dump());
  }
  return lines;
}

std::vector<json> FeedLines::storm() {
  std::vector<json> lines;
  for (const std::string& text : stormText()) lines.push_back(rtstat::scenario::parseLine(text));
  return lines;
}

json FeedLines::raise() {
  // Ids start at 1 and are never reused.
  const long id = ++m_nextId;
  std::uniform_int_distribution<long> ne(0, m_nes - 1), shelf(1, 3), board(1, 12), port(1, 8),
      level(1, 4);
  char name[16];
  std::snprintf(name, sizeof name, "ne%05ld", ne(m_rng));
  std::string fdn = std::string(name) + ".shelf" + std::to_string(shelf(m_rng)) + ".board" +
                    std::to_string(board(m_rng));
  // About half the alarms sit on a port, and about one in ten carries a link.
  if (m_rng() % 2 == 0) fdn += ".port" + std::to_string(port(m_rng));
  json a{{"listId", id}, {"ne", name}, {"fdn", fdn}, {"level", level(m_rng)}, {"operateTimes", 0}};
  if (m_rng() % 10 == 0) a["link"] = "link" + std::to_string(m_rng() % 100);
  m_alarms[id] = a;
  m_live.push_back(id);
  return a;
}

}  // namespace rtstat_bench
#endif
