/*
 * Keeps each NE's cells together with three indexes derived from them: sums by (status, level), NE
 * counts by maximum level, and a set ordered by severity. Every change goes through add() or
 * remove(), and each of them updates the NE map and all three indexes together. That is why
 * applying a list costs in proportion to the NEs it names. A full list clears everything first.
 */
#include "server/AlarmTally.h"

#include <algorithm>

namespace rtstat::server {

namespace {

// Turns "no maximum level" (0) into LONG_MAX so that such NEs sort after every real level. For
// example, levels 2, 0 and 1 get ranks 2, LONG_MAX and 1, which orders them as 1, 2, then the NE
// without a level.
long rankOf(long maxLevel) { return maxLevel > 0 ? maxLevel : LONG_MAX; }

}  // namespace

void AlarmTally::apply(const std::list<quilmfm::NEStatus_t>& statuses, bool full) {
  if (full) clear();
  for (const quilmfm::NEStatus_t& s : statuses) {
    if (s.lNodeType != quilmfm::NE_NODE_TYPE) continue;
    Ne ne;
    for (const quilmfm::AlmStatInfo_t& c : s.lstAlmStat) {
      // Only cells with a positive count are kept. An NE whose cells are all zero is therefore
      // removed below and not added again, and this is how a node whose alarms cleared leaves the
      // tally.
      if (c.lNum > 0) ne.cells.push_back(c);
    }
    // A list names a node once; should it name one twice, the last wins.
    remove(s.strFDN);
    if (!ne.cells.empty()) add(s.strFDN, std::move(ne));
  }
}

void AlarmTally::clear() {
  m_nes.clear();
  m_totals.clear();
  m_byLevel.clear();
  m_order.clear();
}

void AlarmTally::add(const std::string& fdn, Ne ne) {
  ne.maxLevel = neMaxLevel(ne.cells);
  count(ne.cells, 1);
  if (ne.maxLevel > 0) ++m_byLevel[ne.maxLevel];
  // The rank is taken from the stored maxLevel, the same value that remove() later uses to find
  // this entry in m_order.
  m_order.emplace(rankOf(ne.maxLevel), fdn);
  m_nes.emplace(fdn, std::move(ne));
}

void AlarmTally::remove(const std::string& fdn) {
  auto it = m_nes.find(fdn);
  if (it == m_nes.end()) return;
  const Ne& ne = it->second;
  count(ne.cells, -1);
  if (ne.maxLevel > 0) {
    auto level = m_byLevel.find(ne.maxLevel);
    // The find always succeeds here, because add() raised this count for the same maxLevel.
    if (--level->second == 0) m_byLevel.erase(level);
  }
  m_order.erase({rankOf(ne.maxLevel), fdn});
  m_nes.erase(it);
}

void AlarmTally::count(const Cells& cells, int sign) {
  for (const quilmfm::AlmStatInfo_t& c : cells) {
    auto key = std::make_pair(static_cast<int>(c.cStatus), static_cast<int>(c.cLevel));
    int64_t& sum = m_totals[key];
    sum += sign * static_cast<int64_t>(c.lNum);
    // Sums that reach zero are erased, so highestLevel() only looks at cells that are still
    // counted.
    if (sum == 0) m_totals.erase(key);
  }
}

int64_t AlarmTally::total(int status, int level) const {
  auto it = m_totals.find({status, level});
  return it == m_totals.end() ? 0 : it->second;
}

int AlarmTally::highestLevel() const {
  int level = 0;
  for (const auto& t : m_totals) level = std::max(level, t.first.second);
  return level;
}

int64_t AlarmTally::nesAt(long level) const {
  auto it = m_byLevel.find(level);
  return it == m_byLevel.end() ? 0 : it->second;
}

std::vector<AlarmTally::Ranked> AlarmTally::mostSevere(size_t n) const {
  std::vector<Ranked> out;
  for (auto it = m_order.begin(); it != m_order.end() && out.size() < n; ++it) {
    // m_order and m_nes change together, so this find always succeeds. The returned pointers stay
    // valid only until the tally next changes.
    const auto ne = m_nes.find(it->second);
    out.push_back({&ne->first, ne->second.maxLevel, &ne->second.cells});
  }
  return out;
}

}  // namespace rtstat::server
