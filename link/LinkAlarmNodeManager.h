// The link node set: one count node per link, filed under the link's FDN,
// and the set of link nodes changed since the changes were last collected.
//
// Thread safety: the manager has no lock. It lives inside the link statistic
// holder, whose m_rwLock guards every call: write mode for every operation
// that may file, change, queue or erase a node (filedNode, findNode, both
// addNode, delNode, setNewNode, getNewNodes, clearNewNodesSet,
// getMOMaxLevel, resetLinkMaxLevelChange, clear); getNode, getNodeLike,
// getAllNodes and empty only read. Pointers returned by filedNode, findNode and
// addNode(oid) are valid only while that lock is held: the next collection
// may erase the node.
//
// Invariants between calls: every filed node has _oid equal to its key,
// _nodeType 1 and no parent; every pointer in m_newNodesSet refers to a node
// filed in m_statNodes; m_index holds exactly the filed keys, each with its
// node; a node marked deleted has zero counts and is queued, and the next
// getNewNodes or clearNewNodesSet erases it.
//
// Copying: not offered. A copy would have to re-point its change set at its
// own nodes, and the library never copies a manager.
#ifndef RTSTAT_LINK_LINKALARMNODEMANAGER_H
#define RTSTAT_LINK_LINKALARMNODEMANAGER_H

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/FMRecords.h"
#include "model/ChangedNodeSet.h"
#include "model/NodeSnapshots.h"
#include "model/ObjectStatNode.h"

namespace quilmfm {

class LinkAlarmNodeManager {
 public:
  LinkAlarmNodeManager() = default;
  ~LinkAlarmNodeManager() = default;
  LinkAlarmNodeManager(const LinkAlarmNodeManager&) = delete;
  LinkAlarmNodeManager& operator=(const LinkAlarmNodeManager&) = delete;

  // Files and queues a new node for oid. Null for an empty oid or an oid
  // already filed (the filed node is left alone and not queued).
  ObjectStatNode* addNode(const std::string& oid);
  // Files a copy of node under its _oid unless that key is filed, and queues
  // the node filed under the key.
  void addNode(const ObjectStatNode& node);
  // The node filed under oid, or null; files nothing.
  ObjectStatNode* filedNode(const std::string& oid);
  // The node of the alarm's link, filed and queued on the link's first alarm;
  // null when the alarm has no link. A node marked deleted is returned too.
  ObjectStatNode* findNode(const StatusAlm_t& alm);
  // FM_OK and a snapshot of the node in out (out keeps its _bdelete);
  // FM_NODE_NOT_EXIST, out untouched, when oid is not filed.
  long getNode(const std::string& oid, ObjectStatNode& out) const;
  // Zeroes the node's counts, marks it deleted and queues it.
  void delNode(const std::string& oid);
  // Appends snapshots (with _bdelete false) of the nodes at or below fdn
  // whose _timestamp <= ts; ts becomes the time of the call.
  void getNodeLike(const std::string& fdn, std::list<ObjectStatNode>& out, long& ts) const;
  // Replaces out by copies of the nodes whose _timestamp >= ts; ts becomes
  // the time of the call.
  void getAllNodes(std::list<ObjectStatNode>& out, long& ts) const;
  // The same into compact copies (out is emptied first).
  void getAllNodes(NodeSnapshots& out, long& ts) const;
  // Replaces out by the nodes whose maximum level changed, and clears their
  // flags.
  void getMOMaxLevel(std::list<MOMaxLevel_t>& out);
  // Sets _maxLevelChanged again on the node of oid, or on every node when
  // oid is empty, so that the next getMOMaxLevel reports it again.
  void resetLinkMaxLevelChange(const std::string& oid);
  // Queues node for the next collection.
  void setNewNode(ObjectStatNode* node);
  // Replaces out by copies of the queued nodes, erases the deleted ones and
  // empties the queue.
  void getNewNodes(std::list<ObjectStatNode>& out);
  // Erases the queued deleted nodes unreported and empties the queue.
  void clearNewNodesSet();
  // Drops every node and the queue.
  void clear();
  // True when no node is filed.
  bool empty() const { return m_statNodes.empty(); }

  // --- Copies for an audit (process/StatisticAudit.h) ---
  // How often a node's cells changed other than by an alarm counted on it:
  // a node filed through addNode (with counts of the caller's), marked
  // deleted or erased, or every node dropped.
  uint64_t shapeChanges() const { return m_shapeChanges; }
  // nodemap::copyAfter over the links.
  bool copyAfter(bool first, std::string& after, size_t max, NodeSnapshots& out) const;
  // Appends a copy of the node filed under oid, if any.
  void copyNode(const std::string& oid, NodeSnapshots& out) const;

 private:
  // Erases the filed node (its _oid is its key).
  void erase(const ObjectStatNode* node);

  std::map<std::string, ObjectStatNode> m_statNodes;  // guarded by the holder's m_rwLock
  // Every node of m_statNodes by its key (views of the map's keys, erased
  // from here first): the per-alarm lookups hash the link's FDN instead of
  // searching the map. Guarded by the holder's m_rwLock.
  std::unordered_map<std::string_view, ObjectStatNode*> m_index;
  ChangedNodeSet m_newNodesSet;                       // guarded by the holder's m_rwLock
  uint64_t m_shapeChanges = 0;                        // guarded by the holder's m_rwLock
};

}  // namespace quilmfm

#endif
