// The record of changed nodes of a node manager: the nodes that the next
// report must carry, each at most once, handed out in address order (the
// order of an ordered set of node pointers).
//
// Recording costs one test for a node already recorded: a recorded node
// carries ObjectStatNode::_queued, which copies of the node never inherit.
// The order is made only when the record is read, by sorting the pointers.
//
// Thread safety: none of its own. The owning manager's holder lock guards
// the record and the marks of the recorded nodes. Every recorded node must
// stay alive until it is handed out by drain() or forgotten by forget().
#ifndef RTSTAT_MODEL_CHANGEDNODESET_H
#define RTSTAT_MODEL_CHANGEDNODESET_H

#include <algorithm>
#include <functional>
#include <vector>

#include "model/ObjectStatNode.h"

namespace quilmfm {

class ChangedNodeSet {
 public:
  ChangedNodeSet() = default;
  ChangedNodeSet(const ChangedNodeSet&) = delete;
  ChangedNodeSet& operator=(const ChangedNodeSet&) = delete;

  // Records node unless it is recorded already.
  void insert(ObjectStatNode* node) {
    if (!node->_queued.value) {
      node->_queued.value = true;
      m_nodes.push_back(node);
    }
  }

  bool empty() const { return m_nodes.empty(); }
  size_t size() const { return m_nodes.size(); }

  // The recorded nodes in address order; the record stays as it is.
  const std::vector<ObjectStatNode*>& ordered() {
    std::sort(m_nodes.begin(), m_nodes.end(), std::less<ObjectStatNode*>());
    return m_nodes;
  }

  // Empties the record, handing every node to visit in address order. The
  // node is no longer recorded when visit runs, so visit may destroy it.
  template <class Visit>
  void drain(Visit visit) {
    ordered();
    for (ObjectStatNode* node : m_nodes) {
      node->_queued.value = false;
      visit(node);
    }
    m_nodes.clear();
  }

  // Empties the record without touching the nodes (they are going away).
  void forget() { m_nodes.clear(); }

  // Takes node out of the record, if it is in it (a linear search: for a
  // node about to be destroyed, seldom).
  void erase(ObjectStatNode* node) {
    if (!node->_queued.value) {
      return;
    }
    node->_queued.value = false;
    m_nodes.erase(std::find(m_nodes.begin(), m_nodes.end(), node));
  }

  void swap(ChangedNodeSet& other) noexcept { m_nodes.swap(other.m_nodes); }

 private:
  std::vector<ObjectStatNode*> m_nodes;  // guarded by the owner's holder lock
};

}  // namespace quilmfm

#endif
