#include "board/BoardAlarmNodeManager.h"

#include "host/HostServices.h"
#include "model/Trace.h"

namespace quilmfm {

namespace {
constexpr char BOARD_NODE_TYPE = 1;
}  // namespace

BoardAlarmNodeManager::BoardAlarmNodeManager(const BoardAlarmNodeManager& other)
    : m_statNodes(other.m_statNodes) {
  // The lists run in step: mark each copy whose source node is marked.
  auto mine = m_statNodes.begin();
  for (const ObjectStatNode& theirs : other.m_statNodes) {
    ObjectStatNode* source = const_cast<ObjectStatNode*>(&theirs);
    if (other.m_newNodesSet.count(source) != 0) {
      m_newNodesSet.insert(&*mine);
    }
    ++mine;
  }
}

BoardAlarmNodeManager& BoardAlarmNodeManager::operator=(const BoardAlarmNodeManager& other) {
  if (this != &other) {
    // Swapping lists keeps the nodes where they are, so the copy's set stays
    // valid once it is ours.
    BoardAlarmNodeManager copy(other);
    m_statNodes.swap(copy.m_statNodes);
    m_newNodesSet.swap(copy.m_newNodesSet);
  }
  return *this;
}

ObjectStatNode* BoardAlarmNodeManager::addNode(const std::string& oid) {
  RT_FUNC_TRACE("BoardAlarmNodeManager::addNode");
  m_statNodes.emplace_back(oid, BOARD_NODE_TYPE);
  return &m_statNodes.back();
}

void BoardAlarmNodeManager::delNode(const std::string& oid) {
  RT_FUNC_TRACE("BoardAlarmNodeManager::delNode");
  for (auto it = m_statNodes.begin(); it != m_statNodes.end(); ++it) {
    if (it->_oid == oid) {
      m_newNodesSet.erase(&*it);
      m_statNodes.erase(it);
      return;
    }
  }
  RT_TRACE(TRACE_ERROR,
           "BoardAlarmNodeManager::delNode, Can't find the node require be deleted! %s",
           oid.c_str());
}

ObjectStatNode* BoardAlarmNodeManager::findNode(const StatusAlm_t& alarm) {
  RT_FUNC_TRACE("BoardAlarmNodeManager::findNode");
  for (ObjectStatNode& node : m_statNodes) {
    if (matchObject(node._oid, alarm.strFDN)) {
      return &node;
    }
  }
  RT_TRACE(TRACE_ERROR, "BoardAlarmNodeManager::findNode, Can't find the node! %s",
           alarm.strFDN.c_str());
  return nullptr;
}

void BoardAlarmNodeManager::getAllNodes(std::list<ObjectStatNode>& out) const {
  out.insert(out.end(), m_statNodes.begin(), m_statNodes.end());
}

void BoardAlarmNodeManager::clear() {
  RT_FUNC_TRACE("BoardAlarmNodeManager::clear");
  m_newNodesSet.clear();
  m_statNodes.clear();
}

void BoardAlarmNodeManager::setNewNode(ObjectStatNode* node) { m_newNodesSet.insert(node); }

void BoardAlarmNodeManager::getNewNodes(std::list<ObjectStatNode>& out) {
  out.clear();
  for (const ObjectStatNode* node : m_newNodesSet) {
    out.push_back(*node);
  }
  m_newNodesSet.clear();
}

void BoardAlarmNodeManager::clearNewNodesSet() { m_newNodesSet.clear(); }

}  // namespace quilmfm
