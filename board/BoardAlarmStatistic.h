// Board alarm statistics for client sessions: one board holder per watched
// NE, created by the first session that starts watching the NE and removed
// when its last session ends, the session is cleaned up, the NE is deleted or
// the singleton is destroyed. Alarm changes keep a holder's counts current.
//
// Thread safety: m_rwLock guards m_neStatMap, the existence of every holder
// and each holder's sessionIdList and lSerial. Sessions starting or ending,
// deleteMO, sessionClean and the destructor take it for writing (a start
// holds it across the host's initial-count call); reads and the per-alarm
// newAlarmReport/delAlarm take it for reading, so alarm changes of different
// NEs and reads run side by side, while one holder's counts are serialised by
// that holder's own lock.
//
// Lock order: the caller's RealStatProcess::m_statusAlmMutex (alarm changes
// only), then m_rwLock, then one holder's lock. No holder lock is held while
// m_rwLock is taken, and nothing here calls back into processing or queries.
//
// Serials: holders get 0, 1, 2, ... in the order of creation over the
// singleton's life (m_serialCounter, advanced only under the write lock). An
// alarm change whose message serial is lower than a holder's serial predates
// the holder's initial counts and is not counted there.
#ifndef RTSTAT_BOARD_BOARDALARMSTATISTIC_H
#define RTSTAT_BOARD_BOARDALARMSTATISTIC_H

#include <ace/Atomic_Op.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <list>
#include <map>
#include <string>

#include "board/BoardAlarmRealStatNode.h"
#include "host/FMRecords.h"
#include "model/ObjectStatNode.h"

namespace quilmfm {

class BoardAlarmStatistic {
 public:
  static BoardAlarmStatistic* instance();
  // Deletes the singleton; a later instance() starts empty, serials from 0.
  static void destroy();

  BoardAlarmStatistic(const BoardAlarmStatistic&) = delete;
  BoardAlarmStatistic& operator=(const BoardAlarmStatistic&) = delete;

  // Registers sessionId as watching neFdn. The first session of an NE creates
  // its holder with one board node per record the host returns for
  // boardFdns; later starts only add a session entry. When loading the
  // initial counts throws, the exception reaches the caller and no holder is
  // left behind: the next start for that NE asks the host again.
  void startBoardAlarmInfoStatistic(unsigned long sessionId, const std::string& neFdn,
                                    const std::list<std::string>& boardFdns);
  // Appends copies of the NE's board nodes to nodes: FM_OK, or
  // FM_NODE_NOT_EXIST (nodes untouched) when nobody watches the NE.
  long getBoardAlarmInfoStatistic(const std::string& neFdn, std::list<ObjectStatNode>& nodes);
  // Removes one entry of sessionId from the NE's holder; the holder goes with
  // its last entry.
  void endBoardAlarmInfoStatistic(unsigned long sessionId, const std::string& neFdn);
  // Drops the holder of a deleted NE, whatever sessions remain.
  void deleteMO(const std::string& fdn);
  // Removes every entry of an ended session; holders left without one go.
  void sessionClean(unsigned long sessionId);

  // Board sessions open now: one per start that no end, session clean-up,
  // deletion of its NE or destroy() has taken back. Read without any lock
  // (and without an instance: 0 when there is none).
  static long openSessions();

  // Per-alarm path: counts the alarm in or out of its NE's holder when one
  // exists and the serial is not lower than the holder's. While no session
  // is open there is no holder (a start counts its session before it makes
  // the holder), and they return without taking m_rwLock.
  void newAlarmReport(const StatusAlm_t& alarm, long serial);
  void delAlarm(const StatusAlm_t& alarm, long serial);

 private:
  typedef std::map<std::string, BoardAlarmRealStatNode*> HolderMap;

  BoardAlarmStatistic();
  ~BoardAlarmStatistic();

  // REQUIRES: m_rwLock held (either mode).
  BoardAlarmRealStatNode* findNode(const StatusAlm_t& alarm, long serial);
  // REQUIRES: m_rwLock held for writing. Creates, files and loads a holder.
  HolderMap::iterator createHolder(const std::string& neFdn,
                                   const std::list<std::string>& boardFdns);
  // REQUIRES: m_rwLock held for writing. Deletes the holder and its entry,
  // and takes its sessions out of the open ones.
  void eraseHolder(HolderMap::iterator it);

  ACE_Atomic_Op<ACE_Thread_Mutex, long> m_serialCounter;
  ACE_RW_Thread_Mutex m_rwLock;
  HolderMap m_neStatMap;  // guarded by m_rwLock; owns the holders

  // The entries of every holder's sessionIdList: written under m_rwLock held
  // for writing (0 again when the instance goes), read without a lock.
  static std::atomic<long> m_openSessions;

  // Read without the mutex by instance() (double-checked creation), hence
  // atomic; written only under m_InstanceMutex.
  static std::atomic<BoardAlarmStatistic*> m_instance;
  static ACE_Thread_Mutex m_InstanceMutex;
};

}  // namespace quilmfm

#endif
