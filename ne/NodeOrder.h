// The NE tree's nodes in key order, kept beside its ordered map for the walks
// over every node (the full query). Walking the map goes from node to node
// through the tree's links, each node a cache miss once the tree outgrows the
// caches, one miss after the other; walking this array knows the nodes ahead
// and asks the memory for them early.
//
// It is kept cheaply, not always: nodes made since it was built wait, in no
// order, in a short list, and a walk merges them in; a node erased (a rare
// event: a deleted object collected, the tree dropped) makes the order
// unknown until it is built again from the map (prepare). A load builds it
// during its roll-up.
//
// Invariant while known(): every node of the tree is either in m_sorted, in
// key order, or in m_added, once; no other node is in either.
//
// Thread safety: none of its own. The NE tree's holder lock guards it: the
// changes (added, erased, reset, invalidate, prepare, the load's building)
// need it in write mode, forEach in either mode.
#ifndef RTSTAT_NE_NODEORDER_H
#define RTSTAT_NE_NODEORDER_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "model/ObjectStatNode.h"

namespace quilmfm {

class NodeOrder {
 public:
  // Nodes made since the order was built that a walk merges in itself; with
  // more the walk needs prepare() first.
  static constexpr size_t MERGED_BY_WALK = 256;

  // The tree is empty: the order is known (and empty).
  void reset() {
    m_sorted.clear();
    m_added.clear();
    m_known = true;
  }
  // The order is no longer known (a node was erased, or a load began).
  void invalidate() {
    m_sorted.clear();
    m_sorted.shrink_to_fit();
    m_added.clear();
    m_added.shrink_to_fit();
    m_known = false;
  }
  bool known() const { return m_known; }
  // True when forEach may walk it as it is.
  bool walkable() const { return m_known && m_added.size() <= MERGED_BY_WALK; }

  // A node was made.
  void added(ObjectStatNode* node) {
    if (!m_known) {
      return;
    }
    // A tree that keeps growing is walked from the map until it is built
    // again, rather than keeping a list as long as the tree.
    if (m_added.size() >= m_sorted.size() + MERGED_BY_WALK) {
      invalidate();
      return;
    }
    m_added.push_back(node);
  }
  // A node is about to be erased.
  void erased() {
    if (m_known) {
      invalidate();
    }
  }

  // Builds the order from nodes (a map from key to node, walked in key
  // order) when it is not known, and merges the nodes made since.
  template <class Map>
  void prepare(Map& nodes) {
    if (!m_known || m_added.size() > m_sorted.size() / 4) {
      m_sorted.clear();
      m_sorted.reserve(nodes.size());
      for (auto& entry : nodes) {
        m_sorted.push_back(&entry.second);
      }
      m_added.clear();
      m_known = true;
      return;
    }
    if (m_added.empty()) {
      return;
    }
    std::vector<ObjectStatNode*> merged;
    merged.reserve(m_sorted.size() + m_added.size());
    forEach([&merged](ObjectStatNode* node) { merged.push_back(node); });
    m_sorted.swap(merged);
    m_added.clear();
  }

  // --- Built by a load's roll-up, which walks the tree backwards ---
  // Room for size nodes, filled from the back by placeBack.
  void beginBackwards(size_t size) {
    m_sorted.assign(size, nullptr);
    m_added.clear();
    m_known = false;
    m_back = size;
  }
  void placeBack(ObjectStatNode* node) { m_sorted[--m_back] = node; }
  // Known once every node was placed.
  void endBackwards() { m_known = m_back == 0; }

  // Calls visit(ObjectStatNode*) for every node in key order. Requires
  // walkable().
  template <class Visit>
  void forEach(Visit visit) const {
    // The nodes made since, in key order, each with its place in m_sorted:
    // a search of the sorted nodes each instead of a comparison at every
    // step of the walk.
    std::vector<ObjectStatNode*> added(m_added);
    std::sort(added.begin(), added.end(), byKey);
    std::vector<size_t> places;
    places.reserve(added.size());
    for (ObjectStatNode* node : added) {
      places.push_back(static_cast<size_t>(
          std::lower_bound(m_sorted.begin(), m_sorted.end(), node, byKey) - m_sorted.begin()));
    }
    size_t next = 0;
    const size_t n = m_sorted.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + AHEAD < n) {
        prefetchNode(m_sorted[i + AHEAD]);
      }
      if (i + AHEAD / 2 < n) {
        __builtin_prefetch(m_sorted[i + AHEAD / 2]->_oid.data());
      }
      for (; next < added.size() && places[next] == i; ++next) {
        visit(added[next]);
      }
      visit(m_sorted[i]);
    }
    for (; next < added.size(); ++next) {
      visit(added[next]);
    }
  }

 private:
  // How many nodes ahead of the walk are asked for.
  static constexpr size_t AHEAD = 16;

  static bool byKey(const ObjectStatNode* a, const ObjectStatNode* b) { return a->_oid < b->_oid; }
  static void prefetchNode(const ObjectStatNode* node) {
    const char* at = reinterpret_cast<const char*>(node);
    for (size_t offset = 0; offset < sizeof(ObjectStatNode); offset += 64) {
      __builtin_prefetch(at + offset);
    }
  }

  std::vector<ObjectStatNode*> m_sorted;  // in key order
  std::vector<ObjectStatNode*> m_added;   // made since m_sorted was built, in no order
  bool m_known = true;                    // the invariant above holds
  size_t m_back = 0;                      // slots of m_sorted not yet placed by placeBack
};

}  // namespace quilmfm

#endif
