/*
 * Rate-limits the warnings for skipped events and condenses cross-server node conflicts into a few
 * lines.
 */
#include "watch/Warnings.h"

namespace rtstat::watch {

void SkipReporter::skipped(const std::string& reason) {
  // The atomic increment gives each call its own number, so concurrent skips report distinct
  // counts without taking the lock.
  const unsigned long n = ++m_count;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last = reason;
  }
  // Calls 1 to 20 warn, then 1000, 2000 and so on; while quiet the count still grows.
  if (!m_quiet && (n <= 20 || n % 1000 == 0)) {
    m_log.warning("skipped " + reason + " (" + std::to_string(n) + " skipped so far)");
  }
}

std::string SkipReporter::summary() {
  const unsigned long n = m_count;
  if (n == 0) return std::string();
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::to_string(n) + " events skipped, the last: " + m_last;
}

std::vector<std::string> conflictWarnings(const std::vector<ViewStatus>& conflicts,
                                          const std::string& by) {
  const size_t listed = 5;
  std::vector<std::string> out;
  // With listed at 5, seven conflicts give five named lines and "and 2 more nodes".
  for (size_t i = 0; i < conflicts.size() && i < listed; ++i) {
    out.push_back("node " + conflicts[i].fdn + " (type " + std::to_string(conflicts[i].type) +
                  ") is reported by " + by + " and by another server: the latest event wins");
  }
  if (conflicts.size() > listed) {
    out.push_back("and " + std::to_string(conflicts.size() - listed) + " more nodes reported by " +
                  by + " and by another server");
  }
  return out;
}

}  // namespace rtstat::watch
