/*
 * Runs the library's statistic audit with the gate held shared, then records its figures in the
 * runtime state and prints its line. When drift is found and repair is on, it runs the library's
 * recount with the gate held exclusively and audits again. m_runMutex lets only one audit, with
 * its repair, run at a time. The periodic thread waits on m_wake until the period elapses, a stop
 * comes or a new period is set; m_periodVersion tells it which of these happened.
 */
#include "server/Auditor.h"

#include <chrono>
#include <shared_mutex>
#include <string>
#include <utility>

#include "process/RealStatProcess.h"
#include "scenario/Scenario.h"

namespace rtstat::server {

using nlohmann::ordered_json;

namespace {

ordered_json cellsJson(const std::vector<quilmfm::AlmStatInfo_t>& cells) {
  ordered_json out = ordered_json::array();
  for (const quilmfm::AlmStatInfo_t& c : cells) {
    out.push_back(
        ordered_json::array({c.lNum, static_cast<int>(c.cStatus), static_cast<int>(c.cLevel)}));
  }
  return out;
}

// The drifted nodes a report shows, as the audit's line has them.
ordered_json examplesJson(const quilmfm::AuditReport& report) {
  ordered_json examples = ordered_json::array();
  for (const quilmfm::AuditDrift& d : report.examples) {
    examples.push_back(ordered_json{{"type", d.type},
                                    {"fdn", d.fdn},
                                    {"have", cellsJson(d.have)},
                                    {"want", cellsJson(d.want)}});
  }
  return examples;
}

// Wall-clock seconds since the epoch, used for auditLastSuccess.
double unixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Auditor::Auditor(LibraryGate& gate, RuntimeState& state, live::Log& log, Print print,
                 bool repair)
    : m_gate(gate), m_state(state), m_log(log), m_print(std::move(print)), m_repair(repair) {}

Auditor::~Auditor() { stop(); }

ordered_json Auditor::line(const quilmfm::AuditReport& report) {
  // The ms field is rounded to the nearest whole number: 12.5 becomes 13 and 12.4 becomes 12.
  return ordered_json{{"out", "audit"},
                      {"nodes", report.nodes},
                      {"drift", report.drift},
                      {"orphans", report.orphans},
                      {"examples", examplesJson(report)},
                      {"ms", static_cast<long>(report.ms + 0.5)}};
}

quilmfm::AuditReport Auditor::audit() {
  quilmfm::AuditReport report;
  {
    // The shared lock lives only in this block. It is released before the figures are recorded,
    // and the repair's exclusive take of the gate relies on that.
    std::shared_lock<std::shared_mutex> gate(m_gate.mutex());
    report = quilmfm::StatisticAudit::run();
  }
  // A report that did not run changes no figure and prints nothing. auditHeld() turns it into the
  // skipped answer.
  if (!report.ran) return report;
  m_state.auditRuns++;
  m_state.auditDriftNodes = report.drift;
  m_state.auditOrphans = report.orphans;
  m_state.auditSeconds = report.ms / 1000.0;
  m_state.auditLastSuccess = unixSeconds();
  m_print(line(report));
  if (report.drift > 0) {
    std::string message = "audit: " + std::to_string(report.drift) + " of " +
                          std::to_string(report.nodes) +
                          " nodes differ from a recount of the alarm list";
    if (!report.examples.empty()) message += ", the first " + report.examples.front().fdn;
    m_log.warning(message);
  }
  return report;
}

ordered_json Auditor::auditNow() {
  std::lock_guard<std::mutex> run(m_runMutex);
  return auditHeld();
}

bool Auditor::auditNowUnlessBusy(ordered_json& answer) {
  // try_to_lock returns at once when another audit holds m_runMutex, so an on-demand request never
  // waits behind it.
  std::unique_lock<std::mutex> run(m_runMutex, std::try_to_lock);
  if (!run.owns_lock()) return false;
  answer = auditHeld();
  return true;
}

ordered_json Auditor::auditHeld() {
  const quilmfm::AuditReport report = audit();
  if (!report.ran) {
    return ordered_json{{"out", "audit"}, {"skipped", "the statistics are not started"}};
  }
  if (report.drift == 0 || !m_repair) return line(report);

  // The library's repair (an in-place recount that changes only what
  // differs from the alarm list, deleted objects staying deleted) asks for a
  // full publication and may create the publishing task for it: the gate is
  // taken exclusively, as for the feed's refresh.
  scenario::OpEffects refresh;
  refresh.createsTask = true;
  bool repaired = false;
  // The lambda runs with the gate held exclusively. repaired stays false when the library was
  // stopped between the audit and the repair.
  m_gate.run(refresh, [&repaired] {
    quilmfm::RealStatProcess* const process = quilmfm::RealStatProcess::instance();
    if (!process->IsInited()) return;  // the feed stopped the library meanwhile
    process->recountRTStatData();
    repaired = true;
  });
  if (!repaired) return line(report);
  m_state.auditRepairs++;
  const quilmfm::AuditReport after = audit();
  // The second audit is skipped when the library stopped after the repair. The answer is then the
  // first audit's line, although auditRepairs was already counted.
  if (!after.ran) return line(report);
  m_print(ordered_json{{"out", "audit-repair"}, {"before", report.drift}, {"after", after.drift}});
  if (after.drift == 0) {
    m_log.info("audit: rebuilt the statistics from the alarm list; no drift left");
  } else {
    m_log.warning("audit: rebuilt the NE tree from the alarm list; " + std::to_string(after.drift) +
                  " nodes still differ (link counts are not rebuilt: a restart rebuilds them)");
  }
  ordered_json answer = line(after);
  answer["repair"] = ordered_json{
      {"before", report.drift}, {"after", after.drift}, {"examples", examplesJson(report)}};
  return answer;
}

void Auditor::start(double seconds) {
  setPeriod(seconds);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_thread.joinable() || m_stopping) return;
  m_thread = std::thread([this] {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      // The version and period are taken as a snapshot. setPeriod() bumps the version, which ends
      // the wait below, and the next pass then starts timing the new period.
      const uint64_t version = m_periodVersion;
      const double period = m_period;
      const auto stopOrNewPeriod = [this, version] {
        return m_stopping || m_periodVersion != version;
      };
      if (period > 0) {
        const auto next = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(period));
        // wait_until returns false only when the deadline passed while the predicate stayed false,
        // which means the period elapsed. The audit runs with m_mutex unlocked so that setPeriod()
        // and stop() are not blocked by it. continue then times the next period from the audit's
        // end.
        if (!m_wake.wait_until(lock, next, stopOrNewPeriod)) {
          lock.unlock();
          auditNow();
          lock.lock();
          continue;
        }
      } else {
        // A period of 0 waits with no deadline, until either a stop or a new period arrives.
        m_wake.wait(lock, stopOrNewPeriod);
      }
      if (m_stopping) return;
      // A new period counts from when it was set.
    }
  });
}

void Auditor::setPeriod(double seconds) {
  // A negative or zero period is stored as 0, which means no periodic audits.
  m_state.auditEvery = seconds > 0 ? seconds : 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_period = seconds > 0 ? seconds : 0;
    ++m_periodVersion;
  }
  m_wake.notify_all();
}

void Auditor::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  // join() waits for an audit already in progress, since the thread only checks m_stopping after
  // auditNow() returns. Because m_stopping stays true, a later start() creates no thread.
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace rtstat::server
