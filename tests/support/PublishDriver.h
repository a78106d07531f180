// Test helpers for the publishing thread: drive it one cycle at a time on a
// manual clock and record what it publishes on the event channel and to the
// plug-in manager.
#ifndef RTSTAT_TESTS_SUPPORT_PUBLISHDRIVER_H
#define RTSTAT_TESTS_SUPPORT_PUBLISHDRIVER_H

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "event/GXFMRealStatEvtSendTask.h"
#include "host/FMRecords.h"
#include "host/ManualClock.h"

namespace rtstat_test {

// Each status as "fdn#type:count/status/level,...", in list order.
std::vector<std::string> describe(const std::list<quilmfm::NEStatus_t>& statuses);
// The full query (time stamp 0) of the query facade, described.
std::vector<std::string> fullQuery();

// A manual clock whose timed condition waits can be switched to really wait
// for a broadcast (at most 10 real seconds) without moving the virtual time.
class CondWaitClock : public quilmcommon::ManualClock {
 public:
  int waitUntil(ACE_Condition<ACE_Thread_Mutex>& cond, const ACE_Time_Value& deadline) override;
  void setRealWaits(bool on) { m_realWaits = on; }

 private:
  std::atomic<bool> m_realWaits{false};
};

// Creates the send task through instance() and waits until its thread sleeps
// in its first pause.
quilmfm::GXFMRealStatEvtSendTask* startSendTask(quilmcommon::ManualClock& clock);

// Lets the task run one cycle: true when it is back in its next pause,
// false when its thread ended instead.
bool runCycle(quilmcommon::ManualClock& clock, quilmfm::GXFMRealStatEvtSendTask* task);

// Records every event sent on the channel and every list handed to the
// plug-in manager from construction on (the host reset drops the
// subscriptions).
class PublishRecorder {
 public:
  struct Event {
    std::string type;
    std::string source;
    int timeStamp;
    std::vector<std::string> statuses;
  };

  PublishRecorder();
  std::vector<Event> events() const;
  std::vector<std::vector<std::string>> pluginLists() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;                          // guarded by m_mutex
  std::vector<std::vector<std::string>> m_pluginLists;  // guarded by m_mutex
};

}  // namespace rtstat_test

#endif
