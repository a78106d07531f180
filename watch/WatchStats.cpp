/*
 * Keeps the watch's counters per server as the view reports applied events, resyncs, verifies and
 * liveness checks. Free functions turn one server's record into a state, an event age and the
 * panel's text. Each callback indexes m_servers by name, so any server it mentions becomes a row
 * even before its first event. The gap total is copied from the view rather than counted here.
 */
#include "watch/WatchStats.h"

#include <cstdio>

namespace rtstat::watch {

WatchStats::WatchStats(const std::vector<std::string>& servers) {
  // Creates a row for each --server so it is listed before any event arrives.
  for (const std::string& s : servers) m_servers[s].name = s;
}

void WatchStats::applied(const StatusEvent& e, const WatchView& view) {
  Server& s = m_servers[e.server];
  s.name = e.server;
  ++s.events;
  ++m_events;
  s.seen = true;
  s.last = m_now();
  // Copied, not incremented: the view detects gaps, and this holds its running total as of the
  // current event.
  m_gaps = view.gaps();
}

void WatchStats::resync(const std::string& server, const std::string& reason) {
  // A resync only counts its reason and makes sure the server has a row; the server's event
  // counters stay as they are.
  ++m_resyncs[reason];
  m_servers[server].name = server;
}

void WatchStats::verified(const std::string& server, const VerifyOutcome& outcome) {
  Server& s = m_servers[server];
  s.name = server;
  s.verified = true;
  s.verifiedAt = m_now();
  s.verifyChecked = outcome.checked;
  s.verifyDrift = outcome.drift;
}

void WatchStats::serverChecked(const ServerCheck& check, bool) {
  Server& s = m_servers[check.server];
  s.name = check.server;
  // since moves only on the first check or when up flips, so it marks when the current state
  // began; for example, three successful checks in a row keep the first one's time.
  if (!s.checked || s.up != check.answered) s.since = check.at;
  s.checked = true;
  s.up = check.answered;
  if (check.answered) {
    s.answered = check.at;
    s.error.clear();
  } else {
    // On failure, answered keeps the time of the last check that succeeded.
    s.error = check.error;
  }
}

bool WatchStats::anyUnreachable() const {
  for (const auto& s : m_servers) {
    if (s.second.checked && !s.second.up) return true;
  }
  return false;
}

ServerState serverState(const WatchStats::Server& s, WatchStats::Clock::time_point now) {
  if (!s.checked) return ServerState::UNCHECKED;
  if (!s.up) return ServerState::UNREACHABLE;
  // With LATE at 6 s, an event 5 s ago gives UP, while one 7 s ago, or none at all, gives QUIET.
  return s.seen && now - s.last <= WatchStats::LATE ? ServerState::UP : ServerState::QUIET;
}

double lastEventAge(const WatchStats::Server& s, WatchStats::Clock::time_point started,
                    WatchStats::Clock::time_point now) {
  // Before any event, the age counts from when the watch began to follow.
  return std::chrono::duration<double>(now - (s.seen ? s.last : started)).count();
}

unsigned long WatchStats::resyncs() const {
  unsigned long n = 0;
  for (const auto& r : m_resyncs) n += r.second;
  return n;
}

std::string formatAge(bool seen, std::chrono::steady_clock::duration age) {
  if (!seen) return "-";
  long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  // A negative age is clamped to 0. For example, 125 s gives "2m05s", and 3725 s gives "1h02m",
  // dropping the seconds.
  if (s < 0) s = 0;
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%lds", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, (s / 60) % 60);
  }
  return buf;
}

}  // namespace rtstat::watch

namespace rtstat::watch {

std::string verifyText(const WatchStats::Server& server, WatchStats::Clock::time_point now) {
  if (!server.verified) return "";
  return "verified " + formatAge(true, now - server.verifiedAt) + " ago, drift " +
         std::to_string(server.verifyDrift);
}

}  // namespace rtstat::watch
