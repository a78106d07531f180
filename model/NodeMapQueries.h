// Queries shared by the node managers that file their nodes in an ordered
// map from FDN to node (the NE tree and the link set). The caller holds its
// holder's lock: read mode for the const queries, write mode for the others.
#ifndef RTSTAT_MODEL_NODEMAPQUERIES_H
#define RTSTAT_MODEL_NODEMAPQUERIES_H

#include <cstdint>
#include <list>
#include <string>

#include "host/FMRecords.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "model/NodeSnapshots.h"
#include "model/ObjectStatNode.h"

namespace quilmfm {
namespace nodemap {

// Copies the node filed under oid into out (out keeps its own _bdelete):
// FM_OK, or FM_NODE_NOT_EXIST with out untouched.
template <class Map>
long getNode(const Map& nodes, const std::string& oid, ObjectStatNode& out) {
  const auto it = nodes.find(oid);
  if (it == nodes.end()) {
    return FM_NODE_NOT_EXIST;
  }
  const bool deleted = out._bdelete;
  out = it->second;
  out._bdelete = deleted;
  return FM_OK;
}

// Appends, in key order, copies (with _bdelete false) of the nodes at or below
// fdn whose time stamp is not later than timestamp; then sets timestamp to
// the time the call started. A key at or below fdn begins with fdn, so only
// the key range that starts at fdn is looked at.
template <class Map>
void getNodeLike(const Map& nodes, const std::string& fdn, std::list<ObjectStatNode>& out,
                 long& timestamp) {
  const int32_t now = ObjectStatNode::currentTimestamp();
  for (auto it = nodes.lower_bound(fdn);
       it != nodes.end() && it->first.compare(0, fdn.size(), fdn) == 0; ++it) {
    const ObjectStatNode& node = it->second;
    if (node._timestamp <= timestamp && CAlmValidCheck::isFdnParent(fdn, it->first, true)) {
      out.push_back(node);
      out.back()._bdelete = false;
    }
  }
  timestamp = now;
}

// A copy of node at the end of out: whole, or compact.
inline void appendCopy(std::list<ObjectStatNode>& out, const ObjectStatNode& node) {
  out.push_back(node);
}
inline void appendCopy(NodeSnapshots& out, const ObjectStatNode& node) { out.add(node); }

// Replaces out (a std::list<ObjectStatNode> or NodeSnapshots) by copies, in
// key order, of the nodes stamped at or after timestamp; then sets timestamp
// to the time the call started.
template <class Map, class Out>
void getAllNodes(const Map& nodes, Out& out, long& timestamp) {
  const int32_t now = ObjectStatNode::currentTimestamp();
  out.clear();
  for (const auto& entry : nodes) {
    if (entry.second._timestamp >= timestamp) {
      appendCopy(out, entry.second);
    }
  }
  timestamp = now;
}

// Appends to out, in key order, copies of up to max nodes whose keys sort
// after `after` (from the first node when first is true), and sets after to
// the last key copied. False when no node is left after the copied ones.
template <class Map>
bool copyAfter(const Map& nodes, bool first, std::string& after, size_t max, NodeSnapshots& out) {
  auto it = first ? nodes.begin() : nodes.upper_bound(after);
  for (size_t n = 0; it != nodes.end() && n < max; ++it, ++n) {
    out.add(it->second);
    after = it->first;
  }
  return it != nodes.end();
}

// Replaces out by the nodes whose maximum level changed since they were last
// reported, in key order, and clears their flags.
template <class Map>
void getMOMaxLevel(Map& nodes, std::list<MOMaxLevel_t>& out) {
  out.clear();
  for (auto& entry : nodes) {
    ObjectStatNode& node = entry.second;
    if (node._maxLevelChanged) {
      out.push_back(MOMaxLevel_t{node._oid, node._maxLevel});
      node._maxLevelChanged = false;
    }
  }
}

}  // namespace nodemap
}  // namespace quilmfm

#endif
