/*
 * Builds a seeded network and start-up alarm table when constructed, then hands out batches of
 * alarm records that change that table. The constructor runs buildNetwork, which fills the node
 * FDNs, each node's NE, the leaves, the non-NE objects and the links, and then buildTable, which
 * places the start-up alarms on those nodes. Each alarm sits in m_alarms at index list id - 1 and,
 * while live, in m_live at its livePos; addAlarm and storm's deletes keep the two in step. storm
 * and touchAll change this state and wrap each batch into a StormList through makeList, which
 * numbers the messages from m_serial. boardNe draws from its own generator and leaves the workload
 * unchanged.
 */
#include "bench/Workload.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace rtstat_bench {

using quilmfm::AlmRecord_t;
using quilmfm::AlmRecordList;

namespace {

// The livePos of a deleted alarm, which no longer has a place in m_live.
constexpr size_t GONE = std::numeric_limits<size_t>::max();
// Object kinds by level below the NE (level 1 is a rack).
const char* const KIND[] = {"NE", "Rack", "Shelf", "Slot", "Port", "Channel", "Path", "Ts"};
// storm gives delete lists the delete opcode and every other list the update opcode; touchAll uses
// only the update opcode.
constexpr unsigned int OPCODE_UPDATE = 3;
constexpr unsigned int OPCODE_DELETE = 7;
constexpr long BOARD_LIST_ID_BASE = 1000000000L;

}  // namespace

// Rejects fewer than one node or a negative alarm count before anything is drawn from m_rng.
Workload::Workload(const WorkloadParams& params) : m_params(params), m_rng(params.seed) {
  if (params.nodes < 1 || params.alarms < 0) {
    throw std::invalid_argument("workload needs at least one node");
  }
  // The network must come first: buildTable places alarms on its leaves and objects.
  buildNetwork();
  buildTable();
}

void Workload::buildNetwork() {
  const size_t total = static_cast<size_t>(m_params.nodes);
  m_fdns.reserve(total);
  std::vector<uint8_t> level;
  std::vector<uint16_t> children;
  level.reserve(total);
  children.reserve(total);
  while (m_fdns.size() < total) {
    const uint32_t ne = static_cast<uint32_t>(m_fdns.size());
    // An NE gets 20 plus below(161) nodes, including the NE node itself, capped by the nodes still
    // missing: with 100 nodes left and a draw of 150, the NE gets 100.
    const size_t size = std::min<size_t>(20 + m_rng.below(161), total - ne);
    // Objects are created only below open nodes, and a node is open only while its level is under
    // depth, so no object goes deeper than depth. Depth is 4 to 7, so KIND's eight entries cover
    // every level.
    const uint8_t depth = static_cast<uint8_t>(4 + m_rng.below(4));
    m_neFirst.push_back(ne);
    // NE FDNs are numbered from 1 in the order the NEs are created.
    m_fdns.push_back("NE=" + std::to_string(m_neFirst.size()));
    m_neOf.push_back(ne);
    level.push_back(0);
    children.push_back(0);
    // Each new object hangs below a random node of the NE that is not yet at
    // the NE's depth.
    std::vector<uint32_t> open{ne};
    for (size_t i = 1; i < size; ++i) {
      const size_t pick = m_rng.below(open.size());
      const uint32_t parent = open[pick];
      const uint32_t node = static_cast<uint32_t>(m_fdns.size());
      const uint8_t lv = static_cast<uint8_t>(level[parent] + 1);
      ++children[parent];
      // children[parent] has just been counted up, so siblings are numbered from 1: the third
      // child of a shelf ends in "Slot=3".
      m_fdns.push_back(m_fdns[parent] + "." + KIND[lv] + "=" + std::to_string(children[parent]));
      m_neOf.push_back(ne);
      level.push_back(lv);
      children.push_back(0);
      m_objects.push_back(node);
      if (lv < depth) {
        open.push_back(node);
      }
    }
  }
  // Leaves are only known once every NE is built; an NE that got no objects counts as a leaf as
  // well.
  for (uint32_t n = 0; n < m_fdns.size(); ++n) {
    if (children[n] == 0) {
      m_leaves.push_back(n);
    }
  }
  // One link per 50 nodes, but at least one, so that addAlarm can always pick a link: 100000 nodes
  // give 2000 links.
  const size_t links = std::max<size_t>(1, total / 50);
  for (size_t i = 1; i <= links; ++i) {
    m_links.push_back("Link=" + std::to_string(i));
  }
}

long Workload::addAlarm(uint32_t node) {
  Alarm a;
  a.node = node;
  // About one alarm in ten names a link.
  a.link = m_rng.below(10) == 0 ? static_cast<int32_t>(m_rng.below(m_links.size())) : -1;
  // A single draw s from 0 to 99 sets both flags: 0 to 59 neither, 60 to 74 restore only, 75 to 94
  // confirm only, and 95 to 99 both.
  const uint64_t s = m_rng.below(100);
  a.confirm = s >= 75 && s < 100 ? 1 : 0;
  a.restore = (s >= 60 && s < 75) || s >= 95 ? 1 : 0;
  a.level = static_cast<char>(1 + m_rng.below(4));
  a.operateTimes = 1;
  // The alarm's slot is the end of m_live, which it fills two lines on.
  a.livePos = m_live.size();
  m_alarms.push_back(a);
  // List ids equal the alarm's position in m_alarms plus one, so they start at 1 and are never
  // reused, not even after a delete.
  const long listId = static_cast<long>(m_alarms.size());
  m_live.push_back(listId);
  return listId;
}

void Workload::buildTable() {
  // Every leaf first, in a random order, so that every node exists; then
  // random objects.
  std::vector<uint32_t> first = m_leaves;
  // Shuffles the leaves so that leaf alarms do not follow network order. When there are fewer
  // alarms than leaves, only the first alarms of the shuffled leaves get one.
  for (size_t i = first.size(); i > 1; --i) {
    std::swap(first[i - 1], first[m_rng.below(i)]);
  }
  const size_t total = static_cast<size_t>(m_params.alarms);
  m_alarms.reserve(total);
  m_live.reserve(total);
  m_table.reserve(total);
  for (size_t i = 0; i < total; ++i) {
    // The remaining alarms go only to objects, never to NE nodes.
    const uint32_t node =
        i < first.size() ? first[i] : m_objects[m_rng.below(m_objects.size())];
    m_table.push_back(record(addAlarm(node)));
  }
}

// Builds the record from the alarm's current state, so a changed or deleted alarm yields its
// latest level, flags and operate-times count.
AlmRecord_t Workload::record(long listId) const {
  const Alarm& a = m_alarms[static_cast<size_t>(listId - 1)];
  AlmRecord_t r;
  r.cCategory = 1;
  r.cLevel = a.level;
  r.cConfirm = a.confirm;
  r.cRestore = a.restore;
  // The CSN, device CSN and list id all take the list id.
  r.lCsn = listId;
  r.lDevCsn = listId;
  r.strNEFDN = m_fdns[m_neOf[a.node]];
  r.strFDN = m_fdns[a.node];
  if (a.link >= 0) {
    r.strLinkFDN = m_links[static_cast<size_t>(a.link)];
  }
  r.lListId = listId;
  r.lOperateTimes = a.operateTimes;
  return r;
}

StormList Workload::makeList(unsigned int opCode, AlmRecordList records) {
  // The message is built from records before they are moved into the list on the next line;
  // m_serial is pre-incremented, so the first list is number 1.
  auto message = std::make_shared<quilmfm::FaultPostProcessMessage>(opCode, ++m_serial, records);
  StormList list{opCode, CountedRef<quilmFWMsg::Message>(message), {}};
  list.records = std::move(records);
  return list;
}

// The caller must make sure m_live is not empty; storm checks this first.
long Workload::pickLive() { return m_live[m_rng.below(m_live.size())]; }

// Every list has a single kind. made counts across lists, so the last list may be short: 120
// records in batches of 50 give lists of 50, 50 and 20.
std::vector<StormList> Workload::storm(StormKind kind, long records, int batch,
                                       std::vector<AlmRecord_t>& newAlarms) {
  std::vector<StormList> lists;
  long made = 0;
  int turn = 0;
  while (made < records) {
    // Mixed relies on New, Change and Delete being the enum's first three values, and cycles
    // through them list by list.
    const StormKind now = kind == StormKind::Mixed ? static_cast<StormKind>(turn++ % 3) : kind;
    AlmRecordList list;
    for (int i = 0; i < batch && made < records; ++i, ++made) {
      // With no live alarm left, a Change or Delete list gets new alarms instead.
      if (now == StormKind::New || m_live.empty()) {
        const long id = addAlarm(m_objects[m_rng.below(m_objects.size())]);
        newAlarms.push_back(record(id));
        list.push_back(quilmfm::makeAlmRecord(newAlarms.back()));
        continue;
      }
      const long id = pickLive();
      Alarm& a = m_alarms[static_cast<size_t>(id - 1)];
      ++a.operateTimes;
      if (now == StormKind::Change) {
        if (m_rng.below(2) == 0) {
          a.confirm = static_cast<char>(a.confirm ^ 1);
        } else {
          // The level cycles 1, 2, 3, 4, 1: a level of 4 gives 1 + 0.
          a.level = static_cast<char>(1 + a.level % 4);
        }
      } else {
        // Swap-remove from the live ids.
        const long last = m_live.back();
        // This also works when the deleted id is the last one in m_live. It then writes itself
        // back, and the GONE set after the pop still holds.
        m_live[a.livePos] = last;
        m_alarms[static_cast<size_t>(last - 1)].livePos = a.livePos;
        m_live.pop_back();
        a.livePos = GONE;
      }
      list.push_back(quilmfm::makeAlmRecord(record(id)));
    }
    lists.push_back(makeList(now == StormKind::Delete ? OPCODE_DELETE : OPCODE_UPDATE,
                             std::move(list)));
  }
  return lists;
}

// Lists fill up to exactly batch records, and what remains is flushed at the end: 130 leaves with
// a batch of 50 give 50, 50 and 30.
std::vector<StormList> Workload::touchAll(int batch, std::vector<AlmRecord_t>& newAlarms) {
  std::vector<StormList> lists;
  AlmRecordList list;
  for (uint32_t leaf : m_leaves) {
    const long id = addAlarm(leaf);
    Alarm& a = m_alarms[static_cast<size_t>(id - 1)];
    a.confirm = 0;  // status 1: counted, so every node on the way is touched
    a.restore = 0;
    newAlarms.push_back(record(id));
    list.push_back(quilmfm::makeAlmRecord(newAlarms.back()));
    if (static_cast<int>(list.size()) == batch) {
      lists.push_back(makeList(OPCODE_UPDATE, std::move(list)));
      list.clear();
    }
  }
  if (!list.empty()) {
    lists.push_back(makeList(OPCODE_UPDATE, std::move(list)));
  }
  return lists;
}

// Slots are numbered 1 to 20 within a shelf: board 25 is Shelf=3, Slot=6.
Workload::BoardWorkload Workload::boardNe(int boards, long records) const {
  BoardWorkload w;
  w.neFdn = "BoardNE=1";
  for (int b = 0; b < boards; ++b) {
    w.boards.push_back(w.neFdn + ".Rack=1.Shelf=" + std::to_string(b / 20 + 1) +
                       ".Slot=" + std::to_string(b % 20 + 1));
  }
  // A local generator derived from the seed keeps this method const, leaves m_rng untouched and
  // gives the same boards and alarms on every call.
  Rng rng(m_params.seed ^ 0xB0A2D);
  for (long i = 0; i < records; ++i) {
    AlmRecord_t r;
    r.cLevel = static_cast<char>(1 + rng.below(4));
    r.lCsn = BOARD_LIST_ID_BASE + i;
    r.strNEFDN = w.neFdn;
    // Each alarm falls on port 1 to 8 of a board chosen at random.
    r.strFDN = w.boards[rng.below(w.boards.size())] + ".Port=" + std::to_string(1 + rng.below(8));
    r.lListId = BOARD_LIST_ID_BASE + i;
    r.lOperateTimes = 1;
    w.alarms.push_back(r);
  }
  return w;
}

}  // namespace rtstat_bench
