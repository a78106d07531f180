#include "watch/ResyncSchedule.h"

#include <algorithm>

namespace quilmwatch {

std::chrono::seconds ResyncSchedule::failed(const std::string& server, const std::string& reason,
                                            Clock::time_point now) {
  auto it = m_pending.find(server);
  const std::chrono::seconds wait =
      it == m_pending.end() ? FIRST_WAIT : std::min(it->second.wait * 2, MAX_WAIT);
  m_pending[server] = Pending{now + wait, wait, reason};
  return wait;
}

std::vector<std::pair<std::string, std::string>> ResyncSchedule::due(Clock::time_point now) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : m_pending) {
    if (p.second.at <= now) out.emplace_back(p.first, p.second.reason);
  }
  return out;
}

}  // namespace quilmwatch
