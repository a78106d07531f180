/*
 * Drives the watch on the main thread. Each turn drains the inbox into the view, passes on
 * liveness checks and tells the sinks; then it checks the channel, runs the due resyncs, and
 * judges or starts verifies. Every resync goes through requestResync and the schedule. resync
 * records in m_replacedAfter the inbox number it saw before its query, so that turn passes over
 * older items. A verify moves from startVerifies into m_pendingVerify, gathers carried nodes in
 * apply, and ends in judgeVerifies.
 */
#include "watch/WatchLoop.h"

#include <thread>
#include <utility>

#include "host/FMResult.h"

namespace rtstat::watch {

WatchLoop::WatchLoop(WatchSettings settings, Servers& servers, Inbox& inbox, ViewSink& sinks,
                     SkipReporter& skips, live::Log& log, std::function<bool()> disconnected,
                     std::function<bool()> stopRequested)
    : m_settings(std::move(settings)),
      m_servers(servers),
      m_inbox(inbox),
      m_sinks(sinks),
      m_skips(skips),
      m_log(log),
      m_disconnected(std::move(disconnected)),
      m_stopRequested(std::move(stopRequested)),
      m_repairable(m_settings.servers.begin(), m_settings.servers.end()) {}

int WatchLoop::run() {
  start();
  // Each turn waits at most 100 ms for items, so stop, quit and timers are looked at about ten
  // times a second even when no event comes.
  while (turn(std::chrono::milliseconds(100))) {
  }
  return 0;
}

WatchLoop::Clock::time_point WatchLoop::now() const {
  // A set clock drives the schedules, but the quiet-time test at the end of turn still reads
  // Clock::now.
  return m_settings.clock ? m_settings.clock() : Clock::now();
}

void WatchLoop::start() {
  // Each server is resynced before the first view is shown, so joined sees views filled by full
  // queries where the servers answered.
  for (const std::string& s : m_settings.servers) requestResync(s, "join");
  m_sinks.joined(m_view);
  m_nextCheck = now() + CHECK_PERIOD;
  // verifyEvery is seconds as a double: 2.5 becomes 2500 ms. With 0 this value is unused, since
  // turn verifies only when verifyEvery > 0.
  m_nextVerify = now() + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(m_settings.verifyEvery));
}

bool WatchLoop::turn(std::chrono::milliseconds wait) {
  if (m_stopRequested && m_stopRequested()) return false;
  if (m_sinks.quitRequested()) return false;
  // The batch is kept for the whole turn: whether it is empty later decides both judging verifies
  // and the quiet end.
  m_batch.clear();
  m_inbox.take(m_batch, wait);
  for (const InboxItem& item : m_batch) {
    const auto replaced = m_replacedAfter.find(item.event.server);
    // An item numbered at or below the number recorded when its server's view was replaced was
    // queued before the full query: replaced after 41, item 40 is passed over, item 42 applied.
    // Passed-over items still mark a restart or advance the numbering, but write no nodes.
    if (replaced != m_replacedAfter.end() && item.number <= replaced->second) {
      if (item.serverStart) {
        m_view.serverStarted(item.event.server);
      } else {
        m_view.passOver(item.event.server, item.event.statusTimeStamp);
      }
    } else if (item.serverStart) {
      started(item.event.server);
    } else {
      apply(item.event);
    }
  }
  if (m_takeChecks) {
    for (const ServerCheck& check : m_takeChecks()) serverChecked(check);
  }
  m_sinks.turn(m_view, m_skips.summary());

  const Clock::time_point at = now();
  // Checks early when the channel reported a disconnect, otherwise every CHECK_PERIOD; the next
  // check is timed from after checkChannel, which may spend time joining.
  if ((m_disconnected && m_disconnected()) || at >= m_nextCheck) {
    checkChannel();
    m_nextCheck = now() + CHECK_PERIOD;
  }
  // Here run the resyncs the schedule held back and now finds due; the immediate ones already ran
  // inside requestResync.
  for (const auto& d : m_schedule.due(at)) resync(d.first, d.second);
  if (m_settings.verifyEvery > 0) {
    // Judged once the inbox has been emptied: every event that had arrived
    // is applied.
    if (m_batch.empty()) judgeVerifies(at);
    // The first verifies start one period after start, and each later round one period after the
    // turn that began the previous round.
    if (at >= m_nextVerify) {
      startVerifies(at);
      m_nextVerify = at + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(m_settings.verifyEvery));
    }
  }
  // Ends only when untilQuiet >= 0, the batch is empty and nothing arrived for that long: with
  // untilQuiet 5, the first empty turn 5 s after the last arrival ends.
  return !(m_settings.untilQuiet >= 0 && m_batch.empty() &&
           Clock::now() - m_inbox.lastArrival() >=
               std::chrono::duration<double>(m_settings.untilQuiet));
}

void WatchLoop::warn(const std::string& message) {
  m_sinks.note(message);
  // Sinks always get the note; the log copy is held back while a sink holds the terminal, so it
  // does not draw over it.
  if (!m_sinks.holdsTerminal()) m_log.warning(message);
}

void WatchLoop::tell(const std::string& message) {
  m_sinks.note(message);
  if (!m_sinks.holdsTerminal()) m_log.info(message);
}

void WatchLoop::serverChecked(const ServerCheck& check) {
  const auto known = m_answering.find(check.server);
  // A server checked for the first time counts as changed only if it failed; after that, a change
  // is a flip of answered.
  const bool changed =
      known == m_answering.end() ? !check.answered : known->second != check.answered;
  m_answering[check.server] = check.answered;
  m_sinks.serverChecked(check, changed);
  if (!changed) return;
  if (!check.answered) {
    warn("server \"" + check.server + "\" is unreachable: " + check.error +
         "; its figures are shown as stale until it answers again");
    return;
  }
  tell("server \"" + check.server + "\" answers again");
  // Events it published while it could not be reached may be lost with no
  // later event to show the gap: its view is asked for again.
  if (known != m_answering.end() && m_repairable.count(check.server) != 0) {
    requestResync(check.server, "reconnect");
  }
}

// A server built its statistics anew: what the view holds of it is of its
// previous life.
void WatchLoop::started(const std::string& server) {
  // A pending verify's query describes the server's previous life, so it is dropped.
  m_pendingVerify.erase(server);
  m_view.serverStarted(server);
  if (m_repairable.count(server) != 0) {
    requestResync(server, "restart");
  } else if (!m_view.serverStatuses(server).empty()) {
    warn("server \"" + server +
         "\" started again: it is not a --server of this watch, so its view cannot be "
         "repaired");
  }
}

void WatchLoop::apply(const StatusEvent& e) {
  if (m_settings.applyDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(m_settings.applyDelayMs));
  }
  // The counter moves only when dropEvent is set. The Nth status event returns before the view
  // sees it, so it causes no gap and notes no carried nodes.
  if (m_settings.dropEvent > 0 && ++m_statusEvents == m_settings.dropEvent) return;
  const WatchView::ApplyResult r = m_view.apply(e.server, e.statusTimeStamp, e.statuses);
  const auto verify = m_pendingVerify.find(e.server);
  if (verify != m_pendingVerify.end()) {
    if (e.statusTimeStamp == 0) {
      // A full event replaced the view as of its own cycle, which may come
      // after the query: nothing is left to compare the query with.
      m_pendingVerify.erase(verify);
    } else {
      for (CORBA::ULong i = 0; i < e.statuses.length(); ++i) {
        // Each node the event carries is left out of the pending judgement: the query may have
        // seen its change before the view did.
        verify->second.carried.emplace(e.statuses[i].lNodeType, e.statuses[i].strFDN.in());
      }
    }
  }
  m_sinks.applied(e, m_view);
  for (const std::string& w : conflictWarnings(r.conflicts, "server \"" + e.server + "\"")) warn(w);
  if (r.resync == WatchView::Resync::NONE) return;
  const std::string reason = resyncReason(r.resync);
  if (m_repairable.count(e.server) != 0) {
    requestResync(e.server, reason);
  } else if (m_unrepairableTold.insert(e.server + "/" + reason).second) {
    warn(std::string(r.resync == WatchView::Resync::GAP
                         ? "events of server \"" + e.server + "\" were lost"
                         : "server \"" + e.server + "\" started again") +
         ": it is not a --server of this watch, so its view cannot be repaired");
  }
}

void WatchLoop::requestResync(const std::string& server, const std::string& reason) {
  // The schedule returns true when the resync should run now; otherwise it is joined to a pending
  // one or held for later.
  if (m_schedule.request(server, reason, now())) resync(server, reason);
}

// The server's full query now (so that the view is right even when the
// server has nothing to publish), then a full refresh on the channel. A
// server that cannot be reached is tried again later; one that answers but
// has no statistics to give (not started, or stopped) keeps the channel's
// view.
void WatchLoop::resync(const std::string& server, const std::string& reason) {
  m_pendingVerify.erase(server);
  m_sinks.resync(server, reason);
  std::string error;
  quilmfm::NEStatusSeq_var statuses;
  long rc = 0;
  // Whatever is queued now was sent before the server answers.
  const uint64_t queued = m_inbox.lastNumber();
  bool reached = m_servers.fetchAll(server, statuses, rc, error);
  if (reached && (rc == quilmfm::FM_OK || rc == quilmfm::FM_PART_FOUND)) {
    // Items up to queued were queued before the query was answered, so turn passes over them from
    // now on; only the latest number per server is kept.
    m_view.replaceServer(server, statuses.in());
    m_replacedAfter[server] = queued;
  } else if (reached) {
    // Other codes leave the view as it is, but the refresh is still asked for so that the channel
    // can bring the state.
    warn("server \"" + server + "\" has no statistics to give (code " + std::to_string(rc) +
         "): the view keeps what the channel brings");
  }
  if (reached) reached = m_servers.requestFullRefresh(server, error);
  if (reached) {
    m_schedule.succeeded(server, now());
    return;
  }
  // failed gives the wait before the next try; error holds the message of the step that failed,
  // the query or the refresh.
  const std::chrono::seconds wait = m_schedule.failed(server, reason, now());
  warn(error + "; trying again in " + std::to_string(wait.count()) + " s");
}

void WatchLoop::checkChannel() {
  if (m_servers.channelAlive()) {
    // A live channel with no loss noted needs nothing; after a loss it still joins again, because
    // the earlier join has not yet succeeded.
    if (!m_lostChannel) return;
  } else if (!m_lostChannel) {
    m_lostChannel = true;
    warn("lost the connection to the event channel \"" + m_settings.channel + "\"; joining again");
  }
  std::string error;
  if (!m_servers.joinChannel(error)) {
    // One warning per outage; later failures stay silent until a join succeeds and resets the
    // flag.
    if (!m_toldJoinFailure) warn(error + "; trying again");
    m_toldJoinFailure = true;
    return;
  }
  m_lostChannel = false;
  m_toldJoinFailure = false;
  tell("joined the event channel \"" + m_settings.channel + "\" again");
  if (m_settings.servers.empty()) {
    warn(
        "events sent while the channel was away are lost: without --server the view "
        "cannot be repaired");
  }
  // Every repairable server is resynced, since events sent during the outage may be missing.
  for (const std::string& s : m_settings.servers) requestResync(s, "reconnect");
}

void WatchLoop::startVerifies(Clock::time_point at) {
  for (const std::string& server : m_settings.servers) {
    // A server with a verify pending or a resync waiting in the schedule is skipped this round.
    if (m_pendingVerify.count(server) != 0 || m_schedule.pending(server)) continue;
    VerifyState& state = m_verified[server];
    std::string error;
    long rc = 0;
    PendingVerify pending;
    if (!m_servers.fetchAll(server, pending.answer, rc, error)) {
      // The state records why no verify is pending; sinks are not told verified.
      state = VerifyState{VerifyState::UNREACHABLE, at, 0, 0};
      warn("verify: " + error);
      continue;
    }
    if (rc != quilmfm::FM_OK && rc != quilmfm::FM_PART_FOUND) {
      state = VerifyState{VerifyState::NO_STATISTICS, at, 0, 0};
      continue;
    }
    // judgeAt counts from after the query returned, giving the events that carry earlier changes
    // verifySettle to arrive.
    pending.judgeAt = now() + m_settings.verifySettle;
    m_pendingVerify.emplace(server, std::move(pending));
  }
}

void WatchLoop::judgeVerifies(Clock::time_point now) {
  for (auto it = m_pendingVerify.begin(); it != m_pendingVerify.end();) {
    if (now < it->second.judgeAt) {
      ++it;
      continue;
    }
    const std::string server = it->first;
    const VerifyOutcome outcome =
        compareView(m_view.serverStatuses(server), it->second.answer.in(), it->second.carried);
    // erase returns the next entry, so with no drift the loop goes on from there.
    it = m_pendingVerify.erase(it);
    m_verified[server] = VerifyState{
        outcome.drift == 0 ? VerifyState::CLEAN : VerifyState::DRIFT, now, outcome.checked,
        outcome.drift};
    m_sinks.verified(server, outcome);
    if (outcome.drift == 0) continue;
    warn("server \"" + server + "\": " + std::to_string(outcome.drift) + " of " +
         std::to_string(outcome.checked) + " nodes of the view differ from its full query");
    // Through the schedule like any other resync: a watch that drifts at
    // every verify cannot make its server serve full queries faster.
    requestResync(server, "drift");
    // The position is found again by the saved name after requestResync, whose resync also erases
    // this server from m_pendingVerify.
    it = m_pendingVerify.upper_bound(server);
  }
}

}  // namespace rtstat::watch
