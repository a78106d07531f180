// rtstatd's self-audit: every --audit-every seconds, and whenever asked
// (auditNow), the library's StatisticAudit compares every node's cells with
// a recount of the library's own alarm list.
//
// Each audit prints one line on standard output:
//   {"out":"audit","nodes":N,"drift":D,"orphans":K,"examples":[{"type":T,
//    "fdn":F,"have":CELLS,"want":CELLS},...up to 20],"ms":MS}
// (CELLS as in the query lines: [[count,status,level],...]; K the alarms
// that a deletion took out of the statistics, the library's rule, no
// drift), logs a warning
// when D > 0, and updates the audit figures of the runtime state. With
// --audit-repair, drift is followed by the library's repair
// (RealStatProcess::recountRTStatData), which counts the NE tree's cells
// again from the alarm list on the tree as it stands, orphans left out, and
// publishes a full refresh, then by a second audit that shows what is left:
//   {"out":"audit-repair","before":D,"after":D2}
// An audit asked for while the statistics are not started compares nothing:
// no line, no figure, and auditNow answers {"out":"audit","skipped":REASON}.
// After a repair, auditNow answers the second audit's line with the repair
// added, "repair":{"before":D,"after":D2,"examples":[...]} (the examples of
// the audit that found the drift), so that a caller who sees only the
// answer learns that drift was found.
//
// Thread safety: auditNow may be called from any thread; audits run one at
// a time. The audit holds the library gate shared (the library cannot be
// started or stopped under it); the repair takes it exclusively, after the
// audit released it. stop() must be called before the library is stopped
// for good.
#ifndef RTSTAT_SERVER_AUDITOR_H
#define RTSTAT_SERVER_AUDITOR_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "live/Log.h"
#include "process/StatisticAudit.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"

namespace rtstat::server {

class Auditor {
 public:
  using Print = std::function<void(const nlohmann::ordered_json&)>;

  Auditor(LibraryGate& gate, RuntimeState& state, live::Log& log, Print print, bool repair);
  ~Auditor();
  Auditor(const Auditor&) = delete;
  Auditor& operator=(const Auditor&) = delete;

  // One audit now (and its repair): the answer of an on-demand audit. The
  // audit's line, or the skipped answer above.
  nlohmann::ordered_json auditNow();
  // The same, unless an audit is running: then false at once, auditing
  // nothing (an on-demand audit does not queue behind another).
  bool auditNowUnlessBusy(nlohmann::ordered_json& answer);

  // Audits every `seconds` on a thread of its own, the first one `seconds`
  // after the call; 0: none until a period is set. The period goes to the
  // runtime state's auditEvery.
  void start(double seconds);
  // A new period (a reload): the next audit comes `seconds` after the call
  // (0: none).
  void setPeriod(double seconds);
  // Ends the thread after the audit in progress, if any.
  void stop();

  // The output line of a report.
  static nlohmann::ordered_json line(const quilmfm::AuditReport& report);

 private:
  // One audit under the gate held shared, counted and printed.
  quilmfm::AuditReport audit();
  // auditNow's work. REQUIRES: m_runMutex held.
  nlohmann::ordered_json auditHeld();

  LibraryGate& m_gate;
  RuntimeState& m_state;
  live::Log& m_log;
  const Print m_print;
  const bool m_repair;

  std::mutex m_runMutex;  // one audit (and its repair) at a time

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;       // guarded by m_mutex
  double m_period = 0;           // guarded by m_mutex
  uint64_t m_periodVersion = 0;  // guarded by m_mutex
  std::thread m_thread;
};

}  // namespace rtstat::server

#endif
