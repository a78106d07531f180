/*
 * A reference model of the real-time statistic for the soak tests. It keeps the current alarms by
 * list id, a tree of NE and object nodes (NeTree), flat link nodes (LinkSet) and board holders per
 * NE (Boards); each node holds a status-by-level count matrix. post(), update() and remove() turn
 * host records into status alarms and count them in or out on every structure. The orphans map
 * records which alarms a deleted NE-tree node (bit 1) or link (bit 2) no longer counts. Changed
 * nodes go into each structure's fresh set, which cycle() drains through collect() for the next
 * publication unless a full refresh is pending.
 */
#include "soak/Model.h"

#include <algorithm>

#include "host/FMResult.h"

namespace rtstat::soak {

namespace {

// Statuses 1 to 3 are counted, so a node's matrix has kStatuses rows of nodeLevels cells each.
constexpr long kStatuses = 3;
// Status 4 (both confirm and restore set, by statusOf) is never counted anywhere.
constexpr long kNotCounted = 4;
constexpr char kNeNode = 1;
constexpr char kObjectNode = 2;
// Links and boards are flat nodes, so their type byte carries no place in a hierarchy.
constexpr char kFlatNode = 1;  // link and board nodes
constexpr long kLinkType = 3;  // link nodes in status records

// The matrix index of (status, level) in node, or -1 when the pair is not a
// counted status with a level of the host's table, or lies outside the
// node's vector.
long cellIndex(const Env& env, const Node& node, long status, long level) {
  // Bounded by hostLevels but indexed by nodeLevels, which differ until initialize() lays the
  // nodes out again. Example: with nodeLevels 4, status 2 and level 3 give index 1*4+2 = 6.
  if (status < 1 || status > kStatuses || level < 1 || level > env.hostLevels) return -1;
  const long index = (status - 1) * env.nodeLevels + (level - 1);
  if (index < 0 || index >= static_cast<long>(node.counts.size())) return -1;
  return index;
}

// The count of (status, level) by the node layout; 0 outside the vector.
long cellValue(const Env& env, const Node& node, long status, long level) {
  // Unlike cellIndex, bounded only by nodeLevels, so it reads any node layout and gives 0 beyond
  // the vector.
  if (status < 1 || level < 1 || level > env.nodeLevels) return 0;
  const long index = (status - 1) * env.nodeLevels + (level - 1);
  return index < static_cast<long>(node.counts.size()) ? node.counts[index] : 0;
}

// The lowest level with a status-1 or status-3 alarm decides the maximum
// level; a change raises the flag.
void judge(const Env& env, Node& node) {
  long found = 0;
  // Levels are scanned upward, so the lowest counted level wins: counts at levels 2 and 4 give
  // maxLevel 2, and no counts give 0.
  for (long level = 1; level <= env.nodeLevels; ++level) {
    if (cellValue(env, node, 1, level) + cellValue(env, node, 3, level) != 0) {
      found = level;
      break;
    }
  }
  // The flag is raised only on a real change; takeMaxLevels() clears it.
  if (node.maxLevel != found) {
    node.maxLevel = found;
    node.maxLevelChanged = true;
  }
}

void apply(const Env& env, Node& node, long status, long level, long delta) {
  const long index = cellIndex(env, node, status, level);
  // A pair outside the matrix is dropped, and the node's timestamp is then left as it was.
  if (index < 0) return;
  node.counts[index] += delta;
  // Every counted change stamps the node and judges its maximum level again.
  node.timestamp = env.stamp();
  judge(env, node);
}

// The status as the count node receives it: out of int's range is invalid.
long statusArgument(long status) {
  // A value outside int's range becomes 0, which cellIndex then rejects.
  return (status < -2147483647L - 1 || status > 2147483647L) ? 0 : status;
}

// The key above key: cut at the last splitter (plain form) or kept up to the
// splitter before the last component (splitter-ended form).
std::optional<std::string> parentKeyOf(const Env& env, const std::string& key, bool ended) {
  // The splitter-ended form skips its trailing splitter before searching. With splitter '/': plain
  // "a/b/c" gives "a/b"; ended "a/b/c/" searches back from index 4, finds 3 and gives "a/b/".
  const size_t tail = ended ? 2 : 1;
  if (key.size() < tail) return std::nullopt;
  const size_t pos = key.rfind(env.splitter, key.size() - tail);
  if (pos == std::string::npos) return std::nullopt;
  std::string up = key.substr(0, ended ? pos + 1 : pos);
  // An empty prefix means the key has no parent.
  if (up.empty()) return std::nullopt;
  return up;
}

// Host rule for derived initial counts: counted status, a valid level within
// levelCount, no special status.
bool countedCell(const Env& env, const AlmRecord_t& row, long levelCount, size_t& cell) {
  // Rows with a special status count nowhere.
  if (row.lSpecialAlmStatus != 0) return false;
  if (row.cLevel < 1 || row.cLevel > env.hostLevels || row.cLevel > levelCount) return false;
  const long status = statusOf(row.cConfirm, row.cRestore);
  if (status < 1 || status > kStatuses) return false;
  // The cell is laid out by the caller's levelCount: with levelCount 3, status 3 and level 2 give
  // 2*3+1 = 7.
  cell = static_cast<size_t>((status - 1) * levelCount + (row.cLevel - 1));
  return true;
}

std::vector<Node> matching(const Env& env, const std::map<std::string, Node>& nodes,
                           const std::string& fdn, long& timestamp) {
  std::vector<Node> out;
  for (const auto& [key, node] : nodes) {
    // Only nodes stamped at or before timestamp are returned, and the copies are reported with
    // deleted cleared.
    if (fdnAtOrBelow(env, fdn, key) && node.timestamp <= timestamp) {
      out.push_back(node);
      out.back().deleted = false;
    }
  }
  // timestamp comes back as the current stamp, for the caller's next query.
  timestamp = env.stamp();
  return out;
}

std::vector<Node> since(const Env& env, const std::map<std::string, Node>& nodes, long& timestamp) {
  std::vector<Node> out;
  for (const auto& entry : nodes) {
    // Nodes stamped at or after timestamp are returned; the stamp handed back is the current one.
    if (entry.second.timestamp >= timestamp) out.push_back(entry.second);
  }
  timestamp = env.stamp();
  return out;
}

}  // namespace

// now is cut to its low 32 bits and read as a signed value.
int32_t Env::stamp() const { return static_cast<int32_t>(static_cast<uint32_t>(now)); }

Node makeNode(const Env& env, const std::string& oid, char type) {
  Node node;
  node.oid = oid;
  // Zero counts, sized by the current nodeLevels.
  node.counts.assign(static_cast<size_t>(kStatuses * env.nodeLevels), 0);
  node.timestamp = env.stamp();
  node.type = type;
  return node;
}

bool fdnValid(const Env& env, const std::string& fdn) {
  // Rejects an empty FDN, a leading splitter and a doubled splitter anywhere; a trailing splitter
  // is allowed.
  if (fdn.empty() || fdn[0] == env.splitter) return false;
  return fdn.find(std::string(2, env.splitter)) == std::string::npos;
}

bool fdnAtOrBelow(const Env& env, const std::string& fdn, const std::string& key) {
  if (key == fdn) return true;
  // A prefix must end at a component boundary: "a/b" covers "a/b/c" but not "a/bc", and an FDN
  // that ends in the splitter covers every key that starts with it.
  if (key.size() <= fdn.size() || key.compare(0, fdn.size(), fdn) != 0) return false;
  if (!fdn.empty() && fdn.back() == env.splitter) return true;
  return key[fdn.size()] == env.splitter;
}

bool boardMatches(const Env& env, const std::string& board, const std::string& object) {
  if (object == board) return true;
  // The same boundary rule as fdnAtOrBelow, without the case of a board that ends in the splitter.
  return object.size() > board.size() && object.compare(0, board.size(), board) == 0 &&
         object[board.size()] == env.splitter;
}

long statusOf(long confirm, long restore) {
  // Both zero give 1, confirm zero with restore set gives 2, confirm set with restore zero gives
  // 3, and both set give 4, the status that is not counted.
  if (confirm == 0) return restore == 0 ? 1 : 2;
  return restore == 0 ? 3 : 4;
}

StatusAlm_t statusRecord(const AlmRecord_t& record) {
  StatusAlm_t alm;
  alm.lListId = record.lListId;
  alm.cLevel = record.cLevel;
  alm.lStatus = statusOf(record.cConfirm, record.cRestore);
  alm.lOperateTimes = record.lOperateTimes;
  alm.strNEFDN = record.strNEFDN;
  alm.strFDN = record.strFDN;
  alm.strLinkFDN = record.strLinkFDN;
  return alm;
}

// Reshapes the board list after boardData has filled it; None leaves it as it is.
void applyBoardHook(BoardHook hook, std::list<quilmfm::boardStatInfo_t>& boards) {
  switch (hook) {
    case BoardHook::None:
      break;
    case BoardHook::Reverse:
      boards.reverse();
      break;
    case BoardHook::DropLast:
      if (!boards.empty()) boards.pop_back();
      break;
    case BoardHook::DuplicateFirst:
      if (!boards.empty()) boards.push_back(boards.front());
      break;
    case BoardHook::Resize: {
      size_t i = 0;
      for (quilmfm::boardStatInfo_t& b : boards) {
        const size_t size = b.vecAlmCount.size();
        // Sizes cycle by position through one cell shorter, two cells longer (the new cells hold
        // 1) and empty: a board of 6 cells, then one of 6, then one of 6 become 5, 8 and 0.
        const size_t sizes[] = {size > 0 ? size - 1 : 0, size + 2, 0};
        b.vecAlmCount.resize(sizes[i++ % 3], 1);
      }
      break;
    }
    case BoardHook::Scramble:
      for (quilmfm::boardStatInfo_t& b : boards) {
        long i = 0;
        // Each cell becomes (7v + position) % 5 - 1; C++ % keeps the sign of a negative v.
        for (long& v : b.vecAlmCount) v = (v * 7 + i++) % 5 - 1;
      }
      break;
  }
}

// --- NeTree ---

Node& NeTree::ensure(const Env& env, const std::string& key, char type) {
  auto it = nodes.find(key);
  // A node is made only when missing; an existing node keeps its type.
  if (it == nodes.end()) it = nodes.emplace(key, makeNode(env, key, type)).first;
  return it->second;
}

void NeTree::link(const Env& env, const std::string& key, const std::string& parent) {
  Node& node = nodes.at(key);
  // Nothing moves when the parent is unchanged.
  if (node.parent == parent) return;
  // The node's counts leave the old chain and count on the new one.
  if (std::any_of(node.counts.begin(), node.counts.end(), [](long n) { return n != 0; })) {
    // The first pass takes the node's counts off every node up the old parent's chain, and the
    // second adds them to every node up the new one; each touched node is stamped, judged and
    // marked fresh.
    for (int sign : {-1, 1}) {
      for (std::string up = sign < 0 ? node.parent : parent; !up.empty();) {
        Node& p = nodes.at(up);
        // Only the cells both vectors have are moved.
        for (size_t i = 0; i < std::min(p.counts.size(), node.counts.size()); ++i) {
          p.counts[i] += sign * node.counts[i];
        }
        p.timestamp = env.stamp();
        judge(env, p);
        fresh.insert(up);
        up = p.parent;
      }
    }
  }
  node.parent = parent;
}

Node* NeTree::chain(const Env& env, const std::string& child, const std::string& parent) {
  if (!fdnValid(env, child) || !fdnValid(env, parent)) return nullptr;
  // The child's key decides between the plain and the splitter-ended form for every parent key on
  // its chain.
  const bool ended = child.back() == env.splitter;
  // A child equal to its NE is the NE node itself, and no chain is built above it.
  const bool childIsNe = child == parent;
  ensure(env, child, childIsNe ? kNeNode : kObjectNode);
  fresh.insert(child);
  std::string cur = child;
  // Walks up, making object nodes, until it reaches the NE key; if the keys run out first, the
  // chain stops at the top key made.
  while (!childIsNe) {
    const std::optional<std::string> up = parentKeyOf(env, cur, ended);
    if (!up) break;
    const bool upIsNe = *up == parent;
    ensure(env, *up, upIsNe ? kNeNode : kObjectNode);
    link(env, cur, *up);
    fresh.insert(*up);
    if (upIsNe) {
      // The NE is linked to the node above it only when that node already exists; nothing above an
      // NE is made here.
      const std::optional<std::string> above = parentKeyOf(env, *up, ended);
      if (above && nodes.count(*above) != 0) link(env, *up, *above);
      break;
    }
    cur = *up;
  }
  // Below a deleted node, made nodes belong to its subtree.
  std::vector<std::string> below;
  // Walks up from the child; at the first deleted node on the way, every node below it on this
  // path, the child included, is marked deleted too.
  for (std::string key = child; !key.empty(); key = nodes.at(key).parent) {
    if (nodes.at(key).deleted) {
      for (const std::string& k : below) markDeleted(nodes.at(k));
      break;
    }
    below.push_back(key);
  }
  // Null only when the child's or the NE's FDN is invalid.
  return &nodes.at(child);
}

// Follows the parent links; false when a key on the way is missing or the chain ends before the
// target.
bool NeTree::reaches(const std::string& from, const std::string& target) const {
  std::string key = from;
  while (!key.empty()) {
    if (key == target) return true;
    auto it = nodes.find(key);
    if (it == nodes.end()) return false;
    key = it->second.parent;
  }
  return false;
}

Node* NeTree::find(const Env& env, const StatusAlm_t& alm) {
  auto ne = nodes.find(alm.strNEFDN);
  auto object = nodes.find(alm.strFDN);
  // An existing object node is used only when it lies under the alarm's NE; otherwise chain()
  // builds the chain or links it anew, and link() moves its counts.
  if (ne != nodes.end() && object != nodes.end() && reaches(object->first, ne->first)) {
    return &object->second;
  }
  // An alarm with an empty object FDN counts on the NE node itself.
  return chain(env, alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN, alm.strNEFDN);
}

bool NeTree::count(const Env& env, const StatusAlm_t& alm, int delta) {
  // False only when the alarm's node is deleted; a status that is not counted and invalid FDNs
  // return true, since they have nothing to count.
  if (alm.lStatus == kNotCounted) return true;
  Node* node = find(env, alm);
  if (node == nullptr) return true;
  if (node->deleted) return false;
  const long status = statusArgument(alm.lStatus);
  // delta is applied to the node and to each node up its parent chain.
  for (std::string key = node->oid; !key.empty();) {
    Node& p = nodes.at(key);
    apply(env, p, status, alm.cLevel, delta);
    fresh.insert(key);
    key = p.parent;
  }
  return true;
}

void NeTree::init(const Env& env, const std::map<long, StatusAlm_t>& alarms) {
  for (const auto& entry : alarms) {
    const StatusAlm_t& alm = entry.second;
    Node* node = find(env, alm);
    // Each alarm counts once on its node and on every node above it.
    if (node == nullptr || alm.lStatus == kNotCounted) continue;
    const long status = statusArgument(alm.lStatus);
    for (std::string key = node->oid; !key.empty();) {
      Node& p = nodes.at(key);
      apply(env, p, status, alm.cLevel, 1);
      fresh.insert(key);
      key = p.parent;
    }
  }
}

void NeTree::markDeleted(Node& node) {
  // Zeroed without touching the nodes above; deleteMO takes the counts off those first.
  std::fill(node.counts.begin(), node.counts.end(), 0);
  node.deleted = true;
  fresh.insert(node.oid);
}

bool NeTree::deleteMO(const Env& env, const std::string& oid) {
  if (nodes.count(oid) == 0) return false;
  struct Cell {
    long n, status, level;
  };
  bool counted = false;
  // The cells of each node to be marked whose parent is not leave the nodes
  // above it.
  for (const auto& [key, node] : nodes) {
    if (!fdnAtOrBelow(env, oid, key) ||
        (!node.parent.empty() && fdnAtOrBelow(env, oid, node.parent))) {
      continue;
    }
    std::vector<Cell> cells;
    // Laid out by the host's level count.
    for (long s = 1; s <= kStatuses; ++s) {
      for (long l = 1; l <= env.hostLevels; ++l) {
        const long index = (s - 1) * env.hostLevels + l - 1;
        if (index < static_cast<long>(node.counts.size()) && node.counts[index] > 0) {
          cells.push_back(Cell{node.counts[index], s, l});
        }
      }
    }
    // True when any top node held a count, so the model knows that alarms lost their count.
    counted = counted || !cells.empty();
    for (std::string up = node.parent; !up.empty();) {
      Node& p = nodes.at(up);
      for (const Cell& c : cells) apply(env, p, c.status, c.level, -c.n);
      if (!cells.empty()) fresh.insert(up);
      up = p.parent;
    }
  }
  // The whole subtree is then marked deleted; its nodes stay until collect() removes them.
  for (auto& [key, node] : nodes) {
    if (fdnAtOrBelow(env, oid, key)) markDeleted(node);
  }
  return counted;
}

void NeTree::erase(const std::string& key) {
  // Children lose their parent link, so no key names the erased node.
  nodes.erase(key);
  for (auto& entry : nodes) {
    if (entry.second.parent == key) entry.second.parent.clear();
  }
}

void NeTree::collect(std::vector<Node>* out) {
  if (out != nullptr) {
    // Copies go out before any deletion, and then the deleted fresh nodes are erased, so a
    // deletion is published once before the node goes.
    for (const std::string& key : fresh) out->push_back(nodes.at(key));
  }
  for (const std::string& key : fresh) {
    auto it = nodes.find(key);
    if (it != nodes.end() && it->second.deleted) erase(key);
  }
  fresh.clear();
}

std::vector<Node> NeTree::all(const Env& env, long& timestamp) const {
  return since(env, nodes, timestamp);
}

std::vector<Node> NeTree::like(const Env& env, const std::string& fdn, long& timestamp) const {
  return matching(env, nodes, fdn, timestamp);
}

const Node* NeTree::get(const std::string& oid) const {
  auto it = nodes.find(oid);
  return it == nodes.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, long>> NeTree::takeMaxLevels() {
  std::vector<std::pair<std::string, long>> out;
  for (auto& [key, node] : nodes) {
    if (node.maxLevelChanged) {
      out.emplace_back(node.oid, node.maxLevel);
      node.maxLevelChanged = false;
    }
  }
  return out;
}

void NeTree::resetMaxLevel(const std::string& oid) {
  for (auto& [key, node] : nodes) {
    // An empty oid flags every node for the next takeMaxLevels().
    if (oid.empty() || key == oid) node.maxLevelChanged = true;
  }
}

void NeTree::stamp(const Env& env, const std::string& oid) {
  auto it = nodes.find(oid);
  // Only an existing node is stamped; its counts are left as they are.
  if (!oid.empty() && it != nodes.end()) it->second.timestamp = env.stamp();
}

// --- LinkSet ---

void LinkSet::init(const Env& env, const std::map<std::string, std::vector<long>>& data,
                   std::vector<std::pair<const StatusAlm_t*, bool>>& alarms) {
  std::map<std::string, Node> made;
  // Each pair is an alarm and whether it is already counted. Alarms with no link or a status that
  // is not counted become counted, since nothing is to be counted. Existing links take uncounted
  // alarms through count(), and new links are built in made from the alarms.
  for (auto& [alm, counted] : alarms) {
    if (alm->strLinkFDN.empty() || alm->lStatus == kNotCounted) {
      counted = true;
      continue;
    }
    if (nodes.count(alm->strLinkFDN) != 0) {
      if (!counted) counted = count(env, *alm, 1);
      continue;
    }
    auto it = made.find(alm->strLinkFDN);
    if (it == made.end()) {
      it = made.emplace(alm->strLinkFDN, makeNode(env, alm->strLinkFDN, kFlatNode)).first;
    }
    apply(env, it->second, statusArgument(alm->lStatus), alm->cLevel, 1);
    counted = true;
  }
  // Links in the host data that no alarm made get nodes with zero counts; only the keys of data
  // are used.
  for (const auto& entry : data) {
    if (nodes.count(entry.first) == 0 && made.count(entry.first) == 0) {
      made.emplace(entry.first, makeNode(env, entry.first, kFlatNode));
    }
  }
  for (auto& [key, node] : made) {
    // maxLevel is reset to 0 before judge, so the flag is raised only on a link that has counted
    // alarms; each new link is stamped and marked fresh.
    node.maxLevelChanged = false;
    node.maxLevel = 0;
    node.timestamp = env.stamp();
    judge(env, node);
    nodes.emplace(key, node);
    fresh.insert(key);
  }
}

bool LinkSet::count(const Env& env, const StatusAlm_t& alm, int delta) {
  if (alm.lStatus == kNotCounted || alm.strLinkFDN.empty()) return true;
  auto it = nodes.find(alm.strLinkFDN);
  if (it == nodes.end()) {
    // An unknown link is made on its first count.
    it = nodes.emplace(alm.strLinkFDN, makeNode(env, alm.strLinkFDN, kFlatNode)).first;
    fresh.insert(alm.strLinkFDN);
  }
  // A deleted link refuses counts, and the caller marks the alarm a link orphan.
  if (it->second.deleted) return false;
  apply(env, it->second, statusArgument(alm.lStatus), alm.cLevel, delta);
  fresh.insert(alm.strLinkFDN);
  return true;
}

bool LinkSet::deleteMO(const std::string& fdn) {
  auto it = nodes.find(fdn);
  if (it == nodes.end()) return false;
  // Whether the link held counts, so that the model marks its alarms as orphans only then.
  const bool held = std::any_of(it->second.counts.begin(), it->second.counts.end(),
                                [](long n) { return n != 0; });
  std::fill(it->second.counts.begin(), it->second.counts.end(), 0);
  it->second.deleted = true;
  fresh.insert(fdn);
  return held;
}

void LinkSet::collect(std::vector<Node>* out) {
  for (const std::string& key : fresh) {
    auto it = nodes.find(key);
    if (it == nodes.end()) continue;
    if (out != nullptr) out->push_back(it->second);
    // A deleted link is erased after it has been reported once.
    if (it->second.deleted) nodes.erase(it);
  }
  fresh.clear();
}

std::vector<Node> LinkSet::all(const Env& env, long& timestamp) const {
  return since(env, nodes, timestamp);
}

std::vector<Node> LinkSet::like(const Env& env, const std::string& fdn, long& timestamp) const {
  return matching(env, nodes, fdn, timestamp);
}

const Node* LinkSet::get(const std::string& oid) const {
  auto it = nodes.find(oid);
  return it == nodes.end() ? nullptr : &it->second;
}

// --- HostTable ---

void HostTable::add(const AlmRecord_t& alarm) {
  // Every row with the same list id is replaced; a row is appended only when none matched.
  bool replaced = false;
  for (AlmRecord_t& row : rows) {
    if (row.lListId == alarm.lListId) {
      row = alarm;
      replaced = true;
    }
  }
  if (!replaced) rows.push_back(alarm);
}

void HostTable::remove(long listId) {
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [listId](const AlmRecord_t& r) { return r.lListId == listId; }),
             rows.end());
}

bool HostTable::has(long listId) const {
  return std::any_of(rows.begin(), rows.end(),
                     [listId](const AlmRecord_t& r) { return r.lListId == listId; });
}

std::map<std::string, std::vector<long>> HostTable::linkData(const Env& env) const {
  // When set, the override replaces the data derived from the rows.
  if (linkOverride) return *linkOverride;
  std::map<std::string, std::vector<long>> out;
  const long levels = env.hostLevels;
  for (const AlmRecord_t& row : rows) {
    size_t cell = 0;
    if (row.strLinkFDN.empty() || !countedCell(env, row, levels, cell)) continue;
    std::vector<long>& counts = out[row.strLinkFDN];
    // The vector is sized on a link's first counted row and laid out by hostLevels.
    if (counts.empty()) counts.assign(static_cast<size_t>(kStatuses * levels), 0);
    ++counts[cell];
  }
  return out;
}

void HostTable::boardData(const Env& env, const std::string& ne, long levelCount,
                          std::list<quilmfm::boardStatInfo_t>& boards) const {
  // A levelCount of zero or less gives empty vectors, and countedCell then rejects every row.
  const size_t width = levelCount > 0 ? static_cast<size_t>(kStatuses * levelCount) : 0;
  for (quilmfm::boardStatInfo_t& board : boards) {
    board.vecAlmCount.assign(width, 0);
    for (const AlmRecord_t& row : rows) {
      size_t cell = 0;
      // Rows of this NE whose object is the board or lies below it.
      if (row.strNEFDN == ne && boardMatches(env, board.strBoardFDN, row.strFDN) &&
          countedCell(env, row, levelCount, cell)) {
        ++board.vecAlmCount[cell];
      }
    }
  }
  // The hook runs last, after the counts.
  applyBoardHook(boardHook, boards);
}

// --- Boards ---

void Boards::start(const Env& env, const HostTable& host, unsigned long session,
                   const std::string& ne, const std::list<std::string>& boardFdns) {
  // One holder per NE, built from the host table by the first session only; later sessions share
  // it, and their board lists are not used.
  auto it = holders.find(ne);
  if (it == holders.end()) {
    Holder holder;
    // Serials grow with each holder made; count() ignores alarms whose serial is below the
    // holder's.
    holder.serial = nextSerial++;
    std::list<quilmfm::boardStatInfo_t> records;
    for (const std::string& fdn : boardFdns) {
      records.emplace_back();
      records.back().strBoardFDN = fdn;
      // boardData reassigns each vector to the nodeLevels layout before counting.
      records.back().vecAlmCount.assign(static_cast<size_t>(kStatuses * env.nodeLevels), 0);
    }
    host.boardData(env, ne, env.nodeLevels, records);
    for (const quilmfm::boardStatInfo_t& record : records) {
      Node node = makeNode(env, record.strBoardFDN, kFlatNode);
      // The counts come from the records after the hook, and judge sets the maximum level from
      // them.
      node.counts = record.vecAlmCount;
      judge(env, node);
      holder.boards.push_back(node);
    }
    it = holders.emplace(ne, holder).first;
  }
  it->second.sessions.push_back(session);
}

void Boards::end(unsigned long session, const std::string& ne) {
  auto it = holders.find(ne);
  if (it == holders.end()) return;
  std::list<unsigned long>& sessions = it->second.sessions;
  auto s = std::find(sessions.begin(), sessions.end(), session);
  // An unknown session changes nothing; the holder goes with its last session.
  if (s == sessions.end()) return;
  sessions.erase(s);
  if (sessions.empty()) holders.erase(it);
}

// Deleting an NE drops its holder for every session, by an exact key only.
void Boards::deleteMO(const std::string& fdn) { holders.erase(fdn); }

void Boards::sessionClean(unsigned long session) {
  for (auto it = holders.begin(); it != holders.end();) {
    it->second.sessions.remove(session);
    // erase returns the next iterator, so the walk goes on from there.
    it = it->second.sessions.empty() ? holders.erase(it) : std::next(it);
  }
}

void Boards::count(const Env& env, const StatusAlm_t& alm, long serial, int delta) {
  auto it = holders.find(alm.strNEFDN);
  if (it == holders.end() || serial < it->second.serial || alm.lStatus == kNotCounted) return;
  for (Node& board : it->second.boards) {
    // The first matching board takes the alarm; later matching boards are not counted.
    if (boardMatches(env, board.oid, alm.strFDN)) {
      apply(env, board, statusArgument(alm.lStatus), alm.cLevel, delta);
      return;
    }
  }
}

// --- Model ---

long Model::initialize(bool& notify) {
  // Links laid out by another level count are counted afresh.
  const bool relaid = env.nodeLevels != env.hostLevels;
  // relaid is taken before nodeLevels is set; a change of level count rebuilds the links from
  // nothing.
  env.nodeLevels = env.hostLevels;
  if (relaid) link = LinkSet();
  // The link alarms stored before (counted on their links unless orphans),
  // then those loaded now.
  std::vector<std::pair<const StatusAlm_t*, bool>> linkAlarms;
  for (const auto& [id, alm] : alarms) {
    if (!alm.strLinkFDN.empty()) {
      // A stored link alarm counts as already counted unless the links are rebuilt or it is a link
      // orphan.
      linkAlarms.emplace_back(&alm, !relaid && (orphanOf(id) & 2) == 0);
    }
  }
  for (const AlmRecord_t& row : host.rows) {
    // Host rows not yet known become alarms, skipping special statuses; pointers into a std::map
    // stay valid across inserts, so linkAlarms can hold them.
    if (row.lSpecialAlmStatus != 0 || alarms.count(row.lListId) != 0) continue;
    const StatusAlm_t& alm = alarms.emplace(row.lListId, statusRecord(row)).first->second;
    if (!alm.strLinkFDN.empty()) linkAlarms.emplace_back(&alm, false);
  }
  link.init(env, host.linkData(env), linkAlarms);
  orphans.clear();
  for (const auto& [alm, counted] : linkAlarms) {
    // Link alarms that found no live link become link orphans (bit 2); every other orphan bit is
    // dropped, since the tree is rebuilt next.
    if (!counted) orphans[alm->lListId] = 2;
  }
  ne = NeTree();
  ne.init(env, alarms);
  inited = true;
  ++initCount;
  // Notify only on the second initialization, and only while the channel works.
  notify = initCount == 2 && !channelFails;
  return quilmfm::FM_OK;
}

unsigned Model::orphanOf(long listId) const {
  auto it = orphans.find(listId);
  return it == orphans.end() ? 0 : it->second;
}

void Model::setOrphan(long listId, unsigned bits) {
  if (bits == 0) {
    orphans.erase(listId);
  } else {
    orphans[listId] = bits;
  }
}

void Model::countIn(const StatusAlm_t& alm, long serial) {
  boards.count(env, alm, serial, 1);
  unsigned bits = 0;
  // Bit 2 for a refused link and bit 1 for a refused NE-tree node; zero bits erase the entry.
  if (!link.count(env, alm, 1)) bits |= 2;
  if (!ne.count(env, alm, 1)) bits |= 1;
  setOrphan(alm.lListId, bits);
}

void Model::countOut(const StatusAlm_t& alm, long serial) {
  boards.count(env, alm, serial, -1);
  const unsigned bits = orphanOf(alm.lListId);
  // A structure that never counted the alarm is not asked to count it out.
  if ((bits & 2) == 0) link.count(env, alm, -1);
  if ((bits & 1) == 0) ne.count(env, alm, -1);
}

void Model::post(unsigned int opCode, long serial, const std::vector<AlmRecord_t>& records) {
  // Opcode 16 is ignored; records with event flag 1 or 2 or with a special status are dropped, and
  // opcodes 7 and 9 remove while the others update.
  if (opCode == 16) return;
  std::vector<AlmRecord_t> kept;
  for (const AlmRecord_t& r : records) {
    if (r.lAlarmEventFlag == 1 || r.lAlarmEventFlag == 2 || r.lSpecialAlmStatus != 0) continue;
    kept.push_back(r);
  }
  const bool removes = opCode == 7 || opCode == 9;
  for (const AlmRecord_t& r : kept) {
    if (removes) {
      remove(r, serial);
    } else {
      update(r, serial);
    }
  }
}

void Model::update(const AlmRecord_t& record, long serial) {
  const StatusAlm_t alm = statusRecord(record);
  auto it = alarms.find(alm.lListId);
  if (it == alarms.end()) {
    // A new alarm is counted only when the host table has its row.
    if (!host.has(alm.lListId)) return;
    countIn(alarms.emplace(alm.lListId, alm).first->second, serial);
    return;
  }
  StatusAlm_t& stored = it->second;
  // Older operate times are ignored; equal ones pass.
  if (stored.lOperateTimes > alm.lOperateTimes) return;
  stored.lOperateTimes = alm.lOperateTimes;
  // A change of status, level, NE or object moves every count: out with the stored record, in with
  // the new one.
  if (stored.lStatus != alm.lStatus || stored.cLevel != alm.cLevel ||
      stored.strNEFDN != alm.strNEFDN || stored.strFDN != alm.strFDN) {
    countOut(stored, serial);
    stored = alm;
    countIn(stored, serial);
  } else if (stored.strLinkFDN != alm.strLinkFDN) {
    unsigned bits = orphanOf(stored.lListId);
    if ((bits & 2) == 0) link.count(env, stored, -1);
    stored.strLinkFDN = alm.strLinkFDN;
    bits &= ~2u;
    if (!link.count(env, stored, 1)) bits |= 2;
    setOrphan(stored.lListId, bits);
  }
}

void Model::remove(const AlmRecord_t& record, long serial) {
  auto it = alarms.find(record.lListId);
  // Removal needs strictly newer operate times, unlike update: with 5 stored, an update with 5
  // applies but a removal with 5 is ignored.
  if (it == alarms.end() || record.lOperateTimes <= it->second.lOperateTimes) return;
  countOut(it->second, serial);
  orphans.erase(it->first);
  alarms.erase(it);
}

void Model::deleteMO(const std::string& fdn) {
  // Each structure marks its deletion first; the orphan bits then come from what each one held.
  boards.deleteMO(fdn);
  const bool onLink = link.deleteMO(fdn);
  const bool onNe = ne.deleteMO(env, fdn);
  // The alarms counted there stay current, uncounted: orphans.
  for (const auto& [id, alm] : alarms) {
    // Alarms that are not counted get no bits.
    if (alm.lStatus == kNotCounted) continue;
    unsigned bits = orphanOf(id);
    // Bits are set only when the deleted nodes held counts.
    if (onNe && fdnAtOrBelow(env, fdn, alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN)) bits |= 1;
    if (onLink && alm.strLinkFDN == fdn) bits |= 2;
    setOrphan(id, bits);
  }
}

void Model::refresh() {
  // Rebuilt from the whole list: orphans of the tree count again.
  ne = NeTree();
  for (const auto& [id, alm] : alarms) {
    // Bit 1 is cleared and set again only where count() refuses; link bits are kept.
    unsigned bits = orphanOf(id) & ~1u;
    if (!ne.count(env, alm, 1)) bits |= 1;
    setOrphan(id, bits);
  }
  ensureTask();
  // statAll makes the next cycle publish the whole statistic with timestamp 0.
  task.statAll = true;
}

void Model::recount() {
  // All counts are zeroed; the nodes keep their parents and their deleted marks.
  for (auto& [key, node] : ne.nodes) {
    if (std::any_of(node.counts.begin(), node.counts.end(), [](long n) { return n != 0; })) {
      std::fill(node.counts.begin(), node.counts.end(), 0);
      judge(env, node);
      ne.fresh.insert(key);
    }
  }
  // Each on its object's node where it has one, on the chain that node has.
  for (const auto& [id, alm] : alarms) {
    if ((orphanOf(id) & 1) != 0 || alm.lStatus == kNotCounted) continue;
    // An alarm that no node counts makes no node either.
    const long status = statusArgument(alm.lStatus);
    // Invalid pairs are skipped before the lookup, so no node is made for them.
    if (status < 1 || status > kStatuses || alm.cLevel < 1 || alm.cLevel > env.hostLevels) continue;
    const std::string& key = alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN;
    auto it = ne.nodes.find(key);
    if (it == ne.nodes.end()) {
      // A missing node is built by count(), which counts the alarm along its chain.
      ne.count(env, alm, 1);
      continue;
    }
    // An invalid NE FDN or a deleted node leaves the alarm uncounted.
    if (!fdnValid(env, alm.strNEFDN) || it->second.deleted) continue;
    for (std::string up = key; !up.empty();) {
      Node& p = ne.nodes.at(up);
      apply(env, p, status, alm.cLevel, 1);
      ne.fresh.insert(up);
      up = p.parent;
    }
  }
  ensureTask();
  task.statAll = true;
}

void Model::finalizeStatistics() {
  boards = Boards();
  link = LinkSet();
  ne = NeTree();
  // Every alarm becomes an orphan of both structures (3), so countOut then touches neither.
  for (const auto& entry : alarms) orphans[entry.first] = 3;
}

void Model::shutdownStatistics() {
  finalizeStatistics();
  alarms.clear();
  orphans.clear();
  // With inited false, getNEStatus answers FM_FAIL.
  inited = false;
}

void Model::ensureTask() {
  // The task is made once, and making it drops the fresh sets, so earlier changes are not
  // published.
  if (task.exists) return;
  task = Task();
  task.exists = true;
  ne.collect(nullptr);
  link.collect(nullptr);
}

std::optional<Publication> Model::cycle() {
  // Each cycle moves the clock 3 on, and 30 more when a retrieval is busy.
  env.now += 3;                  // the pause
  if (task.busy) env.now += 30;  // the wait for a busy retrieval times out
  Publication p;
  const bool statAll = task.statAll;
  if (statAll) {
    // A full refresh drops the fresh sets; with timestamp 0, getNEStatus sends only nodes that
    // have counts.
    clearNewNodesSet();
    long timestamp = 0;
    getNEStatus(p.statuses, timestamp);
  } else if (!task.oids.empty()) {
    getNEStatusbyfdn(0, task.oids, p.statuses);
    task.oids.clear();
  } else {
    getNewNEStatus(p.statuses);
    // Marked unordered, so the comparison sorts it.
    p.ordered = false;
  }
  // A full refresh goes out even with nothing in it.
  if (p.statuses.empty() && !statAll) return std::nullopt;
  if (statAll) {
    p.timeStamp = 0;
    task.statAll = false;
  } else {
    // Published incremental cycles are numbered 1, 2, 3 and on.
    p.timeStamp = static_cast<int>(++task.eventTimeStamp);
  }
  p.event = !channelFails;
  p.plugin = !pluginFails;
  return p;
}

NEStatus_t Model::convert(const Node& node, bool isLink) const {
  NEStatus_t status;
  status.strFDN = node.oid;
  // The type byte is sign-extended through signed char.
  status.lNodeType = isLink ? kLinkType : static_cast<long>(static_cast<signed char>(node.type));
  // Only levels that both layouts have, and only non-zero cells: two alarms of status 1 at level 3
  // give one entry {2, 1, 3}.
  const long levels = std::min(env.hostLevels, env.nodeLevels);
  for (long s = 1; s <= kStatuses; ++s) {
    for (long l = 1; l <= levels; ++l) {
      const long n = cellValue(env, node, s, l);
      if (n > 0) {
        status.lstAlmStat.push_back(
            quilmfm::AlmStatInfo_t{n, static_cast<char>(s), static_cast<char>(l)});
      }
    }
  }
  return status;
}

long Model::getNEStatus(std::vector<NEStatus_t>& out, long& timestamp) const {
  if (!inited) return quilmfm::FM_FAIL;
  const long given = timestamp;
  for (const Node& node : ne.all(env, timestamp)) {
    NEStatus_t status = convert(node, false);
    // With timestamp 0 only nodes with counts are sent; otherwise every node stamped since then is
    // sent, even an empty one.
    if (given != 0 || !status.lstAlmStat.empty()) out.push_back(status);
  }
  // The link query starts from the same given timestamp; its new stamp is not used, and timestamp
  // comes back from the tree query.
  long linkTimestamp = given;
  for (const Node& node : link.all(env, linkTimestamp)) {
    NEStatus_t status = convert(node, true);
    if (given != 0 || !status.lstAlmStat.empty()) out.push_back(status);
  }
  return quilmfm::FM_OK;
}

long Model::getNEStatusbyfdn(long nodeType, const std::list<std::string>& fdns,
                             std::vector<NEStatus_t>& out) const {
  // 0 searches both structures, 1 the tree only, 2 the links only; a tree node wins when both have
  // the FDN.
  if (nodeType < 0 || nodeType > 2) return quilmfm::FM_FAIL;
  size_t failures = 0;
  for (const std::string& fdn : fdns) {
    const Node* node = nodeType != 2 ? ne.get(fdn) : nullptr;
    if (node != nullptr) {
      out.push_back(convert(*node, false));
      continue;
    }
    node = nodeType != 1 ? link.get(fdn) : nullptr;
    if (node != nullptr) {
      out.push_back(convert(*node, true));
      continue;
    }
    ++failures;
  }
  if (failures == 0) return quilmfm::FM_OK;
  // FM_FAIL when every FDN is missing, FM_PART_FOUND when some are; an empty list gives FM_OK.
  return failures == fdns.size() ? quilmfm::FM_FAIL : quilmfm::FM_PART_FOUND;
}

long Model::getNEStatusbyLikefdn(const std::string& fdn, std::vector<NEStatus_t>& out,
                                 long& timestamp) const {
  // timestamp is set to now before matching, so every node at or below fdn stamped up to now is
  // returned.
  timestamp = env.stamp();
  const long now = timestamp;
  for (const Node& node : ne.like(env, fdn, timestamp)) out.push_back(convert(node, false));
  long linkTimestamp = now;
  for (const Node& node : link.like(env, fdn, linkTimestamp)) out.push_back(convert(node, true));
  return quilmfm::FM_OK;
}

void Model::getNewNEStatus(std::vector<NEStatus_t>& out) {
  std::vector<Node> nodes;
  // Drains the fresh sets, tree nodes first and then links.
  ne.collect(&nodes);
  for (const Node& node : nodes) out.push_back(convert(node, false));
  nodes.clear();
  link.collect(&nodes);
  for (const Node& node : nodes) out.push_back(convert(node, true));
}

void Model::clearNewNodesSet() {
  ne.collect(nullptr);
  link.collect(nullptr);
}

long Model::getNEAlarmInfo(const std::string& fdn, NEStatus_t& status) const {
  const Node* node = ne.get(fdn);
  // Looks in the NE tree only; link FDNs are not found here.
  if (node == nullptr) return quilmfm::FM_NODE_NOT_EXIST;
  status = convert(*node, false);
  return quilmfm::FM_OK;
}

long Model::getBoard(const std::string& neFdn,
                     std::vector<std::pair<std::string, long>>& out) const {
  auto it = boards.holders.find(neFdn);
  // Each board's maximum level, from the holder of this NE only.
  if (it == boards.holders.end()) return quilmfm::FM_NODE_NOT_EXIST;
  for (const Node& board : it->second.boards) out.emplace_back(board.oid, board.maxLevel);
  return quilmfm::FM_OK;
}

}  // namespace rtstat::soak
