// The query facade: turns the nodes of the NE and link statistics into the
// status records the server's clients read, and forwards board statistic
// sessions to the board statistic.
//
// Thread safety: the facade holds no data and has no lock of its own;
// m_InstanceMutex guards only creating and destroying the instance. Every
// query takes one statistic's lock for the length of one call into it, and
// the NE statistic's lock is released before the link statistic's is taken:
// a query never holds two statistic locks, so an answer is not one snapshot
// (its NE part and its link part may straddle an alarm change). Callers may
// hold the send task's m_oidsMutex around a query (it comes before any
// holder lock); a caller must not hold a statistic's lock.
//
// Every query appends to the list it is handed; none empties it first. Nodes
// of the NE statistic come first, in the order it delivers them, then the
// links, reported with node type 3.
#ifndef RTSTAT_QUERY_REALTIMESTATISTICTASK_H
#define RTSTAT_QUERY_REALTIMESTATISTICTASK_H

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <list>
#include <string>

#include "host/FMRecords.h"
#include "model/NodeSnapshots.h"
#include "model/NodeTypes.h"
#include "model/ObjectStatNode.h"

namespace quilmfm {

class RealTimeStatisticTask {
 public:
  // Node type of link statuses in query results (model/NodeTypes.h).
  static constexpr long LINK_NODE_TYPE = quilmfm::LINK_NODE_TYPE;

  static RealTimeStatisticTask* instance();
  static void destroy();

  RealTimeStatisticTask(const RealTimeStatisticTask&) = delete;
  RealTimeStatisticTask& operator=(const RealTimeStatisticTask&) = delete;

  // NEs, objects and links changed since timestamp. With timestamp 0 every
  // node that holds an alarm; otherwise every node created, counted or
  // stamped since, alarms or not. timestamp becomes the time of this query,
  // to be passed back next time. FM_FAIL (nothing touched) while the alarm
  // processing has not finished its start-up.
  long getNEStatus(std::list<NEStatus_t>& out, long& timestamp) const;
  // The nodes named by fdns, in list order, alarms or not. nodeType 0: NE
  // statistic, then link statistic; 1: NE statistic only; 2: link statistic
  // only; other types: FM_FAIL, nothing appended. FM_OK when every FDN was
  // found (an empty list included), FM_FAIL when none, else FM_PART_FOUND.
  long getNEStatusbyfdn(long nodeType, const std::list<std::string>& fdns,
                        std::list<NEStatus_t>& out) const;
  // The NE-tree nodes and links at or below fdn, alarms or not. timestamp
  // becomes the time of this query. Always FM_OK.
  long getNEStatusbyLikefdn(const std::string& fdn, std::list<NEStatus_t>& out,
                            long& timestamp) const;
  // The nodes recorded as changed since the last report, deleted ones
  // included (with no cells); the record is emptied. Always FM_OK.
  long getNewNEStatus(std::list<NEStatus_t>& out) const;
  // Forgets the nodes recorded as changed without reporting them.
  void clearNewNodesSet() const;
  // One node of the NE statistic: FM_OK with the node's cells appended to
  // status.lstAlmStat (strFDN and lNodeType overwritten), or
  // FM_NODE_NOT_EXIST with status untouched.
  long getNEAlarmInfo(const std::string& fdn, NEStatus_t& status) const;

  // Board statistic sessions, forwarded to the board statistic.
  void startBoardAlarmInfoStatistic(unsigned long sessionId, const std::string& neFdn,
                                    const std::list<std::string>& boardFdns) const;
  // The maximum level of each watched board of the NE: FM_OK, or the board
  // statistic's code (FM_NODE_NOT_EXIST) with out untouched.
  long getBoardAlarmInfoStatistic(const std::string& neFdn, std::list<FMBoardAlarmInfo>& out) const;
  void endBoardAlarmInfoStatistic(unsigned long sessionId, const std::string& neFdn) const;

 private:
  RealTimeStatisticTask() = default;
  ~RealTimeStatisticTask() = default;

  // Fills status from node: the client FDN, the node type, and one entry per
  // cell with a positive count, status by status, level by level, appended
  // to status.lstAlmStat. The last argument is unused.
  void changeObjectStatNode2StatusNode(const ObjectStatNode& node, NEStatus_t& status, long) const;
  // Converts node into a status built in place at the end of out, with the
  // node's own type or, for a link, LINK_NODE_TYPE.
  NEStatus_t& appendStatus(const ObjectStatNode& node, bool link, std::list<NEStatus_t>& out) const;
  // appendStatus for every node; with keepEmpty false a node without any
  // positive cell is left out.
  void appendStatuses(const std::list<ObjectStatNode>& nodes, bool links, bool keepEmpty,
                      std::list<NEStatus_t>& out) const;
  // The same for compact copies of nodes.
  void appendStatuses(const NodeSnapshots& nodes, bool links, bool keepEmpty,
                      std::list<NEStatus_t>& out) const;

  // Read without the mutex by instance() (double-checked creation), hence
  // atomic; written only under m_InstanceMutex.
  static std::atomic<RealTimeStatisticTask*> m_instance;
  static ACE_Thread_Mutex m_InstanceMutex;
};

}  // namespace quilmfm

#endif
