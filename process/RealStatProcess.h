// The library's entry point for the server's alarm pipeline: start-up,
// message dispatch, the alarm status map and its per-alarm update of the
// board, link and NE statistics, refreshes and the alarm dump.
//
// Thread safety: m_statusAlmMutex guards m_statusAlmMap and its index. It is
// held for the whole start-up load (the status map, the link statistic and
// the NE statistic), for each alarm list, for each refresh and for the dump,
// and it is held while those call into the statistics. m_IsRealStat_Mutex
// (a leaf lock) guards m_IsRealStat; m_instanceMutex guards creating and
// destroying the instance. Object deletions, session ends and finalize take no
// lock of this class: they rely on the statistics' own locks.
//
// Lock order (outer to inner): m_statusAlmMutex, then
// BoardAlarmStatistic::m_rwLock, then a statistic holder's m_rwLock. No
// statistic calls back into this class.
//
// Callers: the server's message thread (processMessage), its start-up and
// maintenance threads (initialize, finalize, refreshes, dump) and the query
// threads (IsInited); any of them may run at the same time.
#ifndef RTSTAT_PROCESS_REALSTATPROCESS_H
#define RTSTAT_PROCESS_REALSTATPROCESS_H

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <map>
#include <unordered_map>
#include <vector>

#include "host/AlmRecord.h"
#include "host/FMRecords.h"
#include "host/Messages.h"

namespace quilmfm {

class RealStatProcess {
 public:
  static RealStatProcess* instance();
  // Deletes the instance; the next instance() starts afresh, not initialised.
  static void Destroy();

  ~RealStatProcess();
  RealStatProcess(const RealStatProcess&) = delete;
  RealStatProcess& operator=(const RealStatProcess&) = delete;

  // Loads the level count, the status map, the link statistic and the NE
  // statistic; sends the start-up notification when the server's init count
  // reaches 2. FM_OK, or FM_FAIL when a statistic fails to load.
  long initialize();
  // True once initialize() has loaded the statistics.
  bool IsInited();
  // Destroys the board, link and NE statistics, in that order. Always 0.
  long finalize();
  // Dispatches a post-processed alarm list (type 2, op code 16 ignored), an
  // object deletion (type 4) or a session end (type 5); ignores the rest.
  void processMessage(const CountedRef<quilmFWMsg::Message>& message);

  // Applies an update list: new alarms are stored and counted, changed ones
  // moved, out-of-order updates dropped.
  void RealStatAlms(long serial, const AlmRecordList& alarms);
  // Applies a delete list: alarms whose counter is newer than the stored one
  // leave the map and every statistic.
  void delStatAlms(long serial, const AlmRecordList& alarms);

  // Rebuilds the NE statistic from the status map after the server's check.
  void refreshRTStatData();
  // Lets the server check the status map, unless its pipeline is full.
  void refreshRTStatDataTime();
  // Appends a dump of the status map to var/logs/statAlarms.
  void getStatAlms4Test();

  // A copy of the status map, taken under m_statusAlmMutex (diagnosis).
  std::map<long, StatusAlm_t> statusAlarms() const;

 private:
  RealStatProcess();

  // REQUIRES: m_statusAlmMutex held. Fills the status map from the server's
  // current alarm table; the link alarms it adds go to addedLinkAlarms,
  // when given.
  void initStatAlmData(std::vector<const StatusAlm_t*>* addedLinkAlarms);
  void createStatAlm(const AlmRecord_t& record, StatusAlm_t& out);
  // REQUIRES: m_statusAlmMutex held. Moves the stored alarm to the state of
  // record (whose status code is status).
  void changeStatData(const AlmRecord_t& record, long status, long serial,
                      StatusAlm_t& storedAlm);
  // REQUIRES: m_statusAlmMutex held. Applies one record of an update list.
  void applyUpdate(const AlmRecord_t& record, long serial, StatusAlm_t& newAlm);
  void onAlarmPostProcess(FaultPostProcessMessage* message);
  void onDeleteMO(DeleteMOMessage* message) const;
  void onSessionClean(SessionCleanMessage* message) const;

  mutable ACE_Thread_Mutex m_statusAlmMutex;
  std::map<long, StatusAlm_t> m_statusAlmMap;  // guarded by m_statusAlmMutex
  // Every entry of m_statusAlmMap by list id: the per-alarm lookups take one
  // hash probe instead of a search of a tree of a million entries.
  std::unordered_map<long, std::map<long, StatusAlm_t>::iterator>
      m_statusIndex;          // guarded by m_statusAlmMutex
  bool m_IsRealStat = false;  // guarded by m_IsRealStat_Mutex

  // Read without the mutex by instance() (double-checked creation), hence
  // atomic; written only under m_instanceMutex.
  static std::atomic<RealStatProcess*> m_Instance;
  static ACE_Thread_Mutex m_instanceMutex;
  static ACE_Thread_Mutex m_IsRealStat_Mutex;
};

}  // namespace quilmfm

#endif
