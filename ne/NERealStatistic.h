// The process-wide statistic of network elements and their objects: the
// statistic holder over the NE node tree, made a singleton.
//
// Thread safety: m_rwLock (inherited) guards the node tree; every operation
// holds it through a scoped guard for the whole call, in read mode for
// getNode, getNodeLike, getAllNodes and getStatNodes4Test and in write mode
// for every other one (getMOMaxLevel too: it clears the nodes' flags). The
// compact getAllNodes holds it in read mode when the tree's key order is
// ready to walk, as a rule; otherwise (after an erased node, or many new
// ones) it lets go and holds it in write mode for the whole call, in which
// it builds the order first (NodeOrder). It is
// the last lock a thread takes; no operation here takes another lock while
// holding it. m_InstanceMutex guards creating and destroying the instance;
// instance() and destroy() test m_instance before and after taking it. The
// owner destroys the instance only when no other thread uses it.
#ifndef RTSTAT_NE_NEREALSTATISTIC_H
#define RTSTAT_NE_NEREALSTATISTIC_H

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/FMRecords.h"
#include "model/ObjectStatNode.h"
#include "model/RealTimeAlarmStatistic.h"
#include "ne/NEAlarmNodeManager.h"

namespace quilmfm {

class NERealStatistic : public RealTimeAlarmStatistic<NEAlarmNodeManager> {
 public:
  // The instance, created on first call.
  static NERealStatistic* instance();
  // Deletes the instance; the next instance() creates a new, empty one.
  static void destroy();

  // Counts every alarm of the status map (list id to record) on the empty
  // tree; the nodes of a status-4 alarm are made but nothing is counted.
  // On an empty tree this is a start-up load (NEAlarmNodeManager): each
  // alarm on its own node, rolled up the tree once at the end, with the
  // same result as counting alarm by alarm. FM_OK (FM_FAIL only when the
  // lock cannot be taken).
  long init(const std::map<long, StatusAlm_t>& statusAlmMap);
  // The same for alarms handed out one at a time: alarms(count) calls
  // count(alarm) for each alarm, in list-id order; size is their number
  // (for the timing trace).
  using AlarmVisit = std::function<void(const StatusAlm_t&)>;
  using AlarmSource = std::function<void(const AlarmVisit&)>;
  long init(const AlarmSource& alarms, size_t size);
  // The same, each alarm handed out with the reference that remembers its
  // node (NEAlarmNodeManager::findNode(alm, ref)), set as the load counts it.
  using RefVisit = std::function<void(const StatusAlm_t&, NodeRef&)>;
  using RefSource = std::function<void(const RefVisit&)>;
  long init(const RefSource& alarms, size_t size);
  // addAlarm and delAlarm for an alarm whose node the caller remembers in
  // ref (NEAlarmNodeManager::findNode(alm, ref)): a known alarm is counted
  // without a lookup of its FDN. Same lock, same effects.
  using RealTimeAlarmStatistic<NEAlarmNodeManager>::addAlarm;
  using RealTimeAlarmStatistic<NEAlarmNodeManager>::delAlarm;
  using RealTimeAlarmStatistic<NEAlarmNodeManager>::countAlarm;
  void addAlarm(const StatusAlm_t& alm, NodeRef& ref) {
    countOn(alm, 1, [this, &alm, &ref] { return m_nodeManager.findNode(alm, ref); });
  }
  void delAlarm(const StatusAlm_t& alm, NodeRef& ref) {
    countOn(alm, -1, [this, &alm, &ref] { return m_nodeManager.findNode(alm, ref); });
  }
  bool countAlarm(const StatusAlm_t& alm, NodeRef& ref) {
    return countOn(alm, 1, [this, &alm, &ref] { return m_nodeManager.findNode(alm, ref); });
  }
  // Counts the alarms again on the tree as it stands, in one hold of the
  // lock: every node's cells go to zero (a node that held any is recorded
  // as changed), then each alarm is counted on its object's node and the
  // chain that node has (one without a node as addAlarm counts it). The
  // nodes, their parents and deletion marks stay: so a node's cells change
  // only where they differed from its alarms. FM_OK (FM_FAIL only when the
  // lock cannot be taken).
  long recount(const AlarmSource& alarms, size_t size);
  // Takes a deleted managed object out of the statistic: its cells leave its
  // ancestors (and so do those of any node below it by key whose chain
  // passes beside it), and it and its subtree are zeroed and marked
  // deleted. True
  // when alarms were counted on it (a cell above zero): their counts are
  // gone from every node, and the alarms stay uncounted (RealStatProcess
  // calls them orphans) until they change.
  bool deleteMO(const std::string& oid);
  // For an orphan leaving the statistics: nothing is counted out, as its
  // count is gone already. A node of it still marked deleted gets the trace
  // that delAlarm writes for one; a node dropped since is not made again.
  void delOrphan(const StatusAlm_t& alm);

  // getNewNodes and getAllNodes into compact copies, for the queries that
  // report many nodes; same locks, same effects.
  using RealTimeAlarmStatistic<NEAlarmNodeManager>::getNewNodes;
  void getNewNodes(NodeSnapshots& out);
  void getAllNodes(NodeSnapshots& out, long& timestamp);

  long getNode(const std::string& oid, ObjectStatNode& out);
  void getNodeLike(const std::string& fdn, std::list<ObjectStatNode>& out, long& timestamp);
  void getAllNodes(std::list<ObjectStatNode>& out, long& timestamp);
  void getMOMaxLevel(std::list<MOMaxLevel_t>& out);
  void resetMOMaxLevelChange(const std::string& oid);
  void setStatNodeTimestamp(const std::string& oid);
  // Drops every node and the record of changed nodes.
  void clearStatData();
  // Appends the node dump to the diagnostic file.
  void getStatNodes4Test();

  // --- For an audit (process/StatisticAudit.h) ---
  // A statistic of its own, apart from the process's instance: an audit
  // counts the alarms again into one, as a start-up does, where no other
  // thread sees it.
  struct PrivateDeleter {
    void operator()(NERealStatistic* statistic) const;
  };
  using Private = std::unique_ptr<NERealStatistic, PrivateDeleter>;
  static Private createPrivate();
  // Under the read lock: NEAlarmNodeManager::copyAfter, and shape becomes
  // the tree's shapeChanges() of the same moment.
  bool copyNodes(bool first, std::string& after, size_t max, NodeSnapshots& out, uint64_t& shape,
                 std::vector<uint32_t>* parents = nullptr);
  // Under the read lock: the node of each key (an object FDN, or an NE FDN
  // for an alarm without one) and every node on its chain, each once;
  // shape and parents as above.
  void copyChains(const std::vector<std::string>& keys, NodeSnapshots& out, uint64_t& shape,
                  std::vector<uint32_t>* parents = nullptr);

 private:
  NERealStatistic() = default;
  ~NERealStatistic() override = default;

  static std::atomic<NERealStatistic*> m_instance;  // written under m_InstanceMutex
  static ACE_Thread_Mutex m_InstanceMutex;
};

}  // namespace quilmfm

#endif
