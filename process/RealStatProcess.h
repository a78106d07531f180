// The library's entry point for the server's alarm pipeline: start-up,
// message dispatch, the alarm status map and its per-alarm update of the
// board, link and NE statistics, refreshes, the self-audit's repair and the
// alarm dump.
//
// Orphans. An object's deletion takes the counts of its alarms out of the NE
// tree (and a link's deletion those of its alarms out of the link), but the
// alarms stay in the status map: they are current until the server clears
// them. Such an alarm is an orphan of that statistic, and so is an alarm
// counted in while its node or link is marked deleted (nothing is counted
// then). An orphan is not counted out again when it changes or leaves (its
// count is gone already; counting it out of a node made afresh would drive
// that node below zero), and neither an audit nor its repair counts it
// again. It counts again once a change of it is counted in (on nodes made
// afresh), at a start-up, which counts the whole map, and in the NE tree at
// a refresh, which rebuilds the tree from the whole map.
//
// Thread safety: m_statusAlmMutex guards m_statusAlmMap, its index and the
// orphans. It is held for the whole start-up load (the status map, the link
// statistic and the NE statistic), for each alarm list, for the link and NE
// parts of each object deletion, for each refresh, for the repair and for
// the dump, and it is held while those call into the statistics. Whether
// the start-up is done is one atomic flag (model/StartupState.h), which the
// query facade reads too; m_instanceMutex guards creating and destroying the
// instance. Session ends and the board part of object deletions take no
// lock of this class: they rely on the statistics' own locks. (An object
// deletion holds m_statusAlmMutex so that the alarms whose counts it takes
// out become orphans before any alarm list sees them: one that took counts
// out walks the whole map for them meanwhile. finalize holds it while it
// destroys the statistics, for the same reason.)
//
// Lock order (outer to inner): m_statusAlmMutex, then
// BoardAlarmStatistic::m_rwLock, then a statistic holder's m_rwLock. No
// statistic calls back into this class.
//
// Callers: the server's message thread (processMessage), its start-up and
// maintenance threads (initialize, finalize, refreshes, the repair, dump)
// and the query threads (IsInited); any of them may run at the same time.
#ifndef RTSTAT_PROCESS_REALSTATPROCESS_H
#define RTSTAT_PROCESS_REALSTATPROCESS_H

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/AlmRecord.h"
#include "host/FMRecords.h"
#include "host/Messages.h"
#include "model/NodeRef.h"
#include "process/ListIdIndex.h"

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
  // True once initialize() has loaded the statistics (until the instance is
  // destroyed).
  bool IsInited();
  // Destroys the board, link and NE statistics, in that order; the status
  // map stays, its alarms orphans of both (see Orphans). Always 0.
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

  // Rebuilds the NE statistic from the status map after the server's check:
  // empties it and counts every alarm of the map in list-id order (status 4
  // skipped), so that the alarms of deleted objects count again and those
  // objects come back (they are no longer orphans of the NE tree); then asks
  // for a full publication. The links are not rebuilt. A query may see the
  // tree half rebuilt meanwhile.
  void refreshRTStatData();
  // The self-audit's repair: counts the NE statistic's cells again from the
  // status map, but its orphans, on the tree as it stands and in one hold of
  // its lock (NERealStatistic::recount), then asks for a full publication.
  // No node is made, moved or brought back: only the cells that differed
  // from the map change, so on sound statistics nothing does. The links are
  // not counted again.
  void recountRTStatData();
  // Lets the server check the status map, unless its pipeline is full.
  void refreshRTStatDataTime();
  // Appends a dump of the status map to var/logs/statAlarms.
  void getStatAlms4Test();

  // A copy of the status map, taken under m_statusAlmMutex (diagnosis).
  std::map<long, StatusAlm_t> statusAlarms() const;

  // --- The status map as an audit reads it (process/StatisticAudit.h) ---
  // An audit copies the map a slice at a time, releasing the lock between
  // slices, and learns from a journal which alarms changed meanwhile. One
  // audit at a time: StatisticAudit serialises them.
  struct AuditJournal {
    // What the alarm path changed, in the order noted: the alarms stored,
    // changed or removed, and the nodes they were counted on before and
    // after the change (the object FDN, the NE FDN for an alarm without
    // one, and the link). A value noted twice in a row is kept once; others
    // may repeat, and the audit folds them. Flat vectors, so that noting
    // costs the alarm path no hashing and no rehash under the lock.
    std::vector<long> listIds;
    std::vector<std::string> objects;
    std::vector<std::string> links;
    // initialize() loaded the server's table into the map and rebuilt the
    // statistics meanwhile, none of it noted above.
    bool reloaded = false;
    // refreshRTStatData() or recountRTStatData() counted the NE tree again
    // meanwhile, none of it noted above.
    bool rebuilt = false;
    // Empties it and keeps its room.
    void clear() {
      listIds.clear();
      objects.clear();
      links.clear();
      reloaded = false;
      rebuilt = false;
    }
  };
  // Bits of an alarm that a statistic does not count (see Orphans above).
  static constexpr unsigned ORPHAN_NE = 1;
  static constexpr unsigned ORPHAN_LINK = 2;
  // An alarm of the map and its orphan bits.
  using AlarmVisit = std::function<void(const StatusAlm_t&, unsigned orphan)>;
  // Starts the journal in room's emptied vectors, their room kept (made by
  // the caller, off the lock). No journal may run.
  void startAuditJournal(AuditJournal& room);
  // Ends the journal.
  void stopAuditJournal();
  // Visits up to max alarms of the map whose list ids are above after (from
  // the first alarm when first is true), in list-id order, and sets after to
  // the last one visited. False when no alarm is left after them.
  bool visitStatusAlarms(bool first, long& after, size_t max, const AlarmVisit& visit) const;
  // Visits the alarm of each list id that the map holds; gone(listId) for
  // each one that it does not.
  void visitStatusAlarms(const std::vector<long>& listIds, const AlarmVisit& visit,
                         const std::function<void(long)>& gone) const;
  // Runs atOnce with m_statusAlmMutex held, so that no alarm changes while
  // it runs; atOnce may take the statistics' locks (they come after this
  // one) and call the members above that take no lock: visitHeld.
  void holdStatusAlarms(const std::function<void()>& atOnce);
  // The two visitStatusAlarms for a caller inside holdStatusAlarms.
  bool visitHeld(bool first, long& after, size_t max, const AlarmVisit& visit) const;
  void visitHeld(const std::vector<long>& listIds, const AlarmVisit& visit,
                 const std::function<void(long)>& gone) const;
  // For a caller inside holdStatusAlarms while the journal runs: takes what
  // it holds so far into out, and the journal goes on in out's vectors. The
  // caller empties out (clear()) before it takes the lock: emptying a busy
  // feed's journal takes time the alarm path must not wait for, and the
  // room it keeps spares the alarm path the journal's growth. (What out
  // still holds is taken into the journal: it would only be copied again.)
  void drainHeldAuditJournal(AuditJournal& out);
  // For a caller inside holdStatusAlarms: the journal ends.
  void endHeldAuditJournal();
  // Called by an audit between two holds, holding no lock: when a message is
  // in processMessage (most likely waiting for the lock the audit just
  // released), waits until one message is through, at most bound. A
  // released mutex is not handed to the thread it wakes: without this the
  // audit's next hold would most often take it again first, and the alarm
  // path would wait for many holds in a row instead of one.
  void letAlarmPathThrough(std::chrono::microseconds bound) const;

 private:
  RealStatProcess();

  // REQUIRES: m_statusAlmMutex held. Fills the status map from the server's
  // current alarm table; the link alarms it adds go to addedLinkAlarms,
  // when given.
  void initStatAlmData(std::vector<const StatusAlm_t*>* addedLinkAlarms);
  // REQUIRES: m_statusAlmMutex held. The start-up's load of the map, the
  // link statistic and the NE statistic; relaid: the level count changed.
  long loadStatistics(bool relaid);
  void createStatAlm(const AlmRecord_t& record, StatusAlm_t& out);
  // REQUIRES: m_statusAlmMutex held. The status map's alarms for the NE
  // statistic's start-up, in list-id order, each with its entry's node
  // reference (StatusSlot::ne), which the start-up sets.
  std::function<void(const std::function<void(const StatusAlm_t&, NodeRef&)>&)>
  statusAlarmsWithNodes();
  struct StatusSlot;
  // The statistics an alarm list is counted into, looked up once per list
  // (process/RealStatProcess.cpp).
  struct Statistics;
  // REQUIRES: m_statusAlmMutex held. Moves the stored alarm to another link.
  void moveLink(StatusAlm_t& storedAlm, const std::string& link);
  // REQUIRES: m_statusAlmMutex held. The orphan bits of an alarm, and
  // setting them (0 forgets the alarm).
  unsigned orphanOf(long listId) const;
  void setOrphan(long listId, unsigned bits);
  // REQUIRES: m_statusAlmMutex held. After fdn's deletion took counts out
  // of the NE tree (ne) or of its link (link): marks the alarms counted
  // there as orphans of that statistic.
  void orphanAlarmsOf(const std::string& fdn, bool ne, bool link, char splitter);
  // REQUIRES: m_statusAlmMutex held. Moves the stored alarm to the state of
  // record (whose status code is status).
  void changeStatData(const Statistics& statistics, const AlmRecord_t& record, long status,
                      long serial, StatusSlot& slot);
  // REQUIRES: m_statusAlmMutex held. Applies one record of an update list.
  void applyUpdate(const Statistics& statistics, const AlmRecord_t& record, long serial,
                   StatusAlm_t& newAlm);
  // REQUIRES: m_statusAlmMutex held. Asks the memory early for what the
  // records ahead of the one being applied will read: the index slot of the
  // record after next, the map entry and the NE node of the next one.
  void prefetchAhead(const AlmRecordList& alarms, AlmRecordList::const_iterator next) const;
  void onAlarmPostProcess(FaultPostProcessMessage* message);
  void onDeleteMO(DeleteMOMessage* message);
  void onSessionClean(SessionCleanMessage* message) const;
  // REQUIRES: m_statusAlmMutex held. Records alm in the audit journal, if
  // one runs, before it is counted in or out.
  void noteForAudit(const StatusAlm_t& alm);

  // An entry of m_statusIndex: the alarm's entry in m_statusAlmMap (it reads
  // as the map's iterator), and the NE-tree node the alarm is counted on,
  // remembered so that counting a known alarm in or out looks no FDN up.
  // ne refers to the object FDN and NE FDN the entry holds: it is forgotten
  // when either changes. It may refer to a node that is gone (an object
  // deleted, a refresh, a new start-up, the statistic destroyed): the NE
  // statistic follows it only while its epoch is current (model/NodeRef.h).
  struct StatusSlot {
    StatusSlot() = default;
    // Implicit: the index is filled from the map's iterators.
    StatusSlot(std::map<long, StatusAlm_t>::iterator entry) : it(entry) {}
    std::pair<const long, StatusAlm_t>* operator->() const { return &*it; }
    std::map<long, StatusAlm_t>::iterator it;
    NodeRef ne;
  };
  // REQUIRES: m_statusAlmMutex held. Counts the slot's alarm in: board,
  // link and NE statistics, in that order; its orphan bits become those
  // statistics that did not count it.
  void countIn(const Statistics& statistics, StatusSlot& slot, long serial);
  // REQUIRES: m_statusAlmMutex held. Counts the slot's alarm out: board,
  // link and NE statistics, in that order, but for those of which it is an
  // orphan.
  void countOut(const Statistics& statistics, StatusSlot& slot, long serial);

  mutable ACE_Thread_Mutex m_statusAlmMutex;
  std::map<long, StatusAlm_t> m_statusAlmMap;  // guarded by m_statusAlmMutex
  // Every entry of m_statusAlmMap by list id: the per-alarm lookups read one
  // slot of an array (and its neighbours) instead of searching a tree of a
  // million entries.
  ListIdIndex<StatusSlot> m_statusIndex;  // guarded by m_statusAlmMutex
  std::unique_ptr<AuditJournal> m_auditJournal;  // guarded by m_statusAlmMutex; null: none runs
  // The orphans' bits by list id; an alarm that is no orphan is not held.
  std::unordered_map<long, unsigned char> m_orphans;  // guarded by m_statusAlmMutex
  // Messages inside processMessage now, and through it so far.
  std::atomic<unsigned> m_messagesInProgress{0};
  std::atomic<uint64_t> m_messagesDone{0};

  // Read without the mutex by instance() (double-checked creation), hence
  // atomic; written only under m_instanceMutex.
  static std::atomic<RealStatProcess*> m_Instance;
  static ACE_Thread_Mutex m_instanceMutex;
};

}  // namespace quilmfm

#endif
