/*
 * Turns the library's published NE statuses into Prometheus gauges: alarm counts by status and
 * level, NE counts by highest level and, when perNe is above zero, series for the most severe NEs.
 * eventSending notes whether the next publication is a full refresh or a set of changes. published
 * then applies the statuses to the tally. setGauges rewrites the gauges after each change, always
 * with m_mutex held.
 */
#include "server/AlarmGauges.h"

#include <algorithm>

#include "host/FMResult.h"
#include "host/HostServices.h"
#include "host/NEStatus.hh"
#include "query/RealTimeStatisticTask.h"

namespace rtstat::server {

namespace {

const char kStatusEventType[] = "fmNEStatusEvent";
const char kTimeStamp[] = "StatusTimeStamp";
const char kInfos[] = "NEStatusInfos";

// Levels are a char in the library: no more series than that.
constexpr int kMostLevels = 127;

}  // namespace

// Returns false for any other event type and leaves full and statuses untouched. Otherwise full is
// true only when the timestamp extracts as 0, and statuses is the sequence length when it
// extracts.
bool readStatusEvent(const quilmem::EventBase& event, bool& full, size_t& statuses) {
  if (event.getEventType() != kStatusEventType) return false;
  full = false;
  statuses = 0;
  for (int i = 0; i < event.attributeNum(); ++i) {
    const std::string name = event.attrNameAt(i);
    if (name == kTimeStamp) {
      CORBA::Long stamp = -1;
      if (event.attrValue(i) >>= stamp) full = stamp == 0;
    } else if (name == kInfos) {
      const quilmfm::NEStatusSeq* seq = nullptr;
      if (event.attrValue(i) >>= seq) statuses = seq->length();
    }
  }
  return true;
}

AlarmGauges::AlarmGauges(ServerMetrics& metrics, size_t perNe)
    : m_metrics(metrics), m_perNe(perNe) {
  std::lock_guard<std::mutex> lock(m_mutex);
  setGauges();
}

void AlarmGauges::eventSending(const quilmem::EventBase& event) {
  bool full = false;
  size_t statuses = 0;
  if (!readStatusEvent(event, full, statuses)) return;
  // The counter is bumped before locking, since only m_pending needs m_mutex.
  if (full) m_metrics.fullRefreshes.Increment();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pending = full ? Pending::FULL : Pending::CHANGES;
}

void AlarmGauges::published(const std::list<quilmfm::NEStatus_t>& statuses) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // No status event preceded this publish, so the list alone cannot tell a full refresh from
  // changes. The tally is rebuilt from the task's full status list instead, or cleared if that
  // query fails.
  if (m_pending == Pending::NONE) {
    std::list<quilmfm::NEStatus_t> all;
    long timestamp = 0;
    if (quilmfm::RealTimeStatisticTask::instance()->getNEStatus(all, timestamp) ==
        quilmfm::FM_OK) {
      m_tally.apply(all, true);
    } else {
      m_tally.clear();
    }
  } else {
    m_tally.apply(statuses, m_pending == Pending::FULL);
  }
  // Resetting makes the next publish without its event fall back to the full query.
  m_pending = Pending::NONE;
  setGauges();
}

void AlarmGauges::apply(const std::list<quilmfm::NEStatus_t>& statuses, bool full) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tally.apply(statuses, full);
  setGauges();
}

void AlarmGauges::libraryStopped() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tally.clear();
  m_pending = Pending::NONE;
  setGauges();
}

AlarmTally AlarmGauges::tally() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tally;
}

void AlarmGauges::setGauges() {
  const long hostLevels = quilmfm::CRecStringMap::Instance()->getAlmLevelCount();
  // m_levels only grows, as the largest of its old value, the host's level count and the tally's
  // highest level, capped at 127. With old 3, host 5 and tally 4 it becomes 5. Levels once shown
  // keep their series, set to zero.
  m_levels = std::min(kMostLevels, std::max({m_levels, static_cast<int>(std::min<long>(
                                                           hostLevels, kMostLevels)),
                                             m_tally.highestLevel()}));
  for (int level = 1; level <= m_levels; ++level) {
    const std::string l = std::to_string(level);
    for (int status = 1; status <= 3; ++status) {
      m_metrics.alarms.Add({{"status", std::to_string(status)}, {"level", l}})
          .Set(static_cast<double>(m_tally.total(status, level)));
    }
    m_metrics.nes.Add({{"max_level", l}}).Set(static_cast<double>(m_tally.nesAt(level)));
  }
  if (m_perNe == 0) return;

  // The series of the NEs now among the most severe; the others go.
  std::map<std::tuple<std::string, int, int>, prometheus::Gauge*> now;
  for (const AlarmTally::Ranked& ne : m_tally.mostSevere(m_perNe)) {
    for (const quilmfm::AlmStatInfo_t& c : *ne.cells) {
      auto key = std::make_tuple(*ne.fdn, static_cast<int>(c.cStatus), static_cast<int>(c.cLevel));
      auto old = m_neSeries.find(key);
      prometheus::Gauge* gauge = nullptr;
      if (old != m_neSeries.end()) {
        gauge = old->second;
        m_neSeries.erase(old);
      } else {
        gauge = &m_metrics.neAlarms.Add({{"ne", *ne.fdn},
                                         {"status", std::to_string(c.cStatus)},
                                         {"level", std::to_string(c.cLevel)}});
      }
      gauge->Set(static_cast<double>(c.lNum));
      now.emplace(std::move(key), gauge);
    }
  }
  for (const auto& gone : m_neSeries) m_metrics.neAlarms.Remove(gone.second);
  m_neSeries.swap(now);
}

}  // namespace rtstat::server
