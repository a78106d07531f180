// The board node set of one NE: one count node per watched board, in the
// order the boards were added, and the set of nodes whose counts changed.
//
// Thread safety: no lock of its own. Every call comes from the statistic
// holder that owns the manager (RealTimeAlarmStatistic<BoardAlarmNodeManager>)
// with the holder's m_rwLock held: write mode for everything but getAllNodes.
//
// Invariants: every pointer in m_newNodesSet points at a node of m_statNodes.
// delNode drops the removed node's entry, and a copy maps the source's
// entries onto its own nodes, so the set never refers to a node it does not
// own. Board nodes have no parent: a count change never reaches another node.
// m_index holds exactly the distinct oids of m_statNodes, each with the
// first node in list order that has it and that node's rank; ranks grow in
// list order.
//
// The board of an alarm is the first node, in list order, that matchObject
// matches with the alarm's object: the node whose oid is the object itself or
// the object cut right before one of its splitters. So findNode looks up
// those few prefixes in m_index and takes the match of lowest rank instead
// of asking matchObject of every node (board_index_test checks the two
// against each other).
#ifndef RTSTAT_BOARD_BOARDALARMNODEMANAGER_H
#define RTSTAT_BOARD_BOARDALARMNODEMANAGER_H

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/FMRecords.h"
#include "model/ChangedNodeSet.h"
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
  struct Indexed {
    ObjectStatNode* node;
    uint64_t rank;  // position in list order (gaps after removals)
  };

  // Files node, the last one of the list, in m_index unless its oid is
  // there already.
  void index(ObjectStatNode& node);
  // Rebuilds m_index and the ranks from m_statNodes.
  void reindex();

  std::list<ObjectStatNode> m_statNodes;    // guarded by the holder's m_rwLock
  ChangedNodeSet m_newNodesSet;          // guarded by the holder's m_rwLock
  // The keys view the _oid of the nodes they name; guarded by the holder's m_rwLock.
  std::unordered_map<std::string_view, Indexed> m_index;
  // How many oids of m_index have each length: a prefix of a length that no
  // oid has is not looked up. Guarded by the holder's m_rwLock.
  std::vector<uint32_t> m_lengths;
  uint64_t m_nextRank = 0;  // guarded by the holder's m_rwLock
};

}  // namespace quilmfm

#endif
