// The NEs' alarm counts as the publishing cycles report them, and the
// figures the alarm gauges show: the sum of every NE's cells by status and
// level, the NEs by maximum level, and the NEs in order of severity.
//
// A published list holds the statuses of the nodes that changed (a node
// whose counts fell to zero comes without cells), or, for a full refresh,
// of every node that has alarms. Only NE nodes (node type 1) are kept.
// Applying a list costs in proportion to its NEs, never to the network.
//
// An NE's maximum level is the lowest level number that holds an alarm of
// status 1 or 3; an NE whose only alarms have status 2 has none (0 here).
// The most severe NE comes first: by maximum level, those without one last,
// then by FDN. The JSON API orders NEs the same way (neMaxLevel and
// moreSevere below).
//
// Thread safety: none; the owner serialises its use.
#ifndef RTSTAT_SERVER_ALARMTALLY_H
#define RTSTAT_SERVER_ALARMTALLY_H

#include <climits>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/FMRecords.h"
#include "model/NodeTypes.h"

namespace rtstat::server {

// The maximum level of an NE's cells (see above); 0 when it has none.
template <class Cells>
long neMaxLevel(const Cells& cells) {
  long level = 0;
  for (const quilmfm::AlmStatInfo_t& c : cells) {
    if (c.lNum > 0 && (c.cStatus == 1 || c.cStatus == 3) && (level == 0 || c.cLevel < level)) {
      level = c.cLevel;
    }
  }
  return level;
}

// The severity order of NEs: true when (levelA, a) comes before (levelB, b).
inline bool moreSevere(long levelA, const std::string& a, long levelB, const std::string& b) {
  const long rankA = levelA > 0 ? levelA : LONG_MAX;
  const long rankB = levelB > 0 ? levelB : LONG_MAX;
  return rankA != rankB ? rankA < rankB : a < b;
}

class AlarmTally {
 public:
  using Cells = std::vector<quilmfm::AlmStatInfo_t>;

  // Applies the NE statuses of a published list. full: the list holds every
  // node with alarms, so an NE it leaves out has none.
  void apply(const std::list<quilmfm::NEStatus_t>& statuses, bool full);
  // Forgets every NE.
  void clear();

  // The sum over NEs of the cell (status, level).
  int64_t total(int status, int level) const;
  // The highest level of any counted cell (0 when none).
  int highestLevel() const;
  // NEs whose maximum level is level.
  int64_t nesAt(long level) const;
  // NEs counted (with at least one cell).
  size_t nes() const { return m_nes.size(); }

  struct Ranked {
    const std::string* fdn;
    long maxLevel;
    const Cells* cells;
  };
  // The n most severe NEs, most severe first.
  std::vector<Ranked> mostSevere(size_t n) const;

 private:
  struct Ne {
    Cells cells;
    long maxLevel = 0;
  };
  void add(const std::string& fdn, Ne ne);
  void remove(const std::string& fdn);
  void count(const Cells& cells, int sign);

  std::unordered_map<std::string, Ne> m_nes;       // NEs with cells
  std::map<std::pair<int, int>, int64_t> m_totals;  // (status, level) -> sum
  std::map<long, int64_t> m_byLevel;                // max level -> NEs
  std::set<std::pair<long, std::string>> m_order;   // (rank, fdn): the severity order
};

}  // namespace rtstat::server

#endif
