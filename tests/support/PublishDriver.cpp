/*
 * Helpers for tests of the status publisher. describe() turns status lists into comparable
 * strings, and fullQuery() feeds the query facade's full answer through it. startSendTask() and
 * runCycle() step the send task's thread from one manual-clock pause to the next, and
 * CondWaitClock can let timed waits really block. PublishRecorder subscribes to the event channel
 * and to the plug-in manager, decodes what arrives and stores it under one mutex for the test
 * thread to read.
 */
#include "support/PublishDriver.h"

#include <ace/OS_NS_sys_time.h>

#include "event/GXFMNEStatusEvent.h"
#include "host/EventBase.h"
#include "host/HostServices.h"
#include "host/NEStatusSeq.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_test {

// One count "2/1/4" on "A" with type 3 gives "A#3:2/1/4,"; the trailing comma is kept.
std::vector<std::string> describe(const std::list<quilmfm::NEStatus_t>& statuses) {
  std::vector<std::string> out;
  for (const quilmfm::NEStatus_t& s : statuses) {
    std::string text = s.strFDN + "#" + std::to_string(s.lNodeType) + ":";
    for (const quilmfm::AlmStatInfo_t& c : s.lstAlmStat) {
      text += std::to_string(c.lNum) + "/" + std::to_string(c.cStatus) + "/" +
              std::to_string(c.cLevel) + ",";
    }
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> fullQuery() {
  std::list<quilmfm::NEStatus_t> statuses;
  long timestamp = 0;
  quilmfm::RealTimeStatisticTask::instance()->getNEStatus(statuses, timestamp);
  return describe(statuses);
}

// When real waits are off, virtual time decides. When on, the deadline is ignored and the wait
// blocks for a broadcast for at most 10 real seconds from now; it returns 0 when signalled and -1
// otherwise.
int CondWaitClock::waitUntil(ACE_Condition<ACE_Thread_Mutex>& cond,
                             const ACE_Time_Value& deadline) {
  if (!m_realWaits) {
    return ManualClock::waitUntil(cond, deadline);
  }
  const ACE_Time_Value limit = ACE_OS::gettimeofday() + ACE_Time_Value(10);
  return cond.wait(&limit) == 0 ? 0 : -1;
}

quilmfm::GXFMRealStatEvtSendTask* startSendTask(quilmcommon::ManualClock& clock) {
  quilmfm::GXFMRealStatEvtSendTask* task = quilmfm::GXFMRealStatEvtSendTask::instance();
  // The predicate lets the wait give up when the task has no running thread.
  clock.waitForPause(0, [task] { return task->thr_count() == 0; });
  return task;
}

bool runCycle(quilmcommon::ManualClock& clock, quilmfm::GXFMRealStatEvtSendTask* task) {
  // The count is read before releasing the pause, so the wait looks for a later pause rather than
  // the one just left.
  const uint64_t entered = clock.pausesEntered();
  clock.releasePause();
  return clock.waitForPause(entered, [task] { return task->thr_count() == 0; });
}

// Both callbacks may run on the publishing thread, so each takes m_mutex only to append. An event
// whose time stamp attribute has the wrong type keeps -1, and one whose Any holds no NEStatusSeq
// keeps an empty status list.
PublishRecorder::PublishRecorder() {
  quilmem::EventChannel::instance()->subscribe([this](const quilmem::EventBase& sent) {
    quilmem::EventBase received(sent);
    quilmfm::GXFMNEStatusEvent event(received);
    Event e{event.getEventType(), event.getSourceClass(), -1, {}};
    try {
      e.timeStamp = event.getStatusTimeStamp();
    } catch (const quilmem::EventAttributeTypeMismatch&) {
      // Not a status event: recorded with time stamp -1.
    }
    const CORBA::Any infos = event.getNEStatusInfos();
    const quilmfm::NEStatusSeq* seq = nullptr;
    if (infos >>= seq) {
      std::list<quilmfm::NEStatus_t> statuses;
      quilmfm::StatuSeqToNeStatusList(*seq, statuses);
      e.statuses = describe(statuses);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(e));
  });
  quilmfm::PluginManager::Instance()->setSubscriber(
      [this](const std::list<quilmfm::NEStatus_t>& statuses) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pluginLists.push_back(describe(statuses));
      });
}

// Returns a copy, so the caller reads a snapshot while publishing goes on.
std::vector<PublishRecorder::Event> PublishRecorder::events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<std::vector<std::string>> PublishRecorder::pluginLists() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pluginLists;
}

}  // namespace rtstat_test
