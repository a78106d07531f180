#include "ne/NEAlarmNodeManager.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "host/FMResult.h"
#include "host/HostServices.h"
#include "model/NodeMapQueries.h"
#include "model/Trace.h"

namespace quilmfm {

namespace {

// The key of the node above key: key cut at its last splitter (plain form),
// or kept up to and including the splitter before its last component
// (splitter-ended form, so that the parent key ends with the splitter too).
// Empty when key has none.
std::string_view parentKey(std::string_view key, char splitter, bool splitterEnded) {
  const size_t tail = splitterEnded ? 2 : 1;
  if (key.size() < tail) {
    return {};
  }
  const size_t pos = key.rfind(splitter, key.size() - tail);
  if (pos == std::string_view::npos) {
    return {};
  }
  return key.substr(0, splitterEnded ? pos + 1 : pos);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Marks the node for the next getMOMaxLevel.
void flagMaxLevelForReport(ObjectStatNode& node) {
  node._maxLevelChanged = true;
  RT_TRACE(TRACE_DEBUG, "resetMOMaxLevelChange, oid:%s, maxlevel:%d", node._oid.c_str(),
           static_cast<int>(node._maxLevel));
}

}  // namespace

NEAlarmNodeManager::NodeMap::iterator NEAlarmNodeManager::lookup(std::string_view key) {
  const auto hit = m_index.find(key);
  return hit == m_index.end() ? m_statNodes.end() : hit->second;
}

NEAlarmNodeManager::NodeMap::iterator NEAlarmNodeManager::ensureNode(std::string_view key,
                                                                     char kind, bool& created,
                                                                     NodeMap::iterator hint) {
  const NodeMap::iterator found = lookup(key);
  created = found == m_statNodes.end();
  return created ? insertNode(key, kind, hint) : found;
}

NEAlarmNodeManager::NodeMap::iterator NEAlarmNodeManager::insertNode(std::string_view key,
                                                                     char kind,
                                                                     NodeMap::iterator hint) {
  const NodeMap::iterator it =
      m_statNodes.emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::string(key), kind));
  m_index.emplace(it->first, it);
  m_order.added(&it->second);
  if (m_load.active && it->second._counts.size() != m_load.cells) {
    endLoad();  // the level count changed under the load
  }
  return it;
}

void NEAlarmNodeManager::setParent(ObjectStatNode& node, ObjectStatNode* parent, bool made) {
  if (node._parent == parent) {
    return;
  }
  if (!made) {
    reshaped();
    if (m_load.active) {
      endLoad();  // alarms counted below node move with it
    }
  }
  // Every node holds the alarms counted at or below it: the alarms of a node
  // that moves under another parent (an NE hooked under a node made after
  // it, an object reported under another NE) leave the nodes above it and
  // count on its new ones, as they will be counted out of them.
  if (!m_load.active && node.anyCount()) {
    const int32_t now = ObjectStatNode::currentTimestamp();
    for (ObjectStatNode* p = node._parent; p != nullptr; p = p->_parent) {
      p->moveCells(node, -1, now);
      m_newNodesSet.insert(p);
    }
    for (ObjectStatNode* p = parent; p != nullptr; p = p->_parent) {
      p->moveCells(node, 1, now);
      m_newNodesSet.insert(p);
    }
  }
  node._parent = parent;
}

ObjectStatNode* NEAlarmNodeManager::addNode(const std::string& child, const std::string& parent) {
  return addChain(child, parent, false);
}

ObjectStatNode* NEAlarmNodeManager::addChain(const std::string& child, const std::string& parent,
                                             bool childAbsent) {
  if (!CAlmValidCheck::isFDNValid(child) || !CAlmValidCheck::isFDNValid(parent)) {
    RT_TRACE(TRACE_ERROR, "NEAlarmNodeManager::addNode, invalid fdn:child:%s,parent:%s",
             child.c_str(), parent.c_str());
    return nullptr;
  }
  const char splitter = CQuilmSettingOP::instance()->getFDNSplitter();
  if (m_load.active && splitter != m_load.splitter) {
    endLoad();  // the chains made so far were cut at another splitter
  }
  const bool splitterEnded = !child.empty() && child.back() == splitter;

  const bool childIsNe = child == parent;
  const char childKind = childIsNe ? NODE_TYPE_NE : NODE_TYPE_OBJECT;
  bool made = childAbsent;
  NodeMap::iterator it = childAbsent ? insertNode(child, childKind, m_statNodes.end())
                                     : ensureNode(child, childKind, made, m_statNodes.end());
  ObjectStatNode* const first = &it->second;
  m_newNodesSet.insert(first);
  if (childIsNe) {
    return first;
  }
  // Walk up one key at a time; an existing node keeps its kind, counts and
  // flags, and only gets its parent link set.
  for (;;) {
    const std::string_view up = parentKey(it->first, splitter, splitterEnded);
    if (up.empty()) {
      break;  // child does not lie below parent: the chain ends here
    }
    bool upIsNe = up == parent;
    bool upMade = false;
    // A new node's key sorts right before its child's, as a rule.
    NodeMap::iterator upIt = ensureNode(up, upIsNe ? NODE_TYPE_NE : NODE_TYPE_OBJECT, upMade, it);
    setParent(it->second, &upIt->second, made);
    m_newNodesSet.insert(&upIt->second);
    if (!upIsNe && !upMade && neOnChainInLoad(upIt->second, child, parent)) {
      // The rest of the walk would find every node up to the NE with its
      // parent link set (each the cut of its key) and recorded (every node
      // of a load is): only the NE's hook is left to do.
      const NodeMap::iterator ne = lookup(parent);
      if (ne != m_statNodes.end()) {
        upIt = ne;
        upIsNe = true;
      }
    }
    if (upIsNe) {
      // The NE is hooked under an existing node above it; none is created.
      const std::string_view above = parentKey(upIt->first, splitter, splitterEnded);
      if (!above.empty()) {
        const NodeMap::iterator aboveIt = lookup(above);
        if (aboveIt != m_statNodes.end()) {
          setParent(upIt->second, &aboveIt->second, upMade);
        }
      }
      if (m_load.active) {
        noteNeOnChain(first, &upIt->second, parent.size());
      }
      break;
    }
    it = upIt;
    made = upMade;
  }
  if (!m_load.active) {
    markBelowDeleted(first);
  }
  return first;
}

void NEAlarmNodeManager::markBelowDeleted(ObjectStatNode* first) {
  // Nodes below a node marked deleted are marked with it (delNode marks the
  // whole subtree), so a node found unmarked below a marked one was made
  // since, by the chain just built. It belongs to the deleted subtree: were
  // it counted, its alarms would be counted into the marked nodes above it,
  // whose counts the collection then erases while the nodes above those
  // keep them, and taking such an alarm out later would drive re-made
  // nodes below zero.
  const ObjectStatNode* marked = first;
  while (marked != nullptr && !marked->_bdelete) {
    marked = marked->_parent;
  }
  if (marked == nullptr || marked == first) {
    return;
  }
  reshaped();
  for (ObjectStatNode* p = first; p != marked; p = p->_parent) {
    if (!p->_bdelete) {
      markDeleted(*p);
      RT_TRACE(TRACE_INFO, "NEAlarmNodeManager::addNode, below a deleted node: %s",
               p->_oid.c_str());
    }
  }
}

void NEAlarmNodeManager::markDeleted(ObjectStatNode& node) {
  std::fill(node._counts.begin(), node._counts.end(), 0L);
  node._bdelete = true;
  m_newNodesSet.insert(&node);
}

std::vector<ObjectStatNode*> NEAlarmNodeManager::topsAtOrBelow(const std::string& oid) {
  std::vector<ObjectStatNode*> tops;
  const char splitter = CQuilmSettingOP::instance()->getFDNSplitter();
  for (NodeMap::iterator it = m_statNodes.lower_bound(oid);
       it != m_statNodes.end() && startsWith(it->first, oid); ++it) {
    if (!atOrBelow(it->first, oid, splitter)) {
      continue;
    }
    const ObjectStatNode* parent = it->second._parent;
    if (parent == nullptr || !atOrBelow(parent->_oid, oid, splitter)) {
      tops.push_back(&it->second);
    }
  }
  return tops;
}

bool NEAlarmNodeManager::atOrBelow(std::string_view key, std::string_view oid, char splitter) {
  if (!startsWith(key, oid)) {
    return false;
  }
  if (key.size() == oid.size()) {
    return true;
  }
  return (!oid.empty() && oid.back() == splitter) || key[oid.size()] == splitter;
}

bool NEAlarmNodeManager::neOnChainInLoad(const ObjectStatNode& node, const std::string& fdn,
                                         const std::string& ne) const {
  return m_load.active && node._maxLevel > 0 && node._maxLevel == static_cast<long>(ne.size()) &&
         fdn.compare(0, ne.size(), ne) == 0;
}

void NEAlarmNodeManager::noteNeOnChain(ObjectStatNode* node, const ObjectStatNode* ne,
                                       size_t neLength) {
  const long length = static_cast<long>(neLength);
  for (ObjectStatNode* p = node; p != nullptr && p->_maxLevel != length; p = p->_parent) {
    p->_maxLevel = length;
    if (p == ne) {
      break;
    }
  }
}

void NEAlarmNodeManager::addNode(const ObjectStatNode& node) {
  endLoad();  // a filed copy brings counts of its own
  reshaped();
  // Parent links are made only by the chain builder: a foreign _parent could
  // point at a node that this map does not hold or that it erases later.
  const auto inserted = m_statNodes.try_emplace(node._oid, node);
  if (inserted.second) {
    inserted.first->second._parent = nullptr;
    m_index.emplace(inserted.first->first, inserted.first);
    m_order.added(&inserted.first->second);
  }
  m_newNodesSet.insert(&inserted.first->second);
}

ObjectStatNode* NEAlarmNodeManager::findNode(const StatusAlm_t& alm) {
  bool settled = false;
  return find(alm, settled);
}

ObjectStatNode* NEAlarmNodeManager::findNode(const StatusAlm_t& alm, NodeRef& ref) {
  if (ref.node != nullptr && ref.epoch == m_epoch && !m_load.active) {
    return ref.node;
  }
  bool settled = false;
  ObjectStatNode* const node = find(alm, settled);
  // Taken after the lookup, which may have re-linked a chain.
  ref.node = settled ? node : nullptr;
  ref.epoch = m_epoch;
  return node;
}

ObjectStatNode* NEAlarmNodeManager::find(const StatusAlm_t& alm, bool& settled) {
  // An alarm without an object FDN is counted on its NE.
  const std::string& objectFdn = alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN;
  const NodeMap::iterator object = lookup(objectFdn);
  if (object == m_statNodes.end()) {
    // Known to be missing: the chain is built without looking it up again.
    return addChain(objectFdn, alm.strNEFDN, true);
  }
  // The NE's node is on the object's chain exactly when a node of the chain
  // carries the NE's key (keys are unique): one lookup instead of two for
  // every alarm on a known object.
  ObjectStatNode& node = object->second;
  if (neOnChainInLoad(node, objectFdn, alm.strNEFDN)) {
    settled = true;
    return &node;
  }
  for (const ObjectStatNode* p = &node; p != nullptr; p = p->_parent) {
    if (p->_oid == alm.strNEFDN) {
      if (m_load.active) {
        node._maxLevel = static_cast<long>(alm.strNEFDN.size());
      }
      settled = true;
      return &node;
    }
  }
  // Not on the chain: an existing NE node is reported as before.
  const NodeMap::iterator ne = lookup(alm.strNEFDN);
  if (ne != m_statNodes.end()) {
    object->second.isParentNode(&ne->second);
  }
  return addNode(objectFdn, alm.strNEFDN);
}

const ObjectStatNode* NEAlarmNodeManager::filedNode(std::string_view key) const {
  const auto hit = m_index.find(key);
  return hit == m_index.end() ? nullptr : &hit->second->second;
}

ObjectStatNode* NEAlarmNodeManager::filedNode(std::string_view key) {
  const auto hit = m_index.find(key);
  return hit == m_index.end() ? nullptr : &hit->second->second;
}

long NEAlarmNodeManager::getNode(const std::string& oid, ObjectStatNode& out) const {
  return nodemap::getNode(m_statNodes, oid, out);
}

void NEAlarmNodeManager::getNodeLike(const std::string& fdn, std::list<ObjectStatNode>& out,
                                     long& timestamp) const {
  nodemap::getNodeLike(m_statNodes, fdn, out, timestamp);
}

void NEAlarmNodeManager::getAllNodes(std::list<ObjectStatNode>& out, long& timestamp) const {
  nodemap::getAllNodes(m_statNodes, out, timestamp);
}

void NEAlarmNodeManager::getAllNodes(NodeSnapshots& out, long& timestamp) const {
  if (!m_order.walkable()) {
    nodemap::getAllNodes(m_statNodes, out, timestamp);
    return;
  }
  // As nodemap::getAllNodes, in the same key order.
  const int32_t now = ObjectStatNode::currentTimestamp();
  out.clear();
  m_order.forEach([&out, timestamp](const ObjectStatNode* node) {
    if (node->_timestamp >= timestamp) {
      out.add(*node);
    }
  });
  timestamp = now;
}

void NEAlarmNodeManager::prepareOrder() { m_order.prepare(m_statNodes); }

void NEAlarmNodeManager::getMOMaxLevel(std::list<MOMaxLevel_t>& out) {
  nodemap::getMOMaxLevel(m_statNodes, out);
}

void NEAlarmNodeManager::resetMOMaxLevelChange(const std::string& oid) {
  if (oid.empty()) {
    for (auto& entry : m_statNodes) {
      flagMaxLevelForReport(entry.second);
    }
    return;
  }
  const NodeMap::iterator it = m_statNodes.find(oid);
  if (it != m_statNodes.end()) {
    flagMaxLevelForReport(it->second);
  }
}

void NEAlarmNodeManager::setStatNodeTimestamp(const std::string& oid) {
  if (oid.empty()) {
    RT_TRACE(TRACE_ERROR, "setStatNodeTimestamp, oid is NULL");
    return;
  }
  const NodeMap::iterator it = m_statNodes.find(oid);
  if (it == m_statNodes.end()) {
    return;
  }
  it->second._timestamp = ObjectStatNode::currentTimestamp();
  RT_TRACE(TRACE_DEBUG, "setStatNodeTimestamp, oid:%s", oid.c_str());
}

void NEAlarmNodeManager::delNode(const std::string& oid) {
  RT_FUNC_TRACE("NEAlarmNodeManager::delNode");
  const char splitter = CQuilmSettingOP::instance()->getFDNSplitter();
  const NodeMap::iterator it = m_statNodes.find(oid);
  if (it == m_statNodes.end()) {
    RT_TRACE(TRACE_ERROR, "NEAlarmNodeManager::delNode, not find the node:%s", oid.c_str());
    return;
  }
  reshaped();
  markDeleted(it->second);
  RT_TRACE(TRACE_INFO, "NEAlarmNodeManager::delNode, oid:%s", oid.c_str());

  // Descendants' keys begin with oid, so they follow it directly in key
  // order; a key such as 1.20 shares the prefix of 1.2 but is no descendant.
  for (NodeMap::iterator child = std::next(it);
       child != m_statNodes.end() && startsWith(child->first, oid); ++child) {
    if (atOrBelow(child->first, oid, splitter)) {
      markDeleted(child->second);
      RT_TRACE(TRACE_INFO, "NEAlarmNodeManager::delNode, child oid:%s", child->first.c_str());
    }
  }
}

void NEAlarmNodeManager::getNewNodes(std::list<ObjectStatNode>& out) {
  out.clear();
  // Copy first, drop afterwards: every copy shows its node as it was
  // reported, deleted nodes keep _bdelete set so the report tells the
  // deletion.
  for (const ObjectStatNode* node : m_newNodesSet.ordered()) {
    out.push_back(*node);
  }
  dropDeleted("NEAlarmNodeManager::getNewNodes");
}

void NEAlarmNodeManager::getNewNodes(NodeSnapshots& out) {
  out.clear();
  for (const ObjectStatNode* node : m_newNodesSet.ordered()) {
    out.add(*node);
  }
  dropDeleted("NEAlarmNodeManager::getNewNodes");
}

void NEAlarmNodeManager::clearNewNodesSet() { dropDeleted("NEAlarmNodeManager::clearNewNodesSet"); }

void NEAlarmNodeManager::dropDeleted(const char* caller) {
  m_newNodesSet.drain([this, caller](ObjectStatNode* node) {
    if (node->_bdelete) {
      RT_TRACE(TRACE_INFO, "%s, remove oid:%s", caller, node->_oid.c_str());
      eraseNode(m_statNodes.find(node->_oid));
    }
  });
}

void NEAlarmNodeManager::eraseNode(NodeMap::iterator it) {
  if (it == m_statNodes.end()) {
    return;
  }
  // Every node below a deleted node is marked and erased with it; should one
  // still point at it, its key extends the erased key, so it lies in the
  // range that follows: unlinked, it is re-linked by the next findNode.
  reshaped();
  m_order.erased();
  const ObjectStatNode* const erased = &it->second;
  for (NodeMap::iterator child = std::next(it);
       child != m_statNodes.end() && startsWith(child->first, it->first); ++child) {
    if (child->second._parent == erased) {
      child->second._parent = nullptr;
    }
  }
  m_index.erase(it->first);
  m_statNodes.erase(it);
}

void NEAlarmNodeManager::zeroCounts() {
  for (auto& entry : m_statNodes) {
    ObjectStatNode& node = entry.second;
    if (node.anyCount()) {
      std::fill(node._counts.begin(), node._counts.end(), 0L);
      node.judgeMaxLevelChange();
      m_newNodesSet.insert(&node);
    }
  }
}

void NEAlarmNodeManager::clear() {
  RT_FUNC_TRACE("NEAlarmNodeManager::clear");
  reshaped();
  m_load = Load();
  m_newNodesSet.forget();
  m_index.clear();
  m_statNodes.clear();
  m_order.reset();
}

namespace {

uint32_t parentLength(const ObjectStatNode& node) {
  return node._parent == nullptr ? NEAlarmNodeManager::NO_PARENT
                                 : static_cast<uint32_t>(node._parent->_oid.size());
}

}  // namespace

bool NEAlarmNodeManager::copyAfter(bool first, std::string& after, size_t max, NodeSnapshots& out,
                                   std::vector<uint32_t>* parents) const {
  if (parents == nullptr) {
    return nodemap::copyAfter(m_statNodes, first, after, max, out);
  }
  auto it = first ? m_statNodes.begin() : m_statNodes.upper_bound(after);
  for (size_t n = 0; it != m_statNodes.end() && n < max; ++it, ++n) {
    out.add(it->second);
    parents->push_back(parentLength(it->second));
    after = it->first;
  }
  return it != m_statNodes.end();
}

void NEAlarmNodeManager::copyChain(std::string_view key, NodeSnapshots& out,
                                   std::unordered_set<const ObjectStatNode*>& seen,
                                   std::vector<uint32_t>* parents) const {
  const auto hit = m_index.find(key);
  if (hit == m_index.end()) {
    return;
  }
  for (const ObjectStatNode* p = &hit->second->second; p != nullptr; p = p->_parent) {
    if (!seen.insert(p).second) {
      return;  // the rest of the chain is copied already
    }
    out.add(*p);
    if (parents != nullptr) {
      parents->push_back(parentLength(*p));
    }
  }
}

void NEAlarmNodeManager::beginLoad() {
  if (!m_statNodes.empty()) {
    return;
  }
  m_load = Load();
  m_load.active = true;
  m_order.invalidate();  // built by the roll-up
  m_load.splitter = CQuilmSettingOP::instance()->getFDNSplitter();
  m_load.levels = ObjectStatNode::getLevelCount();
  m_load.cells = static_cast<size_t>(ObjectStatNode::getStatusCount() * m_load.levels);
}

bool NEAlarmNodeManager::loadCount(ObjectStatNode* node, int status, int level) {
  if (!m_load.active || !ObjectStatNode::validPair(status, level)) {
    return false;
  }
  const long index = ObjectStatNode::matrixIndex(status, level);
  const int32_t now = ObjectStatNode::currentTimestamp();
  if ((m_load.stamped && now < m_load.lastStamp) ||
      ObjectStatNode::getLevelCount() != m_load.levels) {
    endLoad();  // the clock went back, or the level count changed
  } else if (index >= 0 && static_cast<size_t>(index) < m_load.cells) {
    node->loadAlarm(index, now);
    m_load.stamped = true;
    m_load.lastStamp = now;
    return true;
  }
  // Counted up the chain; a cell outside every node's vector is traced on
  // each node of the chain and counts nothing, as alarm by alarm.
  ObjectStatNode::countValidChain(node, status, level, index, 1, now,
                                  [this](ObjectStatNode* p) { setNewNode(p); });
  return true;
}

void NEAlarmNodeManager::endLoad() {
  if (!m_load.active) {
    return;
  }
  m_load.active = false;
  // A node's key extends its parent's key, so it sorts after it: walked
  // backwards, the map gives every node after all the nodes below it, whose
  // cells it has then received. Every node was made during the load, hence
  // flagged for its maximum level and recorded as changed already. The same
  // walk lays down the key order (NodeOrder).
  m_order.beginBackwards(m_statNodes.size());
  for (auto it = m_statNodes.rbegin(); it != m_statNodes.rend(); ++it) {
    ObjectStatNode& node = it->second;
    node.judgeMaxLevelChange(m_load.levels);
    if (node._parent != nullptr) {
      node.rollUpInto(*node._parent);
    }
    m_order.placeBack(&node);
  }
  m_order.endBackwards();
}

void NEAlarmNodeManager::getStatNodes4Test() const {
  const std::string root = QuilmCommonUtils::quilmgetenv("QUILM_ROOT");
  if (root.empty()) {
    RT_TRACE(TRACE_ERROR, " Init QUILM_ROOT from env fail !");
    return;
  }
  std::ofstream file(root + "/var/logs/rtstatInfo.log", std::ios::out | std::ios::app);
  if (!file) {
    return;
  }
  file << "statistic node size:" << m_statNodes.size() << '\n'
       << "index  Key(oid)\t\tValue(ObjectStatNode)\n"
       << std::string(76, '-') << '\n';

  // The cells are laid out by the host's level count, as the dump's readers
  // expect; a cell outside the node's vector is not read.
  const long levels = CRecStringMap::Instance()->getAlmLevelCount();
  long index = 1;
  for (const auto& entry : m_statNodes) {
    const ObjectStatNode& node = entry.second;
    std::string fdn;
    ProductCustomizeModuleManager::instance()->oid2Fdn(node._oid, fdn);
    file << index << "      " << entry.first << "\t   nefdn:" << fdn
         << "  timestamp:" << node._timestamp << '\n';
    for (long status = 1; status <= 3; ++status) {
      for (long level = 1; level <= levels; ++level) {
        const long cell = (status - 1) * levels + level - 1;
        if (cell < static_cast<long>(node._counts.size()) && node._counts[cell] != 0) {
          file << "\t\t\t status=" << status << ", level=" << level
               << ", num=" << node._counts[cell] << '\n';
        }
      }
    }
    ++index;
  }
  file.flush();
}

}  // namespace quilmfm
