// Plays feed lines through the library whatever their source: each line is
// checked, then the lines that arrived together (a batch: what one read of
// the feed file delivered, one HTTP request's body) have their changes of
// the host's alarm table committed to the store in one transaction (when
// the server keeps one), and only then are they played, one after another,
// each under the library gate in the mode its op needs. A line that cannot
// be stored is not played; a line that fails its checks is refused alone,
// the others of its batch are stored and played.
//
// Feed lines are the scenario format of rtstat-replay (scenario/Scenario.h,
// read as a feed) on the real clock: the ops that need the virtual clock
// (cycle, advance, clock) are refused, and one more op, {"op":"wait","ms":N},
// asks the line's source to pause before its next line.
//
// The player tells its caller what became of each line instead of printing
// it: the feed file reports errors as FILE:LINE on standard error, another
// source (with its own line numbers) may gather them. It counts every line
// of a batch when the batch is played, every store step and the alarm
// records it hands to the library in the runtime state and its metrics.
//
// Batches go through two threads of the player, in the order they were
// handed over: one stores a batch (when the server keeps a store), the
// other plays the batches stored. So the next batch is stored while the
// last one plays (each committed before any of its lines plays, and played
// in the order of the commits); the store, the host's table and the
// statistics take their memory from the heaps of these threads whatever
// the sources' threads, which can then give back all that their lines
// took; and a source may check its next lines while its last batch plays.
//
// Thread safety: every member may be called from any thread. Lines are
// checked on their caller's thread, lines longer than kBigLineBytes one at
// a time (the big-line lock, never held with another lock), so that
// concurrent sources of long lines do not each hold the memory of reading
// one. The playing thread takes the library gate for each line; no caller
// may hold the gate while it waits for a batch. The stages' queues share
// one lock, held only to take or hand on a batch. A wait is never served by
// the player: the source pauses.
#ifndef RTSTAT_SERVER_FEEDPLAYER_H
#define RTSTAT_SERVER_FEEDPLAYER_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scenario/CheckedOp.h"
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

  // A line checked and waiting for its batch to be played.
  struct Line {
    long number = 0;
    Outcome outcome;       // final unless pending
    bool pending = false;  // to be stored and played: outcome PLAYED so far
    scenario::CheckedOp op;
  };

  // Lines longer than this are checked one at a time.
  static constexpr size_t kBigLineBytes = size_t{1} << 20;

  // store may be null (no store). All are borrowed for the player's life.
  // Starts the player's threads.
  FeedPlayer(scenario::Replay& host, LibraryGate& gate, AlarmStore* store,
             RuntimeState& state);
  // Plays the batches handed over, then ends the player's threads.
  ~FeedPlayer();
  FeedPlayer(const FeedPlayer&) = delete;
  FeedPlayer& operator=(const FeedPlayer&) = delete;

  // Checks one line of text, number `line` of its source, and says what is
  // to become of it: refused (with the error), skipped, a wait, or pending,
  // to be played with its batch. A source that cannot pause (mayWait
  // false) has its waits refused. Before anything else the line's bytes are
  // checked (scenario::checkLineBytes): a line beyond scenario::kMaxLineBytes,
  // a NUL byte or a byte-order mark other than at the start of line 1 is
  // refused. Nothing is played or counted yet.
  Line check(const std::string& text, long line, bool mayWait = true);

  // A line its source could not take whole (one beyond the longest line,
  // which the source drops as it reads it): refused with error.
  static Line refused(long line, const std::string& error);

  // Plays a batch: the table changes of its pending lines in one store
  // transaction, then each pending line in order. When that transaction
  // fails, each pending line is stored in a transaction of its own, and one
  // that still cannot be stored is refused ("not stored, not played: ...").
  // A line whose play fails is refused with its error. Afterwards every
  // outcome is final, and every line of the batch is counted. Returns once
  // the batch is played.
  void playBatch(std::vector<Line>& lines);
  // The same without waiting: the batch comes back played through the
  // future.
  std::future<std::vector<Line>> playLater(std::vector<Line>&& lines);

  // check() and playBatch() for a batch of one line.
  Outcome play(const std::string& text, long line, bool mayWait = true);
  // refused() for a batch of one line.
  Outcome refuse(const std::string& error);

  // The store-then-play step of a line already checked (scenario::parseLine),
  // as a batch of one: throws scenario::ScenarioError for a line that is
  // refused, with nothing stored or played (a "wait" too: only play()
  // serves it).
  void playChecked(const nlohmann::json& op, long line);

 private:
  struct Job {
    std::vector<Line> lines;
    std::promise<std::vector<Line>> played;
  };
  // A thread that takes jobs in the order they came.
  struct Stage {
    std::deque<Job> jobs;  // guarded by m_queueMutex
    std::condition_variable queued;
    bool ending = false;  // guarded by m_queueMutex
    std::thread thread;
  };
  void start(Stage& stage, void (FeedPlayer::*work)(Job&));
  void end(Stage& stage);
  void hand(Stage& stage, Job&& job);
  // The stages' work: a batch stored, then handed to the playing stage;
  // a batch played (and counted), then given back.
  void storeJob(Job& job);
  void playJob(Job& job);
  // Commits the table changes of the batch's pending lines; refuses those
  // that cannot be stored.
  void storeBatch(std::vector<Line>& lines);
  void playOne(Line& line);
  // Counts a store step that began at started.
  void stored(std::chrono::steady_clock::time_point started, bool committed);
  void count(const Outcome& outcome);

  scenario::Replay& m_host;
  LibraryGate& m_gate;
  AlarmStore* const m_store;
  RuntimeState& m_state;
  std::mutex m_bigLineMutex;  // held while a line beyond kBigLineBytes is checked
  std::mutex m_queueMutex;
  Stage m_storing;  // its thread runs only when there is a store
  Stage m_playing;
};

}  // namespace rtstat::server

#endif
