// When the watch asks a server for its whole state again after a resync
// that could not reach it: 3 s later, then twice as long each time up to
// 30 s, so that a server that is down for long is not called at every
// turn. A resync that reaches the server ends its schedule.
//
// Pure: the time is the caller's, so the rule is tested without waiting.
// Thread safety: none; the watch's main thread alone uses it.
#ifndef RTSTAT_WATCH_RESYNCSCHEDULE_H
#define RTSTAT_WATCH_RESYNCSCHEDULE_H

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quilmwatch {

class ResyncSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds FIRST_WAIT{3};
  static constexpr std::chrono::seconds MAX_WAIT{30};

  // A resync of server for reason did not reach it at now: returns how
  // long until it is tried again (for the same reason).
  std::chrono::seconds failed(const std::string& server, const std::string& reason,
                              Clock::time_point now);
  // A resync of server reached it.
  void succeeded(const std::string& server) { m_pending.erase(server); }

  // The resyncs due at now, as (server, reason), in the order of the
  // servers' names.
  std::vector<std::pair<std::string, std::string>> due(Clock::time_point now) const;
  bool pending(const std::string& server) const { return m_pending.count(server) != 0; }

 private:
  struct Pending {
    Clock::time_point at;
    std::chrono::seconds wait;
    std::string reason;
  };
  std::map<std::string, Pending> m_pending;
};

}  // namespace quilmwatch

#endif
