// Plays feed lines through the library, one line at a time whatever their
// source: a line is checked, its change of the host's alarm table committed
// to the store (when the server keeps one), and only then played, under the
// library gate in the mode its op needs. A line that cannot be stored is
// not played.
//
// Feed lines are the scenario format of rtstat-replay (scenario/Scenario.h,
// read as a feed) on the real clock: the ops that need the virtual clock
// (cycle, advance, clock) are refused, and one more op, {"op":"wait","ms":N},
// asks the line's source to pause before its next line.
//
// The player tells its caller what became of each line instead of printing
// it: the feed file reports errors as FILE:LINE on standard error, another
// source (with its own line numbers) may gather them. It counts every line,
// every store step and the alarm records it hands to the library in the
// runtime state and its metrics.
//
// Thread safety: play() and playChecked() may be called from any thread;
// lines are played one at a time (the line lock), in the order their
// callers take it. Lock order: the line lock, then the library gate. A wait
// is never served with the line lock held: the source pauses.
#ifndef RTSTAT_SERVER_FEEDPLAYER_H
#define RTSTAT_SERVER_FEEDPLAYER_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "scenario/Replay.h"
#include "server/AlarmStore.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"

namespace rtstat::server {

class FeedPlayer {
 public:
  struct Outcome {
    enum Kind {
      SKIPPED,  // a blank line or a comment
      PLAYED,
      WAIT,     // a valid wait: the source pauses waitMs
      REFUSED,  // reported with error and skipped; the line had no effect
    };
    Kind kind = SKIPPED;
    std::string error;
    int64_t waitMs = 0;
  };

  // store may be null (no store). All are borrowed for the player's life.
  FeedPlayer(scenario::Replay& host, LibraryGate& gate, AlarmStore* store,
             RuntimeState& state);
  FeedPlayer(const FeedPlayer&) = delete;
  FeedPlayer& operator=(const FeedPlayer&) = delete;

  // Plays one line of text, number `line` of its source. A source that
  // cannot pause (mayWait false) has its waits refused. Before anything
  // else the line's bytes are checked (scenario::checkLineBytes): a line
  // beyond scenario::kMaxLineBytes, a NUL byte or a byte-order mark other than
  // at the start of line 1 is refused.
  Outcome play(const std::string& text, long line, bool mayWait = true);

  // A line its source could not take whole (one beyond the longest line,
  // which the source drops as it reads it): counted and refused with error.
  Outcome refuse(const std::string& error);

  // The store-then-play step of a line already checked (scenario::parseLine):
  // throws scenario::ScenarioError for a line that is refused, with nothing
  // stored or played (a "wait" too: only play() serves it).
  void playChecked(const nlohmann::json& op, long line);

 private:
  // Counts a store step that began at started.
  void stored(std::chrono::steady_clock::time_point started, bool committed);

  scenario::Replay& m_host;
  LibraryGate& m_gate;
  AlarmStore* const m_store;
  RuntimeState& m_state;
  std::mutex m_lineMutex;  // held while a line is stored and played
};

}  // namespace rtstat::server

#endif
