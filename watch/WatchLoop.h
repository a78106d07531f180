// The live watch: the main thread's loop. It applies what the inbox holds
// to the view, tells the sinks, repairs the view of a server after a gap or
// a restart (a resync: the server's full query now, then a full refresh on
// the channel, which orders the state with the events), tries again the
// resyncs that could not reach their server, and checks the connection to
// the channel every CHECK_PERIOD, joining again after an outage. Resyncs
// are coalesced and rate-limited per server (ResyncSchedule). With a
// verify period it compares, server by server, the view with the server's
// full query (ViewVerify.h) and asks for a resync (reason "drift") of a
// server whose view drifted.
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
#include "watch/Inbox.h"
#include "watch/ResyncSchedule.h"
#include "watch/ServerChecks.h"
#include "watch/Servers.h"
#include "watch/ViewSink.h"
#include "watch/ViewVerify.h"
#include "watch/Warnings.h"
#include "watch/WatchView.h"

namespace rtstat::watch {

struct WatchSettings {
  std::vector<std::string> servers;  // the servers whose view is repaired
  std::string channel;               // its name, for messages
  double untilQuiet = -1;            // end after this many seconds without an event; < 0: never
  long applyDelayMs = 0;             // test hook: a pause before each apply
  // Test hook: the time (empty: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> clock;
  double verifyEvery = 0;            // seconds between verifies of each server; 0: none
  // How long after a verify's query the events of its server are taken as
  // carrying what changed before it: two publishing cycles and a second.
  std::chrono::milliseconds verifySettle{7000};
  long dropEvent = 0;  // test hook: the Nth status event is lost unapplied, without a gap
};

class WatchLoop {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds CHECK_PERIOD{2};

  // disconnected: true once after the channel told the consumer it was
  // disconnected; stopRequested: true once the watch must end (a signal).
  WatchLoop(WatchSettings settings, Servers& servers, Inbox& inbox, ViewSink& sinks,
            SkipReporter& skips, live::Log& log, std::function<bool()> disconnected,
            std::function<bool()> stopRequested);

  // start(), then turns until a stop, a sink's quit or the quiet time.
  int run();
  // Resyncs every server (reason "join") and shows the first view.
  void start();
  // One turn: waits up to wait for items, applies them, checks the
  // channel and the due resyncs. False when the loop should end.
  bool turn(std::chrono::milliseconds wait);

  const WatchView& view() const { return m_view; }

  // The last verify of a server that ended (see ViewVerify.h): what it
  // found, or why it found nothing.
  struct VerifyState {
    enum Outcome { CLEAN, DRIFT, UNREACHABLE, NO_STATISTICS };
    Outcome outcome = CLEAN;
    Clock::time_point at;
    size_t checked = 0;  // nodes judged
    size_t drift = 0;    // of them, those that differed
  };
  const std::map<std::string, VerifyState>& verifies() const { return m_verified; }
  // A warning: to the sinks, and to the log unless a sink holds the terminal.
  void warn(const std::string& message);
  // The same for news that is good (a recovery): at info.
  void tell(const std::string& message);
  // Where each turn takes the liveness checks of the servers that ended
  // (ServerChecker::take); none by default.
  void setServerChecks(std::function<std::vector<ServerCheck>()> take) {
    m_takeChecks = std::move(take);
  }

 private:
  Clock::time_point now() const;
  void started(const std::string& server);
  void apply(const StatusEvent& e);
  // A resync is asked for: runs it now unless the schedule joins it to a
  // pending one or puts it off.
  void requestResync(const std::string& server, const std::string& reason);
  void resync(const std::string& server, const std::string& reason);
  void checkChannel();
  // A liveness check ended: tells the sinks, and says when a server stops
  // or starts again to answer.
  void serverChecked(const ServerCheck& check);
  // Asks each --server due for a verify for its full query.
  void startVerifies(Clock::time_point now);
  // Judges the verifies whose events have settled.
  void judgeVerifies(Clock::time_point now);

  const WatchSettings m_settings;
  Servers& m_servers;
  Inbox& m_inbox;
  ViewSink& m_sinks;
  SkipReporter& m_skips;
  live::Log& m_log;
  const std::function<bool()> m_disconnected;
  const std::function<bool()> m_stopRequested;

  WatchView m_view;
  std::set<std::string> m_repairable;
  std::set<std::string> m_unrepairableTold;
  ResyncSchedule m_schedule;
  // Per server, the last inbox number that was queued when a full query
  // replaced its view: its items up to there are passed over.
  std::map<std::string, uint64_t> m_replacedAfter;
  Clock::time_point m_nextCheck;
  std::deque<InboxItem> m_batch;
  // A verify between its query and its judgement.
  struct PendingVerify {
    quilmfm::NEStatusSeq_var answer;
    std::set<NodeId> carried;  // nodes of the server's events applied since the query
    Clock::time_point judgeAt;
  };
  std::map<std::string, PendingVerify> m_pendingVerify;
  std::map<std::string, VerifyState> m_verified;
  Clock::time_point m_nextVerify;
  long m_statusEvents = 0;  // status events taken from the inbox so far
  std::function<std::vector<ServerCheck>()> m_takeChecks;
  std::map<std::string, bool> m_answering;  // per checked server: its last check answered
  bool m_lostChannel = false;
  bool m_toldJoinFailure = false;
};

}  // namespace rtstat::watch

#endif
