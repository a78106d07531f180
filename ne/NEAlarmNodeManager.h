// The NE node tree: count nodes of network elements and of the objects inside
// them, keyed by FDN, each linked to the node of its FDN cut at the last
// splitter.
//
// Thread safety: the manager has no lock of its own. It is the node manager of
// RealTimeAlarmStatistic<NEAlarmNodeManager>; every operation runs under that
// holder's m_rwLock, in write mode whenever it changes a node, a flag, the map
// or the changed-node set (read mode only for getNode, getNodeLike,
// getAllNodes and getStatNodes4Test). Node pointers handed out by addNode and
// findNode are valid only while that lock is held: the next collection may
// erase the node. A caller that keeps a node beyond the lock keeps it as a
// NodeRef (model/NodeRef.h) and hands it back to findNode, which follows it
// only while no node was erased, marked deleted or re-linked since (the
// epoch); the node is never read otherwise.
//
// Invariants:
// - every node's _oid equals its key, and a node keeps its address as long as
//   the map holds it;
// - a node's _parent is null or points at a node of this map whose key is a
//   proper prefix of the node's key (the node's key cut at a splitter);
// - m_newNodesSet holds only pointers to nodes of this map;
// - m_index holds exactly the map's keys, each with its node's iterator;
// - every node below a node marked deleted is marked too.
// Erasing a node therefore unlinks its children (found by a key-range scan)
// so that no pointer outlives the node it points at.
#ifndef RTSTAT_NE_NEALARMNODEMANAGER_H
#define RTSTAT_NE_NEALARMNODEMANAGER_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/FMRecords.h"
#include "model/ChangedNodeSet.h"
#include "model/NodePool.h"
#include "model/NodeRef.h"
#include "model/NodeSnapshots.h"
#include "model/NodeTypes.h"
#include "model/ObjectStatNode.h"
#include "ne/NodeOrder.h"

namespace quilmfm {

class NEAlarmNodeManager {
 public:
  // Node kinds of the tree.
  static constexpr char NODE_TYPE_NE = NE_NODE_TYPE;
  static constexpr char NODE_TYPE_OBJECT = OBJECT_NODE_TYPE;

  NEAlarmNodeManager() = default;
  ~NEAlarmNodeManager() = default;
  // Nodes point at each other and the changed-node set points into the map:
  // a member-wise copy would point into the source, so copying is forbidden.
  NEAlarmNodeManager(const NEAlarmNodeManager&) = delete;
  NEAlarmNodeManager& operator=(const NEAlarmNodeManager&) = delete;

  // Builds the chain of nodes from child up to parent (parent's node is an NE
  // node), links each to the next and records every node of the chain as
  // changed. A node made below a node marked deleted is marked too: it lies
  // in the deleted subtree, which the next collection drops whole. Returns
  // child's node; null for an invalid FDN.
  ObjectStatNode* addNode(const std::string& child, const std::string& parent);
  // Files a copy of node under its _oid unless that key exists, and records
  // the filed node as changed. The copy is filed without a parent link.
  void addNode(const ObjectStatNode& node);
  // The node on which alm is counted, created with its chain when missing or
  // re-linked when its chain no longer leads to its NE. Null for an invalid
  // FDN.
  ObjectStatNode* findNode(const StatusAlm_t& alm);
  // The same for an alarm whose node the caller remembers in ref: while ref
  // holds a node of the current epoch (model/NodeRef.h), that node, without
  // a lookup; otherwise findNode(alm), and ref remembers the node when the
  // lookup found the alarm's NE on its chain (so that the same lookup would
  // find the same node again, with no effect, until the epoch changes).
  // The caller keeps ref with the alarm and forgets it when the alarm's
  // object or NE FDN changes.
  ObjectStatNode* findNode(const StatusAlm_t& alm, NodeRef& ref);

  // The node filed under key, or null; nothing is made.
  const ObjectStatNode* filedNode(std::string_view key) const;
  ObjectStatNode* filedNode(std::string_view key);
  // Copies oid's node into out (out keeps its _bdelete): FM_OK, or
  // FM_NODE_NOT_EXIST when oid has no node.
  long getNode(const std::string& oid, ObjectStatNode& out) const;
  // Appends the nodes at or below fdn stamped at or before timestamp (each
  // with _bdelete false); timestamp becomes the time of the call.
  void getNodeLike(const std::string& fdn, std::list<ObjectStatNode>& out, long& timestamp) const;
  // Replaces out by the nodes stamped at or after timestamp; timestamp becomes
  // the time of the call.
  void getAllNodes(std::list<ObjectStatNode>& out, long& timestamp) const;
  // The same into compact copies (out is emptied first). It walks the key
  // order (NodeOrder) instead of the map when orderWalkable().
  void getAllNodes(NodeSnapshots& out, long& timestamp) const;
  bool orderWalkable() const { return m_order.walkable(); }
  // Builds the key order again, or merges the nodes made since it was built,
  // so that orderWalkable() holds.
  void prepareOrder();
  // Replaces out by the nodes whose maximum level changed since they were
  // last reported, and clears their flags.
  void getMOMaxLevel(std::list<MOMaxLevel_t>& out);
  // Sets the max-level flag of oid's node, or of every node for an empty oid,
  // so that the next getMOMaxLevel reports it again.
  void resetMOMaxLevelChange(const std::string& oid);
  // Stamps oid's node with the current time.
  void setStatNodeTimestamp(const std::string& oid);

  // Zeroes oid's node and every node below it, marks them deleted and records
  // them; the next collection reports and drops them.
  void delNode(const std::string& oid);
  // True when key is oid or the key of a node below it, as delNode marks
  // them: key extends oid at a splitter, or oid ends with the splitter.
  static bool atOrBelow(std::string_view key, std::string_view oid, char splitter);
  // The nodes that delNode(oid) marks and whose parent it does not: oid's
  // own, and any node below oid by key whose chain passes beside it (a key
  // ending with the splitter below a plain one, say). Their cells are all
  // that the marked nodes hold of the nodes above them.
  std::vector<ObjectStatNode*> topsAtOrBelow(const std::string& oid);
  // Records node for the next report.
  void setNewNode(ObjectStatNode* node) {
    if (node != nullptr) {
      m_newNodesSet.insert(node);
    }
  }
  // Replaces out by copies of the recorded nodes, empties the record and
  // drops the recorded nodes that are marked deleted.
  void getNewNodes(std::list<ObjectStatNode>& out);
  // The same into compact copies (out is emptied first).
  void getNewNodes(NodeSnapshots& out);
  // Empties the record and drops the recorded nodes marked deleted.
  void clearNewNodesSet();
  // Drops every node and the record.
  void clear();
  // Sets every node's cells to zero, judging its maximum level and
  // recording it as changed when it held a count; the nodes stay.
  void zeroCounts();

  // Appends a dump of every node to var/logs/rtstatInfo.log below QUILM_ROOT.
  void getStatNodes4Test() const;

  // --- Copies for an audit (process/StatisticAudit.h) ---
  // How often the tree changed other than by an alarm counted up its chain:
  // a node made before was linked to another parent, marked deleted or
  // erased, a node was filed with counts of its own, or the tree was
  // cleared. While it stays the same, the cells of a node change only when
  // an alarm is counted on it or below it.
  uint64_t shapeChanges() const { return m_shapeChanges; }
  // The epoch of the node references handed out (model/NodeRef.h): it
  // changes with every change counted by shapeChanges().
  uint64_t epoch() const { return m_epoch; }
  // What a node's parent is, for each copy: the length of its key, a prefix
  // of the node's key (parent links always join a key to a cut of it), or
  // NO_PARENT.
  static constexpr uint32_t NO_PARENT = UINT32_MAX;
  // nodemap::copyAfter over the tree; parents, when given, gains each
  // copy's parent (above).
  bool copyAfter(bool first, std::string& after, size_t max, NodeSnapshots& out,
                 std::vector<uint32_t>* parents = nullptr) const;
  // Appends a copy of the node filed under key and of every node on its
  // chain, skipping the nodes already in seen (which gains the copied ones);
  // parents as above.
  void copyChain(std::string_view key, NodeSnapshots& out,
                 std::unordered_set<const ObjectStatNode*>& seen,
                 std::vector<uint32_t>* parents = nullptr) const;

  // --- The start-up load ---
  // Counting a start-up's alarms one by one up their chains visits every
  // ancestor once per alarm. A load counts each alarm on its own node only
  // and then rolls the cells up the tree once, from the leaves: the result
  // is the same as counting alarm by alarm (every node's cells, maximum
  // level, flags and stamp, the record of changed nodes, the traces and their
  // order), which rests on facts that the load watches:
  // - no node made before gets another parent (that would move alarms
  //   already counted below it);
  // - the level count stays as it was (every node has the same number of
  //   cells, and the maximum levels are judged by that count);
  // - the FDN splitter stays as it was (chains are cut at it);
  // - the clock does not go back between two counted alarms (so the latest
  //   alarm below a node carries the latest stamp).
  // When one of them would break, the alarms counted so far are rolled up
  // at that moment and the load goes on alarm by alarm.
  //
  // While a load runs no chain changes, and the maximum levels are not kept
  // (the roll-up judges every node from its final cells): a node's _maxLevel
  // holds instead the length of an NE key found on its chain (0: none yet;
  // an NE key is never empty). Chain keys are prefixes of the node's key,
  // one of each length, so an alarm whose NE has that length is on the chain
  // exactly when its NE is that prefix of its object's FDN: findNode then
  // needs no walk up the chain, and a chain built below the node needs none
  // above it.
  //
  // A load runs inside one holder call, on a tree that was empty when it
  // began, and nothing but findNode and loadCount runs during it; LoadScope
  // ends it also when the call leaves by an exception.

  // Starts a load when the tree is empty; otherwise counting stays alarm by
  // alarm.
  void beginLoad();
  // Counts one alarm of (status, level) on node (from findNode), as
  // ObjectStatNode::countChain would, with one clock reading; during a load
  // a valid pair lands on node alone. False, with nothing done, when no load
  // runs or the pair is not valid: the caller counts it up the chain.
  bool loadCount(ObjectStatNode* node, int status, int level);
  // Rolls the counted cells up the tree and ends the load, if one runs.
  void endLoad();

  class LoadScope {
   public:
    explicit LoadScope(NEAlarmNodeManager& manager) : m_manager(manager) { m_manager.beginLoad(); }
    ~LoadScope() { m_manager.endLoad(); }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

   private:
    NEAlarmNodeManager& m_manager;
  };

 private:
  // Ordered byte-wise; transparent so that keys can be looked up by view.
  // Its nodes come from m_pool, each on a cache line's start.
  using NodeMap = std::map<std::string, ObjectStatNode, std::less<>,
                           PoolAllocator<std::pair<const std::string, ObjectStatNode>>>;

  // The node under key, or end(): one hash lookup instead of a tree search
  // on the per-alarm path.
  NodeMap::iterator lookup(std::string_view key);
  // The node under key, created with kind when missing (created tells
  // which).
  NodeMap::iterator ensureNode(std::string_view key, char kind, bool& created,
                               NodeMap::iterator hint);
  // A new node under key, which has none, of kind; hint is where its key is
  // expected to sort (right before it), or end().
  NodeMap::iterator insertNode(std::string_view key, char kind, NodeMap::iterator hint);
  // addNode(child, parent); childAbsent tells that child has no node (it is
  // then not looked up again).
  ObjectStatNode* addChain(const std::string& child, const std::string& parent, bool childAbsent);
  // findNode's lookup; settled tells that the alarm's NE was found on the
  // returned node's chain.
  ObjectStatNode* find(const StatusAlm_t& alm, bool& settled);
  // Counts a change of the tree's shape and starts a new epoch.
  void reshaped() {
    ++m_shapeChanges;
    m_epoch = nextNodeEpoch();
  }
  // Erases every recorded node that is marked deleted, tracing each with the
  // caller's name, then empties the record.
  void dropDeleted(const char* caller);
  // Erases it, first unlinking every node whose _parent is it.
  void eraseNode(NodeMap::iterator it);
  // Zeroes node, marks it deleted and records it.
  void markDeleted(ObjectStatNode& node);
  // Marks the nodes of first's chain that lie below a node marked deleted.
  void markBelowDeleted(ObjectStatNode* first);
  // Links node to parent. made tells that node was made by the current
  // chain build; a node made before that gets another parent ends a load.
  void setParent(ObjectStatNode& node, ObjectStatNode* parent, bool made);
  // During a load: true when node's chain is known to hold the node of ne,
  // node's key being fdn or a prefix of it.
  bool neOnChainInLoad(const ObjectStatNode& node, const std::string& fdn,
                       const std::string& ne) const;
  // Notes on node and its ancestors up to ne (on node's chain) that ne, of
  // neLength, is on their chains; stops early at a node that knows it.
  static void noteNeOnChain(ObjectStatNode* node, const ObjectStatNode* ne, size_t neLength);

  NodePool m_pool;  // m_statNodes's nodes; guarded by the holder's m_rwLock
  NodeMap m_statNodes{std::less<>(), NodeMap::allocator_type(&m_pool)};  // guarded by the holder's m_rwLock
  // Every node of m_statNodes by its key; the keys view the map's own keys,
  // which stay in place until their node is erased (erased from here first).
  std::unordered_map<std::string_view, NodeMap::iterator> m_index;  // guarded by the holder's m_rwLock
  ChangedNodeSet m_newNodesSet;  // guarded by the holder's m_rwLock
  NodeOrder m_order;             // the map's nodes; guarded by the holder's m_rwLock
  uint64_t m_shapeChanges = 0;   // guarded by the holder's m_rwLock
  uint64_t m_epoch = nextNodeEpoch();  // guarded by the holder's m_rwLock

  // The state of a load; all guarded by the holder's m_rwLock.
  struct Load {
    bool active = false;
    char splitter = 0;      // the FDN splitter when the load began
    long levels = 0;        // the level count when the load began
    size_t cells = 0;       // the number of cells of every node
    bool stamped = false;   // an alarm was counted: lastStamp is set
    int32_t lastStamp = 0;  // the stamp of the latest counted alarm
  };
  Load m_load;
};

}  // namespace quilmfm

#endif
