// What the watch has done so far, for the status line of the panel and the
// web view's page and metrics: events applied (per server, with the time of
// the last one), gaps in a server's numbering, resyncs by reason. A sink of
// the view: put it first in the ViewSinks so that the sinks after it read
// numbers that include the current event.
//
// The gaps are those the view found (WatchView::gaps): jumps by more than
// one in the numbering of a server's incremental events (events were lost),
// whether or not the watch can repair that server. Events passed over after
// a full query and a server's start-up notice move the view's numbering on,
// so they make no gap.
//
// Thread safety: none; the watch's main thread alone uses it (readers on
// other threads get copies made on the main thread).
#ifndef RTSTAT_WATCH_WATCHSTATS_H
#define RTSTAT_WATCH_WATCHSTATS_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "watch/ServerChecks.h"
#include "watch/ViewSink.h"

namespace rtstat::watch {

class WatchStats : public ViewSink {
 public:
  using Clock = std::chrono::steady_clock;
  // A server publishes every 3 s when it has changes; an age beyond two
  // missed cycles is shown as a warning.
  static constexpr std::chrono::seconds LATE{6};

  struct Server {
    std::string name;
    unsigned long events = 0;
    bool seen = false;           // an event arrived
    Clock::time_point last;      // when the last event was applied
    bool verified = false;       // a verify was judged
    Clock::time_point verifiedAt;  // when the last one was
    size_t verifyChecked = 0;      // its nodes judged
    size_t verifyDrift = 0;        // of them, those that differed
    // Liveness checks (ServerChecks.h): none for a server seen on the
    // channel only.
    bool checked = false;                          // a check ended
    bool up = false;                               // the last one answered
    std::chrono::system_clock::time_point since;   // when up or unreachable began
    std::chrono::system_clock::time_point answered;  // the last check that answered
    std::string error;                             // why the last check failed
  };

  // servers: the --server names, listed even before their first event.
  explicit WatchStats(const std::vector<std::string>& servers = {});

  void applied(const StatusEvent& event, const WatchView& view) override;
  void resync(const std::string& server, const std::string& reason) override;
  void verified(const std::string& server, const VerifyOutcome& outcome) override;
  void serverChecked(const ServerCheck& check, bool changed) override;

  // Test seam: the clock the applied events and verifies are stamped with.
  void setClock(Clock::time_point (*now)()) {
    m_now = now;
    m_started = now();
  }

  unsigned long events() const { return m_events; }
  unsigned long gaps() const { return m_gaps; }
  unsigned long resyncs() const;
  const std::map<std::string, unsigned long>& resyncsByReason() const { return m_resyncs; }
  // Every server followed or seen, by name.
  const std::map<std::string, Server>& servers() const { return m_servers; }
  // When the watch began to follow its servers.
  Clock::time_point started() const { return m_started; }
  // True while some checked server is unreachable.
  bool anyUnreachable() const;

 private:
  Clock::time_point (*m_now)() = &Clock::now;
  Clock::time_point m_started = Clock::now();
  std::map<std::string, Server> m_servers;
  std::map<std::string, unsigned long> m_resyncs;
  unsigned long m_events = 0;
  unsigned long m_gaps = 0;
};

// A server's state at now: unreachable after a failed check, quiet when it
// answers but its last event is older than LATE (or none came), up else;
// UNCHECKED for a server that is not checked.
ServerState serverState(const WatchStats::Server& server, WatchStats::Clock::time_point now);

// The seconds since the server's last event, or since started (when the
// watch began to follow it) when none came yet.
double lastEventAge(const WatchStats::Server& server, WatchStats::Clock::time_point started,
                    WatchStats::Clock::time_point now);

// "4s", "2m05s", "3h12m", "-" when never: the age of a server's last event.
std::string formatAge(bool seen, std::chrono::steady_clock::duration age);

// The panel's words for a server's last verify at now: "verified 12s ago,
// drift 0"; "" when none was judged yet.
std::string verifyText(const WatchStats::Server& server, WatchStats::Clock::time_point now);

}  // namespace rtstat::watch

#endif
