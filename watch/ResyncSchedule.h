// When the watch asks a server for its whole state (a resync: the full
// query, then a full refresh on the channel). Resyncs of one server are
// coalesced, so that a lossy watch cannot make a server serve full queries
// and full refreshes at the rate it loses events:
//
// - A resync asked for while one of that server is pending (waiting for
//   its time) joins it: nothing more is fetched, the pending one keeps its
//   reason.
// - After a resync that reached its server, the next one of that server
//   waits until MIN_INTERVAL has passed since then.
// - A resync that could not reach its server is tried again 3 s later,
//   then twice as long each time up to 30 s, so that a server that is down
//   for long is not called at every turn.
//
// The watch fetches on its main thread, one server at a time, so at most
// one full fetch is ever in flight.
//
// Pure: the time is the caller's, so the rules are tested without waiting.
// Thread safety: none; the watch's main thread alone uses it.
#ifndef RTSTAT_WATCH_RESYNCSCHEDULE_H
#define RTSTAT_WATCH_RESYNCSCHEDULE_H

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rtstat::watch {

class ResyncSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds FIRST_WAIT{3};
  static constexpr std::chrono::seconds MAX_WAIT{30};
  static constexpr std::chrono::seconds MIN_INTERVAL{10};

  // A resync of server for reason is asked for at now: true when it runs
  // now; false when it joined a pending one or was put off until
  // MIN_INTERVAL after the last one that reached the server.
  bool request(const std::string& server, const std::string& reason, Clock::time_point now);
  // A resync of server for reason did not reach it at now: returns how
  // long until it is tried again (for the same reason).
  std::chrono::seconds failed(const std::string& server, const std::string& reason,
                              Clock::time_point now);
  // A resync of server reached it at now.
  void succeeded(const std::string& server, Clock::time_point now);

  // The resyncs due at now, as (server, reason), in the order of the
  // servers' names. The caller runs each (no request() needed).
  std::vector<std::pair<std::string, std::string>> due(Clock::time_point now) const;
  bool pending(const std::string& server) const { return m_pending.count(server) != 0; }

 private:
  struct Pending {
    Clock::time_point at;
    std::chrono::seconds wait;  // the last wait after a failure; 0: put off, not failed
    std::string reason;
  };
  std::map<std::string, Pending> m_pending;
  std::map<std::string, Clock::time_point> m_lastReached;
};

}  // namespace rtstat::watch

#endif
