// The process-wide statistic of link alarms: the statistic holder over the
// link node set, started from the link alarms of the status map.
//
// Thread safety: m_rwLock (the holder's) guards m_nodeManager and its nodes.
// Every operation of the instance takes it in write mode for its whole run,
// the queries included, so two link queries never run at once; addAlarm
// and delAlarm return before locking for a record without a link or with
// status 4. The
// holder lock is the last lock a thread takes: no operation here takes
// another lock while holding it. instance() and destroy() use the class's
// own m_instanceMutex and never m_rwLock; the owner (the processing
// singleton) makes sure no thread uses the instance once destroy() begins.
#ifndef RTSTAT_LINK_LINKREALSTATISTIC_H
#define RTSTAT_LINK_LINKREALSTATISTIC_H

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "host/FMRecords.h"
#include "link/LinkAlarmNodeManager.h"
#include "model/ObjectStatNode.h"
#include "model/RealTimeAlarmStatistic.h"

namespace quilmfm {

class LinkRealStatistic : public RealTimeAlarmStatistic<LinkAlarmNodeManager> {
 public:
  // The single instance, created on first use.
  static LinkRealStatistic* instance();
  // Deletes the instance.
  static void destroy();

  // One alarm of the status map at a start-up, with whether the link
  // statistic holds its count: on entry, the caller's knowledge (it was
  // counted before and no deletion took it out); on return, the fact.
  struct LoadAlarm {
    const StatusAlm_t* alm = nullptr;
    bool counted = false;
  };
  // Start-up, from the alarms of the status map (one read of the host's
  // table: the host's link data is not used for counts, see the .cpp). A
  // link that has a node keeps it and counts each of alarms it does not
  // hold yet, unless it is marked deleted (counted stays false); every other
  // link of alarms or of the host's link data is filed with the counts of
  // its alarms and queued as changed, flagged exactly when it holds a
  // status-1 or status-3 alarm. FM_OK (FM_FAIL only when the lock cannot be
  // taken).
  long init(std::vector<LoadAlarm>& alarms);
  // Counts one alarm on its link's node, filing the node on the link's first
  // alarm. Ignores a record without a link, with status 4, or of a link
  // marked deleted.
  virtual void addAlarm(const StatusAlm_t& alm);
  // Takes one alarm out of its link's node. Returns before locking for a
  // record without a link, which no link node counts.
  void delAlarm(const StatusAlm_t& alm) {
    if (!alm.strLinkFDN.empty()) {
      RealTimeAlarmStatistic<LinkAlarmNodeManager>::delAlarm(alm);
    }
  }
  // addAlarm, telling whether the alarm now counts here: false when its link
  // is marked deleted, so that nothing was counted.
  bool countAlarm(const StatusAlm_t& alm);
  // True when some link has a node.
  bool hasNodes();
  // Drops every node and the record of changed nodes.
  void clearStatData();
  // Marks the link with that FDN deleted; any other FDN changes nothing.
  // True when the link held counts: its alarms stay in the status map,
  // uncounted (orphans, RealStatProcess) until they change.
  bool deleteMO(const std::string& fdn);
  // For an orphan leaving the statistics: nothing is counted out, as its
  // count is gone already. Its link, still filed and marked deleted, gets
  // the trace that delAlarm writes for one; a link dropped since is not
  // filed again.
  void delOrphan(const StatusAlm_t& alm);

  // Queries, each under the write lock (see above).
  long getNode(const std::string& oid, ObjectStatNode& out);
  void getNodeLike(const std::string& fdn, std::list<ObjectStatNode>& out, long& timestamp);
  void getAllNodes(std::list<ObjectStatNode>& out, long& timestamp);
  // The same into compact copies, for the full and incremental queries.
  void getAllNodes(NodeSnapshots& out, long& timestamp);

  // --- For an audit (process/StatisticAudit.h), under the write lock ---
  // A statistic of its own, apart from the process's instance, that an
  // audit counts the status map's link alarms into.
  struct PrivateDeleter {
    void operator()(LinkRealStatistic* statistic) const;
  };
  using Private = std::unique_ptr<LinkRealStatistic, PrivateDeleter>;
  static Private createPrivate();
  // LinkAlarmNodeManager::copyAfter; shape becomes the link set's
  // shapeChanges() of the same moment.
  bool copyNodes(bool first, std::string& after, size_t max, NodeSnapshots& out, uint64_t& shape);
  // The nodes of these links, those that are filed; shape as above.
  void copyLinks(const std::vector<std::string>& links, NodeSnapshots& out, uint64_t& shape);

 private:
  LinkRealStatistic() = default;
  ~LinkRealStatistic() override = default;

  // REQUIRES: m_rwLock held in write mode. Counts alm on node (its link's),
  // unless the link is marked deleted: then false.
  bool countOn(ObjectStatNode* node, const StatusAlm_t& alm);

  static std::atomic<LinkRealStatistic*> m_instance;  // written under m_instanceMutex
  static ACE_Thread_Mutex m_instanceMutex;
};

}  // namespace quilmfm

#endif
