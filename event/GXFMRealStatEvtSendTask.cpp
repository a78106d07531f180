#include "event/GXFMRealStatEvtSendTask.h"

#include <algorithm>

#include "host/Clock.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "model/Locks.h"
#include "model/Singleton.h"
#include "model/Trace.h"
#include "query/RealTimeStatisticTask.h"

namespace quilmfm {

std::atomic<GXFMRealStatEvtSendTask*> GXFMRealStatEvtSendTask::m_pInstance{nullptr};
ACE_Thread_Mutex GXFMRealStatEvtSendTask::m_instMutex;

namespace {

const long PAUSE_MILLISECONDS = 3 * 1000;
// Traced when building the proxy or publishing a list throws (one text for
// both: log readers look for it).
const char* const EXCEPTION_TEXT =
    "GXFMRealStatEvtSendTask::GXFMRealStatEvtSendTask() catch a exception when getevtsupproxy.";

// True, with the stop trace naming caller, when the server is stopping.
bool serverStopping(const char* caller) {
  if (CFMServiceFlag::instance()->getServiceStatus() != 1) {
    return false;
  }
  RT_TRACE(TRACE_ERROR, "%s, the system is stopping!", caller);
  return true;
}

}  // namespace

GXFMRealStatEvtSendTask* GXFMRealStatEvtSendTask::instance() {
  return singleton::instance(m_pInstance, m_instMutex, [] {
    // One object for the life of the process: see "Lifetime" in the header.
    static GXFMRealStatEvtSendTask* const task = new GXFMRealStatEvtSendTask();
    task->beginRun();
    // Published only once the thread runs (or failed to start).
    return task;
  });
}

void GXFMRealStatEvtSendTask::destroy() {
  // The thread is stopped and waited for while m_pInstance still points at
  // the task: a plug-in or channel subscriber that calls instance() during
  // the last cycle gets the task without locking, rather than waiting for
  // m_instMutex, held here until the thread ends (it never would). Another
  // thread's instance() gets the ending task too, instead of starting a
  // second thread beside it; the pointer is cleared only once the thread has
  // ended. The object itself stays (see "Lifetime").
  singleton::destroy(
      m_pInstance, m_instMutex, [](GXFMRealStatEvtSendTask* task) { task->stopAndWait(); },
      [](GXFMRealStatEvtSendTask* task) { task->endRun(); });
}

GXFMRealStatEvtSendTask::GXFMRealStatEvtSendTask()
    : ACE_Task<ACE_MT_SYNCH>(nullptr, nullptr),
      m_pSupplierProxy(nullptr),
      m_statAllAsked(0),
      m_statAllServed(0),
      m_evtTimeStamp(1),
      m_threadState(0),
      m_getNeStatus(0),
      m_stopping(false),
      // Thread-scope (USYNC_THREAD) and unnamed: the ACE defaults.
      m_getNeStatusCond(m_getNeStatusMutex) {
  m_event.setPartition(0);
  m_event.setSourceClass("VEMO_EVENT");
  m_event.setEventType("fmNEStatusEvent");
}

GXFMRealStatEvtSendTask::~GXFMRealStatEvtSendTask() = default;

void GXFMRealStatEvtSendTask::beginRun() {
  // Every state word as a new task has it; a late call of the previous run
  // may still change one, exactly as if it had come just after this start.
  // (Each under its own lock, in a lambda of its own: a lock that cannot be
  // taken skips only its own word, never the start.)
  [this] {
    RT_MUTEX_GUARD(m_oidsMutex);
    oidsList.clear();
  }();
  resetStatMode();
  [this] {
    RT_WRITE_GUARD(m_evtTimeStampLock);
    m_evtTimeStamp = 1;
  }();
  [this] {
    RT_MUTEX_GUARD(m_threadStateMutex);
    m_threadState = 0;
  }();
  [this] {
    RT_MUTEX_GUARD(m_getNeStatusMutex);
    m_getNeStatus = 0;
    m_stopping = false;
  }();
  try {
    m_pSupplierProxy =
        new quilmem::EventSupplierProxy(quilmem::EVENT_SUPPLIER, true, quilmem::CONNECT_PUSH);
  } catch (...) {
    // Without a proxy the task still feeds the plug-in manager.
    m_pSupplierProxy = nullptr;
    RT_TRACE(TRACE_INFO, "%s", EXCEPTION_TEXT);
  }
  startSendTask();
}

void GXFMRealStatEvtSendTask::endRun() {
  // stopAndWait() saw the thread end (or it never started): the proxy and
  // the last list are no one's any more.
  delete m_pSupplierProxy;
  m_pSupplierProxy = nullptr;
  m_event.setNEStatusInfos(CORBA::Any());
}

void GXFMRealStatEvtSendTask::stopAndWait() {
  // The stop first: a cycle that the release below lets go must see it, or
  // it would pause once more.
  ExitThread();
  // The cycle in progress no longer waits for a busy retrieval, nor for one
  // that a host thread starts from now on: destroy() returns after it
  // without the 30-second limit.
  [this] {
    RT_MUTEX_GUARD(m_getNeStatusMutex);
    m_getNeStatus = 0;
    m_stopping = true;
    m_getNeStatusCond.broadcast();
  }();
  wait();
}

long GXFMRealStatEvtSendTask::startSendTask() {
  // The first incremental event carries only changes made from now on.
  RealTimeStatisticTask::instance()->clearNewNodesSet();
  if (activate(0, 1, 0, ACE_DEFAULT_THREAD_PRIORITY, -1, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr) == -1) {
    RT_TRACE(TRACE_ERROR, "GXFMRealStatEvtSendTask::startSendTask() activate failure.");
    return -1;
  }
  return 0;
}

int GXFMRealStatEvtSendTask::svc() {
  // Built once; each cycle only resets its length.
  NEStatusSeq seq;
  for (;;) {
    if (serverStopping("GXFMRealStatEvtSendTask::svc") || stopRequested()) {
      return 0;
    }
    quilmcommon::Clock::current().pause(PAUSE_MILLISECONDS);
    // After a time-out the cycle goes on as if the retrieval had finished.
    waitGetNeStatus();
    if (serverStopping("GXFMRealStatEvtSendTask::svc")) {
      return 0;
    }
    uint64_t asked = 0;
    const bool statAll = readStatMode(asked);
    std::list<NEStatus_t> tempStatus;
    collect(statAll, tempStatus);
    // A full refresh is published even when no node has alarms: its empty
    // list tells every client that whatever it still shows has cleared.
    // The changes it superseded are gone already.
    if (statAll || !tempStatus.empty()) {
      publish(statAll, asked, tempStatus, seq);
    }
  }
}

bool GXFMRealStatEvtSendTask::stopRequested() {
  RT_MUTEX_GUARD(m_threadStateMutex, true);
  if (m_threadState != -1) {
    return false;
  }
  RT_TRACE(TRACE_ERROR, "GXFMRealStatEvtSendTask::svc() detect thread stoppint. Exited.");
  return true;
}

void GXFMRealStatEvtSendTask::collect(bool statAll, std::list<NEStatus_t>& tempStatus) {
  RT_MUTEX_GUARD(m_oidsMutex);
  const RealTimeStatisticTask* query = RealTimeStatisticTask::instance();
  if (statAll) {
    // A full list supersedes the pending changes.
    query->clearNewNodesSet();
    long timestamp = 0;
    query->getNEStatus(tempStatus, timestamp);
  } else if (!oidsList.empty()) {
    // The pending changes stay for a later cycle.
    query->getNEStatusbyfdn(0, oidsList, tempStatus);
    oidsList.clear();
  } else {
    query->getNewNEStatus(tempStatus);
  }
}

void GXFMRealStatEvtSendTask::publish(bool statAll, uint64_t asked,
                                      std::list<NEStatus_t>& tempStatus, NEStatusSeq& seq) {
  try {
    RT_TRACE(TRACE_INFO, "RST::send tempStatus.size:%d", static_cast<int>(tempStatus.size()));
    seq.length(0);
    NeStatusListToStatuSeq(tempStatus, seq);
    CORBA::Any infos;
    infos <<= seq;
    if (statAll) {
      m_event.setStatusTimeStamp(0);
      RT_TRACE(TRACE_INFO, "GXFMRealStatEvtSendTask::svc,ReFresh all Ne RealStat.");
      // The requests this cycle read are served; one that came since (a
      // refresh that rebuilt the tree after the collection, say) stays for
      // the next cycle.
      [this, asked] {
        RT_WRITE_GUARD(m_statModeLock);
        m_statAllServed = std::max(m_statAllServed, asked);
      }();
    } else {
      m_event.setStatusTimeStamp(static_cast<int>(getEventTimeStamp()));
    }
    m_event.setNEStatusInfos(infos);
    sendEvent(tempStatus);
  } catch (...) {
    // The list is dropped: its changes are not published again.
    RT_TRACE(TRACE_INFO, "%s", EXCEPTION_TEXT);
  }
}

void GXFMRealStatEvtSendTask::sendEvent(std::list<NEStatus_t>& statuses) {
  if (m_pSupplierProxy != nullptr) {
    try {
      CCommonEventSender::sendEMEvent(m_pSupplierProxy, m_event,
                                      "GXFMRealStatEvtSendTask::sendEvent");
    } catch (...) {
      // The plug-in manager gets the list all the same.
      RT_TRACE(TRACE_ERROR, "GXFMRealStatEvtSendTask::svc() catch some exception.");
    }
  }
  PluginManager::Instance()->sendMsgRealStatEvt(statuses);
}

void GXFMRealStatEvtSendTask::ExitThread() {
  RT_MUTEX_GUARD(m_threadStateMutex);
  m_threadState = -1;
  RT_TRACE(TRACE_INFO, "GXFMRealStatEvtSendTask::ExitThread");
}

void GXFMRealStatEvtSendTask::setStatAllNE() {
  RT_WRITE_GUARD(m_statModeLock);
  ++m_statAllAsked;
}

void GXFMRealStatEvtSendTask::resetStatMode() {
  RT_WRITE_GUARD(m_statModeLock);
  m_statAllServed = m_statAllAsked;
}

bool GXFMRealStatEvtSendTask::isStatAllMode() {
  uint64_t asked = 0;
  return readStatMode(asked);
}

bool GXFMRealStatEvtSendTask::readStatMode(uint64_t& asked) {
  RT_READ_GUARD(m_statModeLock, false);
  asked = m_statAllAsked;
  return m_statAllAsked != m_statAllServed;
}

long GXFMRealStatEvtSendTask::getEventTimeStamp() {
  RT_WRITE_GUARD(m_evtTimeStampLock, m_evtTimeStamp);
  return ++m_evtTimeStamp;
}

long GXFMRealStatEvtSendTask::getCurrentEvtTimeStamp() {
  RT_READ_GUARD(m_evtTimeStampLock, 1);
  return m_evtTimeStamp;
}

void GXFMRealStatEvtSendTask::setChangeOid2FdnFlag(std::list<std::string>& fdns) {
  RT_MUTEX_GUARD(m_oidsMutex);
  oidsList.splice(oidsList.end(), fdns);
  RT_TRACE(TRACE_INFO, "GXFMRealStatEvtSendTask::setChangeOid2FdnFlag, oidsList.size():%d",
           static_cast<int>(oidsList.size()));
}

int GXFMRealStatEvtSendTask::startGetNeStatus() {
  RT_MUTEX_GUARD(m_getNeStatusMutex, static_cast<int>(FM_OK));
  m_getNeStatus = 1;
  m_getNeStatusCond.broadcast();
  return static_cast<int>(FM_OK);
}

int GXFMRealStatEvtSendTask::finishGetNeStatus() {
  RT_MUTEX_GUARD(m_getNeStatusMutex, static_cast<int>(FM_OK));
  m_getNeStatus = 0;
  m_getNeStatusCond.broadcast();
  return static_cast<int>(FM_OK);
}

int GXFMRealStatEvtSendTask::waitGetNeStatus() {
  RT_MUTEX_GUARD(m_getNeStatusMutex, static_cast<int>(FM_OK));
  quilmcommon::Clock& clock = quilmcommon::Clock::current();
  const ACE_Time_Value deadline = clock.timeOfDay() + ACE_Time_Value(WAIT_TIMEOUT_SECONDS);
  while (m_getNeStatus == 1 && !m_stopping) {
    RT_TRACE(TRACE_DEBUG, "GXFMRealStatEvtSendTask::waitGetNeStatus,m_getNeStatus BUSY");
    clock.waitUntil(m_getNeStatusCond, deadline);
    if (clock.timeOfDay() >= deadline) {
      RT_TRACE(TRACE_WARN, "GXFMRealStatEvtSendTask::waitGetNeStatus,wait timeout");
      return static_cast<int>(FM_WAIT_TIMEOUT);
    }
    if (serverStopping("GXFMRealStatEvtSendTask::waitGetNeStatus")) {
      return 0;
    }
  }
  return static_cast<int>(FM_OK);
}

}  // namespace quilmfm
