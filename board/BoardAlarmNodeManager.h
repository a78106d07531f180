// The board node set of one NE: one count node per watched board, in the
// order the boards were added, and the set of nodes whose counts changed.
//
// Thread safety: no lock of its own. Every call comes from the statistic
// holder that owns the manager (RealTimeAlarmStatistic<BoardAlarmNodeManager>)
// with the holder's m_rwLock held: write mode for everything but getAllNodes.
//
// Invariant: every pointer in m_newNodesSet points at a node of m_statNodes.
// delNode drops the removed node's entry, and a copy maps the source's
// entries onto its own nodes, so the set never refers to a node it does not
// own. Board nodes have no parent: a count change never reaches another node.
#ifndef RTSTAT_BOARD_BOARDALARMNODEMANAGER_H
#define RTSTAT_BOARD_BOARDALARMNODEMANAGER_H

#include <list>
#include <set>
#include <string>

#include "host/FMRecords.h"
#include "model/ObjectStatNode.h"

namespace quilmfm {

class BoardAlarmNodeManager {
 public:
  BoardAlarmNodeManager() = default;
  ~BoardAlarmNodeManager() = default;
  // The copy holds its own nodes; its new-node set marks the copies of the
  // nodes marked in the source.
  BoardAlarmNodeManager(const BoardAlarmNodeManager& other);
  BoardAlarmNodeManager& operator=(const BoardAlarmNodeManager& other);

  // Appends a board node (node type 1) and returns it; a second node with an
  // oid already present is appended all the same.
  ObjectStatNode* addNode(const std::string& oid);
  // Removes the first node whose oid equals oid exactly.
  void delNode(const std::string& oid);
  // The first node, in list order, whose oid matchObject matches with the
  // alarm's object; null (and a level-5 trace) when none does.
  ObjectStatNode* findNode(const StatusAlm_t& alarm);
  // Appends a copy of every node to out, in list order.
  void getAllNodes(std::list<ObjectStatNode>& out) const;
  // Drops every node and the record of new nodes.
  void clear();

  // Records node as changed (once).
  void setNewNode(ObjectStatNode* node);
  // Replaces out by copies of the changed nodes and forgets them.
  void getNewNodes(std::list<ObjectStatNode>& out);
  void clearNewNodesSet();

 private:
  std::list<ObjectStatNode> m_statNodes;    // guarded by the holder's m_rwLock
  std::set<ObjectStatNode*> m_newNodesSet;  // guarded by the holder's m_rwLock
};

}  // namespace quilmfm

#endif
