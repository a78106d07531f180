// The process-wide statistic of link alarms: the statistic holder over the
// link node set, started from the host's ready-made link counts.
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

  // Start-up: files one node per link of the host's link counts that has no
  // node yet, queued as changed; a link that has a node keeps it, and counts
  // the alarms of loaded (the alarms that start-up has just added to the
  // status map, which the host's counts hold but that link's node cannot).
  // FM_OK (FM_FAIL only when the lock cannot be taken).
  long init(const std::vector<const StatusAlm_t*>& loaded = {});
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
  // True when some link has a node.
  bool hasNodes();
  // Marks the link with that FDN deleted; any other FDN changes nothing.
  void deleteMO(const std::string& fdn);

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
  // unless the link is marked deleted.
  void countOn(ObjectStatNode* node, const StatusAlm_t& alm);

  static std::atomic<LinkRealStatistic*> m_instance;  // written under m_instanceMutex
  static ACE_Thread_Mutex m_instanceMutex;
};

}  // namespace quilmfm

#endif
