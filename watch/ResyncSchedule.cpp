/*
 * Tracks, for each server, a pending resync and the time of the last resync that reached it.
 * request decides whether a resync runs now or is put off, failed schedules a retry with a growing
 * wait, succeeded clears the pending one and stamps the time, and due lists the pending ones whose
 * time has come.
 */
#include "watch/ResyncSchedule.h"

#include <algorithm>

namespace rtstat::watch {

bool ResyncSchedule::request(const std::string& server, const std::string& reason,
                             Clock::time_point now) {
  if (m_pending.count(server) != 0) return false;
  const auto last = m_lastReached.find(server);
  if (last != m_lastReached.end() && now < last->second + MIN_INTERVAL) {
    // A wait of 0 marks this entry as put off rather than failed, so a later failure starts its
    // backoff at FIRST_WAIT.
    m_pending[server] = Pending{last->second + MIN_INTERVAL, std::chrono::seconds(0), reason};
    return false;
  }
  return true;
}

std::chrono::seconds ResyncSchedule::failed(const std::string& server, const std::string& reason,
                                            Clock::time_point now) {
  auto it = m_pending.find(server);
  // Successive failures wait 3, 6, 12, 24, then 30 s, capped by MAX_WAIT.
  const std::chrono::seconds wait = it == m_pending.end() || it->second.wait.count() == 0
                                        ? FIRST_WAIT
                                        : std::min(it->second.wait * 2, MAX_WAIT);
  m_pending[server] = Pending{now + wait, wait, reason};
  return wait;
}

void ResyncSchedule::succeeded(const std::string& server, Clock::time_point now) {
  m_pending.erase(server);
  m_lastReached[server] = now;
}

std::vector<std::pair<std::string, std::string>> ResyncSchedule::due(Clock::time_point now) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : m_pending) {
    // Nothing is removed here; a pending entry stays due until succeeded or failed replaces it.
    if (p.second.at <= now) out.emplace_back(p.first, p.second.reason);
  }
  return out;
}

}  // namespace rtstat::watch
