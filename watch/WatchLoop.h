// The live watch: the main thread's loop. It applies what the inbox holds
// to the view, tells the sinks, repairs the view of a server after a gap or
// a restart (a resync: the server's full query now, then a full refresh on
// the channel, which orders the state with the events), tries again the
// resyncs that could not reach their server, and checks the connection to
// the channel every CHECK_PERIOD, joining again after an outage. Resyncs
// are coalesced and rate-limited per server (ResyncSchedule).
//
// Events of a server that were already in the inbox when a resync's full
// query was sent are older than its answer: once the answer has replaced
// the server's view they are passed over (their numbering counts, their
// nodes are not written), so that they cannot bring back older counts.
// Events that arrive while the query is under way are applied; one of them
// that is older than the answer is put right by the full refresh that
// follows.
//
// Only the servers given in the settings are repaired; events of any other
// server are applied as they come, with a warning at a gap or a restart.
//
// Warnings go to every sink's note, and to standard error (the log) unless
// a sink holds the terminal.
//
// Thread safety: the main thread alone uses the loop (and through it the
// view, the sinks and the servers); the inbox is filled by the ORB's
// threads.
#ifndef RTSTAT_WATCH_WATCHLOOP_H
#define RTSTAT_WATCH_WATCHLOOP_H

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "live/Log.h"
#include "live/WatchView.h"
#include "watch/Inbox.h"
#include "watch/ResyncSchedule.h"
#include "watch/Servers.h"
#include "watch/ViewSink.h"
#include "watch/Warnings.h"

namespace quilmwatch {

struct WatchSettings {
  std::vector<std::string> servers;  // the servers whose view is repaired
  std::string channel;               // its name, for messages
  double untilQuiet = -1;            // end after this many seconds without an event; < 0: never
  long applyDelayMs = 0;             // test hook: a pause before each apply
  // Test hook: the time (empty: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class WatchLoop {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds CHECK_PERIOD{2};

  // disconnected: true once after the channel told the consumer it was
  // disconnected; stopRequested: true once the watch must end (a signal).
  WatchLoop(WatchSettings settings, Servers& servers, Inbox& inbox, ViewSink& sinks,
            SkipReporter& skips, quilmlive::Log& log, std::function<bool()> disconnected,
            std::function<bool()> stopRequested);

  // start(), then turns until a stop, a sink's quit or the quiet time.
  int run();
  // Resyncs every server (reason "join") and shows the first view.
  void start();
  // One turn: waits up to wait for items, applies them, checks the
  // channel and the due resyncs. False when the loop should end.
  bool turn(std::chrono::milliseconds wait);

  const quilmlive::WatchView& view() const { return m_view; }
  // A warning: to the sinks, and to the log unless a sink holds the terminal.
  void warn(const std::string& message);

 private:
  Clock::time_point now() const;
  void started(const std::string& server);
  void apply(const quilmlive::StatusEvent& e);
  // A resync is asked for: runs it now unless the schedule joins it to a
  // pending one or puts it off.
  void requestResync(const std::string& server, const std::string& reason);
  void resync(const std::string& server, const std::string& reason);
  void checkChannel();

  const WatchSettings m_settings;
  Servers& m_servers;
  Inbox& m_inbox;
  ViewSink& m_sinks;
  SkipReporter& m_skips;
  quilmlive::Log& m_log;
  const std::function<bool()> m_disconnected;
  const std::function<bool()> m_stopRequested;

  quilmlive::WatchView m_view;
  std::set<std::string> m_repairable;
  std::set<std::string> m_unrepairableTold;
  ResyncSchedule m_schedule;
  // Per server, the last inbox number that was queued when a full query
  // replaced its view: its items up to there are passed over.
  std::map<std::string, uint64_t> m_replacedAfter;
  Clock::time_point m_nextCheck;
  std::deque<InboxItem> m_batch;
  bool m_lostChannel = false;
  bool m_toldJoinFailure = false;
};

}  // namespace quilmwatch

#endif
