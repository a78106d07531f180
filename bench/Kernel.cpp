/*
 * Counts alarms per node beside the library so the two can be compared. Each alarm is counted in a
 * cell chosen by its status and level. The count goes on its object node and every ancestor up to
 * the NE, and on a separate link node when the alarm has one. Records are loaded at start-up or
 * applied per list as updates or deletes, ordered by operate times. A node whose counts move is
 * queued once until collect clears the queue, optionally reporting those nodes; query and positive
 * read every node with positive counts.
 */
#include "bench/Kernel.h"

namespace rtstat_bench {

using quilmfm::AlmRecord_t;

namespace {
// Status value left out of every count.
constexpr char NOT_COUNTED = 4;
}  // namespace

Kernel::Kernel(char splitter) : m_splitter(splitter) {}

Kernel::Node* Kernel::treeNode(std::string_view fdn, size_t neLength) {
  const auto it = m_index.find(fdn);
  if (it != m_index.end()) {
    return it->second;
  }
  Node* const first = &m_nodes.emplace_back(fdn);
  // The index keys are views into each node's own fdn and it stores pointers to the node, so
  // stored nodes must stay where they are.
  m_index.emplace(first->fdn, first);
  // A new node: make the missing part of its chain, up to the first node
  // that exists (whose own chain is made already) or to the NE.
  for (Node* node = first; node->fdn.size() > neLength;) {
    const size_t pos = std::string_view(node->fdn).rfind(m_splitter);
    // No splitter left, or only a leading one: this node tops the chain.
    if (pos == std::string_view::npos || pos == 0) {
      break;
    }
    const std::string_view up = std::string_view(node->fdn).substr(0, pos);
    const auto above = m_index.find(up);
    if (above != m_index.end()) {
      node->parent = above->second;
      break;
    }
    Node* const made = &m_nodes.emplace_back(up);
    m_index.emplace(made->fdn, made);
    node->parent = made;
    node = made;
  }
  return first;
}

Kernel::Node* Kernel::linkNode(std::string_view fdn) {
  const auto it = m_links.find(fdn);
  if (it != m_links.end()) {
    return it->second;
  }
  Node* const node = &m_linkNodes.emplace_back(fdn);
  node->link = true;
  m_links.emplace(node->fdn, node);
  return node;
}

Kernel::Alarm Kernel::make(const AlmRecord_t& r) {
  const std::string& object = r.strFDN.empty() ? r.strNEFDN : r.strFDN;
  Alarm a;
  // 0 when the object does not start with the NE fdn; the chain then climbs to the first segment.
  a.neLength = object.compare(0, r.strNEFDN.size(), r.strNEFDN) == 0
                   ? static_cast<uint32_t>(r.strNEFDN.size())
                   : 0;
  a.object = treeNode(object, a.neLength);
  a.link = r.strLinkFDN.empty() ? nullptr : linkNode(r.strLinkFDN);
  a.status = static_cast<char>(AlmRecord_t::getStatus(r.cConfirm, r.cRestore));
  a.level = r.cLevel;
  a.operateTimes = r.getAlmOperateTimes();
  return a;
}

void Kernel::bump(Node* node, int cell, long delta) {
  node->counts[static_cast<size_t>(cell)] += delta;
  if (!node->changed) {
    node->changed = true;
    m_changed.push_back(node);
  }
}

void Kernel::count(const Alarm& a, long delta) {
  if (a.status == NOT_COUNTED || a.level < 1 || a.level > LEVELS) {
    return;
  }
  // Cells run status-major: status 2 at level 3 lands at LEVELS + 2.
  const int cell = (a.status - 1) * LEVELS + (a.level - 1);
  for (Node* node = a.object; node != nullptr; node = node->parent) {
    bump(node, cell, delta);
  }
}

void Kernel::countLink(const Alarm& a, long delta) {
  if (a.link == nullptr || a.status == NOT_COUNTED || a.level < 1 || a.level > LEVELS) {
    return;
  }
  bump(a.link, (a.status - 1) * LEVELS + (a.level - 1), delta);
}

void Kernel::load(const AlmRecord_t& r) {
  // The first record of a list id wins; later duplicates and special statuses are skipped.
  if (r.getSpecialAlmStatus() != 0 || m_alarms.count(r.getListId()) != 0) {
    return;
  }
  const Alarm& a = m_alarms.emplace(r.getListId(), make(r)).first->second;
  count(a, 1);
  countLink(a, 1);
}

void Kernel::update(const AlmRecord_t& r) {
  const auto it = m_alarms.find(r.getListId());
  if (it == m_alarms.end()) {
    const Alarm& a = m_alarms.emplace(r.getListId(), make(r)).first->second;
    count(a, 1);
    countLink(a, 1);
    return;
  }
  Alarm& a = it->second;
  // A record with fewer operations is stale; equal counts still apply.
  if (a.operateTimes > r.getAlmOperateTimes()) {
    return;
  }
  a.operateTimes = r.getAlmOperateTimes();
  const std::string& object = r.strFDN.empty() ? r.strNEFDN : r.strFDN;
  const char status = static_cast<char>(AlmRecord_t::getStatus(r.cConfirm, r.cRestore));
  const bool moved = object != a.object->fdn || r.strNEFDN.size() != a.neLength;
  // Any change that moves the tree counts is undone and redone in full; a change of link alone is
  // handled below without touching the tree.
  if (status != a.status || r.cLevel != a.level || moved) {
    count(a, -1);
    countLink(a, -1);
    a = make(r);
    count(a, 1);
    countLink(a, 1);
    return;
  }
  const bool sameLink = a.link == nullptr ? r.strLinkFDN.empty() : a.link->fdn == r.strLinkFDN;
  if (!sameLink) {
    countLink(a, -1);
    a.link = r.strLinkFDN.empty() ? nullptr : linkNode(r.strLinkFDN);
    countLink(a, 1);
  }
}

void Kernel::remove(const AlmRecord_t& r) {
  const auto it = m_alarms.find(r.getListId());
  // A delete needs strictly more operations than the kept alarm.
  if (it == m_alarms.end() || r.getAlmOperateTimes() <= it->second.operateTimes) {
    return;
  }
  count(it->second, -1);
  countLink(it->second, -1);
  m_alarms.erase(it);
}

void Kernel::apply(unsigned int opCode, const quilmfm::AlmRecordList& records) {
  // Opcodes 7 and 9 delete; every other opcode applies as an update.
  const bool deletes = opCode == 7 || opCode == 9;
  for (const quilmfm::AlmRecordPtr& p : records) {
    const AlmRecord_t& r = *p;
    const long flag = r.getAlarmEventFlag();
    if (flag == 1 || flag == 2 || r.getSpecialAlmStatus() != 0) {
      continue;
    }
    if (deletes) {
      remove(r);
    } else {
      update(r);
    }
  }
}

size_t Kernel::collect() {
  const size_t n = m_changed.size();
  for (Node* node : m_changed) {
    node->changed = false;
  }
  m_changed.clear();
  return n;
}

void Kernel::append(const Node& node, long type, bool keepEmpty,
                    std::list<quilmfm::NEStatus_t>& out) {
  // With keepEmpty, a node with no positive cell is still reported, as an entry with an empty
  // statistic list.
  bool any = keepEmpty;
  for (int c = 0; c < CELLS && !any; ++c) {
    any = node.counts[static_cast<size_t>(c)] > 0;
  }
  if (!any) {
    return;
  }
  quilmfm::NEStatus_t& status = out.emplace_back();
  status.lNodeType = type;
  status.strFDN = node.fdn;
  for (int c = 0; c < CELLS; ++c) {
    const long n = node.counts[static_cast<size_t>(c)];
    if (n > 0) {
      status.lstAlmStat.push_back(
          quilmfm::AlmStatInfo_t{n, static_cast<char>(c / LEVELS + 1), static_cast<char>(c % LEVELS + 1)});
    }
  }
}

void Kernel::collect(std::list<quilmfm::NEStatus_t>& out) {
  for (Node* node : m_changed) {
    // Changed nodes are reported even at zero so a consumer can clear them; link nodes go out as
    // type 3 and tree nodes as type 2.
    append(*node, node->link ? 3 : 2, true, out);
    node->changed = false;
  }
  m_changed.clear();
}

void Kernel::query(std::list<quilmfm::NEStatus_t>& out) const {
  for (const Node& node : m_nodes) {
    append(node, 2, false, out);
  }
  for (const Node& node : m_linkNodes) {
    append(node, 3, false, out);
  }
}

// Ordered by fdn, with only positive cells filled, for comparing two counters node by node.
std::map<std::string, std::array<long, Kernel::CELLS>> Kernel::positive(bool links) const {
  std::map<std::string, std::array<long, CELLS>> out;
  for (const Node& node : links ? m_linkNodes : m_nodes) {
    std::array<long, CELLS> cells{};
    bool any = false;
    for (int c = 0; c < CELLS; ++c) {
      if (node.counts[static_cast<size_t>(c)] > 0) {
        cells[static_cast<size_t>(c)] = node.counts[static_cast<size_t>(c)];
        any = true;
      }
    }
    if (any) {
      out.emplace(node.fdn, cells);
    }
  }
  return out;
}

}  // namespace rtstat_bench
