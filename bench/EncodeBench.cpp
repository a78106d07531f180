/*
 * Times the path from a status list to the pushed event, and the cost per status of applying a
 * decoded incremental event to a watch view. Without the live stack, measureLive returns default
 * figures with measured false. PushEncoder keeps one sequence and one event across calls. It sets
 * the event's fixed fields once, and each encode refills only the sequence, its Any and a rising
 * number.
 */
#include "bench/EncodeBench.h"

#include <algorithm>
#include <string>

#include "bench/Scenario.h"

#ifdef RTSTAT_BENCH_STORE
#include "live/EventEncode.h"
#include "watch/EventDecode.h"
#include "watch/WatchView.h"
#endif

namespace rtstat_bench {

#ifdef RTSTAT_BENCH_STORE

PushEncoder::PushEncoder(const std::string& server) : m_server(server) {
  quilmcommon::ensureOrb();
  m_event.setPartition(0);
  m_event.setSourceClass("VEMO_EVENT");
  m_event.setEventType("fmNEStatusEvent");
}

void PushEncoder::encode(std::list<quilmfm::NEStatus_t>& statuses, CORBA::Any& out) {
  // The kept sequence is emptied, so each call carries only this collection.
  m_seq.length(0);
  quilmfm::NeStatusListToStatuSeq(statuses, m_seq);
  CORBA::Any infos;
  infos <<= m_seq;
  // Pre-increment: the first encode stamps 2, since m_number starts at 1.
  m_event.setStatusTimeStamp(++m_number);
  m_event.setNEStatusInfos(infos);
  rtstat::live::encodeEvent(m_event, m_server, out);
}

LiveFigures measureLive(std::list<quilmfm::NEStatus_t>& statuses, int repeat) {
  LiveFigures f;
  f.measured = true;
  f.encodeMs = 1e300;
  PushEncoder encoder;
  CORBA::Any pushed;
  for (int r = 0; r < repeat; ++r) {
    CORBA::Any out;
    f.encodeMs = std::min(f.encodeMs, timed([&] { encoder.encode(statuses, out); }) * 1e3);
    // Only the last run's event is kept for the decode check.
    if (r + 1 == repeat) {
      pushed = out;
    }
  }

  // The watch's side: the statuses as it decodes them from the pushed event.
  rtstat::watch::StatusEvent decoded;
  std::string reason;
  f.carried = rtstat::watch::decodeStatusEvent(pushed, decoded, reason) &&
              decoded.statuses.length() == statuses.size();
  const quilmfm::NEStatusSeq& seq = decoded.statuses;
  rtstat::watch::WatchView view;
  // Number 0 loads every node; the timed applies then use 2, 3 and onward.
  view.apply("RtStat", 0, seq);  // every node in the view: the events overwrite
  f.applyNs = 1e300;
  long number = 2;
  // Clamped to 1 so an empty list does not divide by zero.
  const double n = static_cast<double>(std::max<size_t>(statuses.size(), 1));
  for (int r = 0; r < repeat; ++r) {
    const double s = timed([&] { view.apply("RtStat", number++, seq); });
    f.applyNs = std::min(f.applyNs, s * 1e9 / n);
  }
  return f;
}

#else

LiveFigures measureLive(std::list<quilmfm::NEStatus_t>& /*statuses*/, int /*repeat*/) {
  return LiveFigures();
}

#endif

}  // namespace rtstat_bench
