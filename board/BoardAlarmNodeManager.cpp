#include "board/BoardAlarmNodeManager.h"

#include <utility>

#include "host/HostServices.h"
#include "model/Trace.h"

namespace quilmfm {

namespace {
constexpr char BOARD_NODE_TYPE = 1;
}  // namespace

BoardAlarmNodeManager::BoardAlarmNodeManager(const BoardAlarmNodeManager& other)
    : m_statNodes(other.m_statNodes) {
  reindex();
  // The lists run in step: mark each copy whose source node is marked.
  auto mine = m_statNodes.begin();
  for (const ObjectStatNode& theirs : other.m_statNodes) {
    if (theirs._queued.value) {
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
    m_index.swap(copy.m_index);  // its keys view the nodes that moved with the list
    m_lengths.swap(copy.m_lengths);
    std::swap(m_nextRank, copy.m_nextRank);
  }
  return *this;
}

ObjectStatNode* BoardAlarmNodeManager::addNode(const std::string& oid) {
  RT_FUNC_TRACE("BoardAlarmNodeManager::addNode");
  m_statNodes.emplace_back(oid, BOARD_NODE_TYPE);
  index(m_statNodes.back());
  return &m_statNodes.back();
}

void BoardAlarmNodeManager::index(ObjectStatNode& node) {
  if (m_index.try_emplace(node._oid, Indexed{&node, m_nextRank++}).second) {
    const size_t length = node._oid.size();
    if (length >= m_lengths.size()) {
      m_lengths.resize(length + 1, 0);
    }
    ++m_lengths[length];
  }
}

void BoardAlarmNodeManager::reindex() {
  m_index.clear();
  m_lengths.clear();
  m_nextRank = 0;
  for (ObjectStatNode& node : m_statNodes) {
    index(node);
  }
}

void BoardAlarmNodeManager::delNode(const std::string& oid) {
  RT_FUNC_TRACE("BoardAlarmNodeManager::delNode");
  for (auto it = m_statNodes.begin(); it != m_statNodes.end(); ++it) {
    if (it->_oid == oid) {
      m_newNodesSet.erase(&*it);
      m_statNodes.erase(it);
      // Another node of the same oid may now be the first: nodes are removed
      // seldom, so the index is simply made anew.
      reindex();
      return;
    }
  }
  RT_TRACE(TRACE_ERROR,
           "BoardAlarmNodeManager::delNode, Can't find the node require be deleted! %s",
           oid.c_str());
}

ObjectStatNode* BoardAlarmNodeManager::findNode(const StatusAlm_t& alarm) {
  RT_FUNC_TRACE("BoardAlarmNodeManager::findNode");
  if (!m_index.empty()) {
    // matchObject(board, object) holds when board is object itself or object
    // cut right before one of its splitters: look up each such prefix and
    // keep the match that comes first in list order.
    const std::string_view object = alarm.strFDN;
    const char splitter = CQuilmSettingOP::instance()->getFDNSplitter();
    const Indexed* best = nullptr;
    const auto consider = [this, &best](std::string_view key) {
      if (key.size() >= m_lengths.size() || m_lengths[key.size()] == 0) {
        return;  // no board oid is that long
      }
      const auto hit = m_index.find(key);
      if (hit != m_index.end() && (best == nullptr || hit->second.rank < best->rank)) {
        best = &hit->second;
      }
    };
    consider(object);
    for (size_t pos = object.find(splitter); pos != std::string_view::npos;
         pos = object.find(splitter, pos + 1)) {
      consider(object.substr(0, pos));
    }
    if (best != nullptr) {
      return best->node;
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
  m_newNodesSet.forget();
  m_index.clear();
  m_lengths.clear();
  m_statNodes.clear();
}

void BoardAlarmNodeManager::setNewNode(ObjectStatNode* node) { m_newNodesSet.insert(node); }

void BoardAlarmNodeManager::getNewNodes(std::list<ObjectStatNode>& out) {
  out.clear();
  m_newNodesSet.drain([&out](const ObjectStatNode* node) { out.push_back(*node); });
}

void BoardAlarmNodeManager::clearNewNodesSet() {
  m_newNodesSet.drain([](const ObjectStatNode*) {});
}

}  // namespace quilmfm
