/*
 * Keeps one count node per link in a std::map keyed by FDN, plus an unordered index of string
 * views onto the map's own keys so that per-alarm lookups hash instead of searching the tree, and
 * a change set of nodes to report. addNode and findNode file nodes into all three structures.
 * delNode only zeroes a node and marks it. The node is erased when getNewNodes or clearNewNodesSet
 * drains the change set. Single-node erasures go through erase, which drops the index entry before
 * the map entry. m_shapeChanges counts filings through addNode, deletions, erasures and clear.
 */
#include "link/LinkAlarmNodeManager.h"

#include <algorithm>

#include "host/FMResult.h"
#include "host/HostServices.h"
#include "model/NodeMapQueries.h"
#include "model/Trace.h"

namespace quilmfm {

namespace {
constexpr char LINK_NODE_TYPE = 1;
}  // namespace

ObjectStatNode* LinkAlarmNodeManager::addNode(const std::string& oid) {
  RT_FUNC_TRACE("LinkAlarmNodeManager::addNode");
  if (oid.empty()) {
    return nullptr;
  }
  // try_emplace builds the node from (oid, 1) only when the key is absent; filed false means an
  // existing node, which is neither returned nor queued.
  auto [it, filed] = m_statNodes.try_emplace(oid, oid, LINK_NODE_TYPE);
  if (!filed) {
    return nullptr;
  }
  // The index key views the map's key; std::map never moves a node when others are inserted or
  // erased, so the view stays valid until erase or clear.
  m_index.emplace(it->first, &it->second);
  ++m_shapeChanges;
  m_newNodesSet.insert(&it->second);
  return &it->second;
}

void LinkAlarmNodeManager::addNode(const ObjectStatNode& node) {
  RT_FUNC_TRACE("LinkAlarmNodeManager::addNode(node)");
  // Counted even when the key is already filed and nothing is inserted.
  ++m_shapeChanges;
  auto [it, filed] = m_statNodes.try_emplace(node._oid, node);
  if (filed) {
    m_index.emplace(it->first, &it->second);
  }
  // Queues whichever node is filed under the key, including an existing one, not the caller's
  // argument.
  m_newNodesSet.insert(&it->second);
}

ObjectStatNode* LinkAlarmNodeManager::filedNode(const std::string& oid) {
  const auto hit = m_index.find(oid);
  return hit == m_index.end() ? nullptr : hit->second;
}

ObjectStatNode* LinkAlarmNodeManager::findNode(const StatusAlm_t& alm) {
  if (alm.strLinkFDN.empty()) {
    return nullptr;
  }
  // A hash lookup: this runs for every link alarm of a storm.
  const auto hit = m_index.find(alm.strLinkFDN);
  if (hit != m_index.end()) {
    return hit->second;
  }
  // Not counted in m_shapeChanges: this node's cells change only through the alarm the caller
  // counts on it next.
  auto it = m_statNodes.try_emplace(alm.strLinkFDN, alm.strLinkFDN, LINK_NODE_TYPE).first;
  m_index.emplace(it->first, &it->second);
  m_newNodesSet.insert(&it->second);
  return &it->second;
}

long LinkAlarmNodeManager::getNode(const std::string& oid, ObjectStatNode& out) const {
  return nodemap::getNode(m_statNodes, oid, out);
}

void LinkAlarmNodeManager::delNode(const std::string& oid) {
  RT_FUNC_TRACE("LinkAlarmNodeManager::delNode");
  auto it = m_statNodes.find(oid);
  if (it == m_statNodes.end()) {
    // The text names the board manager; log readers know it by that name.
    RT_TRACE(TRACE_ERROR,
             "BoardAlarmNodeManager::delNode, Can't find the node require be deleted! %s",
             oid.c_str());
    return;
  }
  ++m_shapeChanges;
  ObjectStatNode& node = it->second;
  // The node stays filed until the next drain, so the deletion is reported once with zero counts
  // and _bdelete set.
  std::fill(node._counts.begin(), node._counts.end(), 0L);
  node._bdelete = true;
  m_newNodesSet.insert(&node);
}

void LinkAlarmNodeManager::getNodeLike(const std::string& fdn, std::list<ObjectStatNode>& out,
                                       long& ts) const {
  nodemap::getNodeLike(m_statNodes, fdn, out, ts);
}

void LinkAlarmNodeManager::getAllNodes(std::list<ObjectStatNode>& out, long& ts) const {
  nodemap::getAllNodes(m_statNodes, out, ts);
}

void LinkAlarmNodeManager::getAllNodes(NodeSnapshots& out, long& ts) const {
  nodemap::getAllNodes(m_statNodes, out, ts);
}

void LinkAlarmNodeManager::getMOMaxLevel(std::list<MOMaxLevel_t>& out) {
  nodemap::getMOMaxLevel(m_statNodes, out);
}

void LinkAlarmNodeManager::resetLinkMaxLevelChange(const std::string& oid) {
  if (!oid.empty()) {
    auto it = m_statNodes.find(oid);
    if (it == m_statNodes.end()) {
      return;
    }
    // Only the flag is set; _maxLevel is kept, so the next getMOMaxLevel reports the current level
    // again.
    it->second._maxLevelChanged = true;
    RT_TRACE(TRACE_DEBUG, "resetLinkMaxLevelChange, oid:%s, maxlevel:%d", oid.c_str(),
             static_cast<int>(it->second._maxLevel));
    return;
  }
  for (auto& entry : m_statNodes) {
    ObjectStatNode& node = entry.second;
    node._maxLevelChanged = true;
    RT_TRACE(TRACE_DEBUG, "resetLinkMaxLevelChange, oid:%s, maxlevel:%d", node._oid.c_str(),
             static_cast<int>(node._maxLevel));
  }
}

void LinkAlarmNodeManager::setNewNode(ObjectStatNode* node) {
  if (node != nullptr) {
    m_newNodesSet.insert(node);
  }
}

void LinkAlarmNodeManager::getNewNodes(std::list<ObjectStatNode>& out) {
  out.clear();
  m_newNodesSet.drain([this, &out](ObjectStatNode* node) {
    // The copy is taken before erase, so the report still carries the deleted node.
    out.push_back(*node);
    if (node->_bdelete) {
      RT_TRACE(TRACE_INFO, "LinkAlarmNodeManager::getNewNodes, remove oid:%s", node->_oid.c_str());
      erase(node);
    }
  });
}

void LinkAlarmNodeManager::clearNewNodesSet() {
  m_newNodesSet.drain([this](ObjectStatNode* node) {
    if (node->_bdelete) {
      RT_TRACE(TRACE_INFO, "LinkAlarmNodeManager::clearNewNodesSet, remove oid:%s",
               node->_oid.c_str());
      erase(node);
    }
  });
}

void LinkAlarmNodeManager::clear() {
  RT_FUNC_TRACE("LinkAlarmNodeManager::clear");
  ++m_shapeChanges;
  // The queue is emptied before the map, so no queued pointer outlives its node.
  m_newNodesSet.forget();
  m_index.clear();
  m_statNodes.clear();
}

void LinkAlarmNodeManager::erase(const ObjectStatNode* node) {
  // Look the entry up before erasing: the key passed must not be the string
  // inside the node that the erasure destroys.
  auto it = m_statNodes.find(node->_oid);
  if (it != m_statNodes.end()) {
    ++m_shapeChanges;
    // The index entry goes first: its key is a view of it->first, which erasing the map entry
    // destroys.
    m_index.erase(it->first);
    m_statNodes.erase(it);
  }
}

bool LinkAlarmNodeManager::copyAfter(bool first, std::string& after, size_t max,
                                     NodeSnapshots& out) const {
  return nodemap::copyAfter(m_statNodes, first, after, max, out);
}

void LinkAlarmNodeManager::copyNode(const std::string& oid, NodeSnapshots& out) const {
  const auto it = m_statNodes.find(oid);
  if (it != m_statNodes.end()) {
    out.add(it->second);
  }
}

}  // namespace quilmfm
