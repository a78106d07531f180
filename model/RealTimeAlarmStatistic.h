// The statistic holder: one node manager under one reader/writer lock, and
// the per-alarm counting shared by every kind of managed object.
//
// Locking: m_rwLock guards m_nodeManager and every node reached through it,
// the nodes' _parent chains included. Every operation takes it through a
// scoped guard; it is always the last lock a thread takes: no operation here
// takes another lock while holding it, and no thread holds two holders' locks.
// Write mode for every operation that changes a count, a flag, a node or the
// record of new nodes; read mode only for getAllNodes.
//
// Manager requirements (called with m_rwLock held): findNode(const
// StatusAlm_t&) -> ObjectStatNode* (may create; null when the alarm has no
// node), setNewNode(ObjectStatNode*), clear(), and, where used,
// getNewNodes(list&), clearNewNodesSet(), addNode(const std::string&) ->
// ObjectStatNode*, getAllNodes(list&).
#ifndef RTSTAT_MODEL_REALTIMEALARMSTATISTIC_H
#define RTSTAT_MODEL_REALTIMEALARMSTATISTIC_H

#include <list>
#include <string>
#include <vector>

#include "host/FMRecords.h"
#include "model/Locks.h"
#include "model/ObjectStatNode.h"
#include "model/StatusAlm.h"
#include "model/Trace.h"

namespace quilmfm {

template <class Manager>
class RealTimeAlarmStatistic {
 public:
  RealTimeAlarmStatistic() = default;
  RealTimeAlarmStatistic(const RealTimeAlarmStatistic&) = delete;
  RealTimeAlarmStatistic& operator=(const RealTimeAlarmStatistic&) = delete;

  virtual ~RealTimeAlarmStatistic() {
    RT_WRITE_GUARD(m_rwLock);
    m_nodeManager.clear();
  }

  // Counts one alarm on its node and every ancestor. Status 4: nothing.
  void addAlarm(const StatusAlm_t& alm) { count(alm, 1); }
  // Takes one alarm out of its node and every ancestor. Status 4: nothing.
  void delAlarm(const StatusAlm_t& alm) { count(alm, -1); }
  // addAlarm, telling whether the alarm now counts here: false when its node
  // is marked deleted, so that nothing was counted. (True also for status 4
  // and for an alarm without a node, which no statistic counts.)
  bool countAlarm(const StatusAlm_t& alm) { return count(alm, 1); }

  // Copies of the nodes recorded as new; the record is emptied.
  void getNewNodes(std::list<ObjectStatNode>& out) {
    RT_WRITE_GUARD(m_rwLock);
    m_nodeManager.getNewNodes(out);
  }

  void clearNewNodesSet() {
    RT_WRITE_GUARD(m_rwLock);
    m_nodeManager.clearNewNodesSet();
  }

  // Files a node under oid with the given counts (the whole vector).
  void addNode(const std::string& oid, const std::vector<long>& counts) {
    RT_WRITE_GUARD(m_rwLock);
    ObjectStatNode* node = m_nodeManager.addNode(oid);
    if (node == nullptr) {
      return;
    }
    node->_counts = counts;
    node->judgeMaxLevelChange();
  }

  // Copies of all nodes, appended to out.
  void getAllNodes(std::list<ObjectStatNode>& out) {
    RT_READ_GUARD(m_rwLock);
    m_nodeManager.getAllNodes(out);
  }

 protected:
  // count with the node that find() returns, called with m_rwLock held in
  // write mode (in place of m_nodeManager.findNode(alm)). False when the
  // alarm's node is marked deleted: nothing is counted.
  template <class Find>
  bool countOn(const StatusAlm_t& alm, int delta, Find find) {
    if (alm.lStatus == ALM_STATUS_NOT_COUNTED) {
      return true;
    }
    RT_WRITE_GUARD(m_rwLock, true);
    ObjectStatNode* node = find();
    if (node == nullptr) {
      return true;
    }
    if (node->_bdelete) {
      if (delta > 0) {
        RT_TRACE(TRACE_INFO, "addAlarm, reset _bdelete oid:%s", node->_oid.c_str());
      } else {
        RT_TRACE(TRACE_INFO, "delAlarm, reset _bdelete oid:%s", node->_oid.c_str());
      }
      return false;
    }
    ObjectStatNode::countChain(node, statusArgument(alm.lStatus), static_cast<int>(alm.cLevel),
                               delta, [this](ObjectStatNode* p) { m_nodeManager.setNewNode(p); });
    return true;
  }

  ACE_RW_Thread_Mutex m_rwLock;
  Manager m_nodeManager;  // guarded by m_rwLock

 private:
  bool count(const StatusAlm_t& alm, int delta) {
    return countOn(alm, delta, [this, &alm] { return m_nodeManager.findNode(alm); });
  }
};

}  // namespace quilmfm

#endif
