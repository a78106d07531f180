// The publishing thread: after every pause of 3 seconds it collects, through
// the query facade, the NE and link statuses that changed since the last
// collection and publishes them as one "fmNEStatusEvent" on the event
// channel and as a list to the plug-in manager.
//
// What a cycle collects: after setStatAllNE() every status, sent with time
// stamp 0 (a full refresh, after which the task returns to changed-only
// mode, unless setStatAllNE() was called again once the cycle had read the
// mode: that request is served by the next cycle, whose collection comes
// after it; a request is never lost to the reset of an earlier one);
// otherwise the FDNs queued by setChangeOid2FdnFlag() if any, else the
// changes, sent with the next sequence number (2, 3, ...). A full refresh is
// always sent, with an empty list when no node has alarms, so that clients
// drop what they show; any other cycle with nothing to publish sends nothing
// and uses no number. A host thread that retrieves statuses itself holds the
// cycle back between startGetNeStatus() and finishGetNeStatus(), for at most
// WAIT_TIMEOUT_SECONDS.
//
// Thread safety: every public operation may be called from any thread.
// - m_oidsMutex guards oidsList; the task's thread holds it across each
//   collection, which takes the statistic holders' locks inside the query
//   facade: m_oidsMutex comes before any holder lock. No caller may hold a
//   holder lock while calling setChangeOid2FdnFlag().
// - m_statModeLock, m_evtTimeStampLock, m_threadStateMutex and
//   m_getNeStatusMutex each guard one state (m_statModeLock the two counts
//   of full-refresh requests), are held only to read or write it and never
//   while another lock is taken.
// - m_event and the supplier proxy are used by the task's thread only (the
//   proxy is built before the thread starts; it is deleted, and the event's
//   last list dropped, after the thread ended).
// - m_instMutex guards starting and stopping the task's run; the task's
//   thread never takes it itself. Code that runs on the thread (plug-in and
//   channel subscribers) may call instance(): destroy() keeps m_pInstance set
//   until the thread has ended, so such a call takes the lock-free path and
//   returns the ending task.
//
// Lifetime. The first instance() creates the task object, and nothing ever
// deletes it: a host thread may hold the pointer that instance() gave it, or
// be inside one of its operations, at any moment, also while another thread
// calls destroy(), and no count kept by the task could cover the time
// between instance() returning and the call on its result. destroy() ends
// the task's run: the thread and the supplier proxy. An operation on a
// stopped task only sets its state; the next instance() starts a new run on
// the same object, every state word as a new task has it (sequence number 1,
// changed-only mode, no queued FDN, no busy retrieval), and a call of the
// previous run that lands later acts on the new run.
//
// Stopping. destroy() requests the stop, releases a busy wait (and every
// retrieval started from then on) and waits for the thread, which ends after
// the cycle in progress: after its pause, its collection and its
// publication. The pause goes through the host clock
// (quilmcommon::Clock::pause): with the real clock destroy() returns within
// about 3 seconds; a host that drives the pause by hand (ManualClock) must
// release it, e.g. ManualClock::releaseAll() before destroy() or
// releasePause() from another thread while destroy() waits, or destroy()
// waits for ever. destroy() must not be called from the task's own thread
// (a plug-in subscriber, say). The query facade and the statistics it reads
// must outlive the thread: destroy the task before finalising them.
#ifndef RTSTAT_EVENT_GXFMREALSTATEVTSENDTASK_H
#define RTSTAT_EVENT_GXFMREALSTATEVTSENDTASK_H

#include <ace/Condition_Thread_Mutex.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "event/GXFMNEStatusEvent.h"
#include "host/EventBase.h"
#include "host/FMRecords.h"
#include "host/NEStatusSeq.h"

namespace quilmfm {

class GXFMRealStatEvtSendTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // The singleton; when its thread does not run (the first call, or the
  // first after destroy()), the call starts a new run: it forgets the pending
  // changes of the statistics and starts the thread.
  static GXFMRealStatEvtSendTask* instance();
  // Stops the thread and waits for it to end (see Stopping above); the
  // object stays valid (see Lifetime).
  static void destroy();

  GXFMRealStatEvtSendTask(const GXFMRealStatEvtSendTask&) = delete;
  GXFMRealStatEvtSendTask& operator=(const GXFMRealStatEvtSendTask&) = delete;

  // The thread body: cycles until a stop is requested or the server stops.
  // Always 0.
  int svc() override;

  // Requests the stop; the thread ends after the cycle in progress.
  void ExitThread();

  // The next cycle publishes every status with time stamp 0.
  void setStatAllNE();
  // Withdraws every full refresh asked for so far.
  void resetStatMode();
  // True while a full refresh is asked for and not yet published.
  bool isStatAllMode();

  // Sequence number of the last incremental event; 1 before the first.
  long getCurrentEvtTimeStamp();

  // Moves fdns (left empty) to the end of the queue that the next
  // changed-only cycle publishes instead of the changes.
  void setChangeOid2FdnFlag(std::list<std::string>& fdns);

  // Brackets a host thread's own status retrieval. Always FM_OK.
  int startGetNeStatus();
  int finishGetNeStatus();

 private:
  // Longest wait, in seconds, for a busy status retrieval.
  static const int WAIT_TIMEOUT_SECONDS = 30;

  GXFMRealStatEvtSendTask();
  // Never called: the object is never deleted (see Lifetime).
  ~GXFMRealStatEvtSendTask() override;

  // REQUIRES: m_instMutex held, no thread running. Sets every state word as
  // a new task has it, builds the supplier proxy and starts the thread.
  void beginRun();
  // REQUIRES: m_instMutex held, the thread ended. Deletes the supplier proxy
  // and drops the last published list.
  void endRun();
  // Requests the stop, releases a busy wait and waits for the thread to end.
  void stopAndWait();

  // Forgets the pending changes and activates the thread: 0, or -1 when the
  // thread could not be started.
  long startSendTask();
  // Advances the sequence number and returns the new value.
  long getEventTimeStamp();
  // Sends m_event on the channel (a failure there is traced and dropped),
  // then hands statuses to the plug-in manager (whose exceptions pass).
  void sendEvent(std::list<NEStatus_t>& statuses);
  // Waits while a status retrieval is busy: FM_OK when it is not (any more)
  // or destroy() stops the run, FM_WAIT_TIMEOUT after WAIT_TIMEOUT_SECONDS,
  // 0 when the server stops.
  int waitGetNeStatus();

  // The steps of one cycle.
  bool stopRequested();
  // The mode as a cycle reads it: true in stat-all mode, with asked set to
  // the number of full refreshes asked for so far.
  bool readStatMode(uint64_t& asked);
  void collect(bool statAll, std::list<NEStatus_t>& tempStatus);
  // statAll and asked as readStatMode gave them: a published full refresh
  // serves the requests up to asked, and no later one.
  void publish(bool statAll, uint64_t asked, std::list<NEStatus_t>& tempStatus, NEStatusSeq& seq);

  quilmem::EventSupplierProxy* m_pSupplierProxy;  // owned; null when it could not be built
  GXFMNEStatusEvent m_event;                      // the task's thread only

  ACE_Thread_Mutex m_oidsMutex;
  std::list<std::string> oidsList;  // guarded by m_oidsMutex

  // Full refreshes asked for (setStatAllNE) and served (published, or
  // withdrawn by resetStatMode); stat-all mode while they differ.
  uint64_t m_statAllAsked;   // guarded by m_statModeLock
  uint64_t m_statAllServed;  // guarded by m_statModeLock
  ACE_RW_Thread_Mutex m_statModeLock;

  long m_evtTimeStamp;  // guarded by m_evtTimeStampLock
  ACE_RW_Thread_Mutex m_evtTimeStampLock;

  int m_threadState;  // guarded by m_threadStateMutex; -1 once a stop is requested
  ACE_Thread_Mutex m_threadStateMutex;

  int m_getNeStatus;  // guarded by m_getNeStatusMutex; 1 while a retrieval is busy
  bool m_stopping;    // guarded by m_getNeStatusMutex; the run is stopping: no busy wait
  ACE_Thread_Mutex m_getNeStatusMutex;
  // Broadcast on every write of m_getNeStatus and m_stopping.
  ACE_Condition<ACE_Thread_Mutex> m_getNeStatusCond;

  // The task while a run is on (from its start until its thread has ended),
  // else null. Read without the mutex by instance() (double-checked start),
  // hence atomic; written only under m_instMutex.
  static std::atomic<GXFMRealStatEvtSendTask*> m_pInstance;
  static ACE_Thread_Mutex m_instMutex;

  // Lets the tests call waitGetNeStatus() directly.
  friend class GXFMRealStatEvtSendTaskPeer;
};

}  // namespace quilmfm

#endif
