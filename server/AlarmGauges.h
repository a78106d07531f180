// The alarm gauges (rtstat_alarms, rtstat_nes and, with --metrics-per-ne N,
// rtstat_ne_alarms for the N most severe NEs), kept current from what the
// publishing cycle already collects: a scrape renders them and never
// queries the library.
//
// Each cycle that publishes sends its NE status event on the host's event
// channel and then hands the same statuses to the plug-in manager. The
// channel's back end shows the event to eventSending() before it is pushed
// (whether the push then succeeds or not): its time stamp says whether the
// cycle is a full refresh. The plug-in manager's subscriber then calls
// published() with the list, which is applied to the tally and the gauges
// are set from it: once per cycle, in proportion to the NEs the cycle
// reported. A list that comes without an event (the channel refused the
// send before its back end saw it) may be a full refresh or not: the tally
// is then rebuilt from one full query, made on the publishing thread after
// the cycle collected, so that no older list can follow it.
//
// The library publishes every status in the first cycle after each start
// (see LibraryGate); libraryStopped() empties the tally. So the gauges
// follow the library's counts one publishing cycle late at most.
//
// Each full refresh published is counted in rtstat_full_refreshes_total.
//
// Thread safety: every member may be called from any thread; m_mutex
// serialises them. The full query of a list without an event is made with
// m_mutex held: the caller (the publishing thread) holds no statistic lock.
#ifndef RTSTAT_SERVER_ALARMGAUGES_H
#define RTSTAT_SERVER_ALARMGAUGES_H

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "host/EventBase.h"
#include "host/FMRecords.h"
#include "server/AlarmTally.h"
#include "server/ServerMetrics.h"

namespace rtstat::server {

// What an NE status event carries: false for another event. full: its time
// stamp is 0; statuses: the length of its status sequence.
bool readStatusEvent(const quilmem::EventBase& event, bool& full, size_t& statuses);

class AlarmGauges {
 public:
  // perNe: how many of the most severe NEs get series of their own (0: none).
  AlarmGauges(ServerMetrics& metrics, size_t perNe);
  AlarmGauges(const AlarmGauges&) = delete;
  AlarmGauges& operator=(const AlarmGauges&) = delete;

  // The event channel's back end, for every event about to be pushed.
  void eventSending(const quilmem::EventBase& event);
  // The plug-in manager's subscriber: the statuses a cycle published.
  void published(const std::list<quilmfm::NEStatus_t>& statuses);
  // The library stopped: no alarms are counted any more.
  void libraryStopped();
  // Applies a list whose kind is known (full: every node with alarms) and
  // sets the gauges: what published() does once it knows the kind.
  void apply(const std::list<quilmfm::NEStatus_t>& statuses, bool full);

  // A copy of the tally (for tests and the benchmark).
  AlarmTally tally() const;

 private:
  enum class Pending { NONE, FULL, CHANGES };

  // REQUIRES: m_mutex held. Sets every gauge from the tally.
  void setGauges();

  ServerMetrics& m_metrics;
  const size_t m_perNe;
  mutable std::mutex m_mutex;
  AlarmTally m_tally;                // guarded by m_mutex
  Pending m_pending = Pending::NONE;  // guarded by m_mutex: the event of the list to come
  int m_levels = 0;                  // guarded by m_mutex: levels with series so far
  // guarded by m_mutex: the per-NE series now rendered, by (ne, status, level)
  std::map<std::tuple<std::string, int, int>, prometheus::Gauge*> m_neSeries;
};

}  // namespace rtstat::server

#endif
