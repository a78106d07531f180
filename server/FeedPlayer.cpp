/*
 * Checks feed lines on the caller's thread and runs their batches through a two-stage pipeline. A
 * storing thread commits a batch's table changes and then hands the same job to a playing thread,
 * which plays the pending lines under the gate, counts every line and returns the lines through
 * the job's promise. Both stages' queues share m_queueMutex, and each stage has its own condition
 * variable. Without a store, playLater hands batches straight to the playing stage. The blocking
 * entry points (playBatch, play, refuse, playChecked) wrap playLater and wait on its future.
 */
#include "server/FeedPlayer.h"

#include <chrono>
#include <exception>
#include <utility>

#include "scenario/Scenario.h"
#include "server/TableStore.h"

namespace rtstat::server {

using nlohmann::json;
using scenario::CheckedOp;
using scenario::ScenarioError;

namespace {

// A pause asked of a source that cannot pause (an HTTP request's body).
ScenarioError cannotPause(const std::string& name) {
  return ScenarioError("op \"" + name + "\" pauses a feed file; it cannot be used here");
}

// A line that holds an op of the virtual clock.
ScenarioError needsVirtualClock(const std::string& name) {
  return ScenarioError("op \"" + name +
                       "\" needs the virtual clock of rtstat-replay; rtstatd runs "
                       "on the real clock (use \"wait\")");
}

// Clearing pending makes both stages pass the line over. Resetting op drops the checked op, and
// zeroing waitMs keeps a refused wait from pausing its source.
void refuseLine(FeedPlayer::Line& line, const std::string& error) {
  line.pending = false;
  line.outcome.kind = FeedPlayer::Outcome::REFUSED;
  line.outcome.error = error;
  line.outcome.waitMs = 0;
  line.op = CheckedOp();
}

}  // namespace

FeedPlayer::FeedPlayer(scenario::Replay& host, LibraryGate& gate, AlarmStore* store,
                       RuntimeState& state)
    : m_host(host), m_gate(gate), m_store(store), m_state(state) {
  start(m_playing, &FeedPlayer::playJob);
  if (m_store != nullptr) start(m_storing, &FeedPlayer::storeJob);
}

FeedPlayer::~FeedPlayer() {
  // The batches being stored are handed on before the playing stage ends.
  end(m_storing);
  // Ended second because storeJob hands jobs to m_playing. If the playing thread stopped first, a
  // batch stored afterwards would never be played and its future would never be set.
  end(m_playing);
}

void FeedPlayer::start(Stage& stage, void (FeedPlayer::*work)(Job&)) {
  stage.thread = std::thread([this, &stage, work] {
    // The lock is held only while waiting and taking a job. It is released around the work so that
    // hand() from sources and from the other stage can queue meanwhile.
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (;;) {
      stage.queued.wait(lock, [&stage] { return stage.ending || !stage.jobs.empty(); });
      // ending is honoured only once the deque is empty, so every job handed before end() is still
      // done.
      if (stage.jobs.empty()) return;  // ending, every job done
      Job job = std::move(stage.jobs.front());
      stage.jobs.pop_front();
      lock.unlock();
      (this->*work)(job);
      lock.lock();
    }
  });
}

void FeedPlayer::end(Stage& stage) {
  if (!stage.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    stage.ending = true;
  }
  // notify_one suffices because each stage's condition variable has a single waiting thread.
  stage.queued.notify_one();
  stage.thread.join();
}

void FeedPlayer::hand(Stage& stage, Job&& job) {
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    stage.jobs.push_back(std::move(job));
  }
  stage.queued.notify_one();
}

void FeedPlayer::storeJob(Job& job) {
  try {
    storeBatch(job.lines);
  } catch (...) {
    // An exception that storeBatch does not handle leaves the batch unplayed and uncounted. The
    // caller meets it at the future's get().
    job.played.set_exception(std::current_exception());
    return;
  }
  // There is a single storing thread, so batches reach the playing stage in commit order, each one
  // committed before any of its lines plays.
  hand(m_playing, std::move(job));
}

void FeedPlayer::playJob(Job& job) {
  try {
    for (Line& line : job.lines) {
      if (line.pending) playOne(line);
    }
    // Counting runs after every line is played, so refusals made by playOne are counted as
    // refusals.
    for (const Line& line : job.lines) count(line.outcome);
    job.played.set_value(std::move(job.lines));
  } catch (...) {
    job.played.set_exception(std::current_exception());
  }
}

std::future<std::vector<FeedPlayer::Line>> FeedPlayer::playLater(std::vector<Line>&& lines) {
  Job job;
  job.lines = std::move(lines);
  std::future<std::vector<Line>> played = job.played.get_future();
  hand(m_store != nullptr ? m_storing : m_playing, std::move(job));
  return played;
}

FeedPlayer::Line FeedPlayer::check(const std::string& source, long number, bool mayWait) {
  Line line;
  line.number = number;
  try {
    std::unique_lock<std::mutex> big(m_bigLineMutex, std::defer_lock);
    // Lines up to kBigLineBytes are checked concurrently on their callers' threads. Only bigger
    // ones queue on this lock.
    if (source.size() > kBigLineBytes) big.lock();
    // The byte-order mark that may open a source is not part of its line.
    const size_t start = scenario::checkLineBytes(source, number);
    const std::string stripped = start > 0 ? source.substr(start) : std::string();
    // Copies the line only when a byte-order mark must be cut off; otherwise it refers to source
    // as it stands.
    const std::string& text = start > 0 ? stripped : source;
    // Returns with the default SKIPPED outcome and pending false, so neither stage acts on the
    // line.
    if (scenario::isSkipped(text)) return line;
    CheckedOp op = scenario::readOp(text, scenario::Reader::FEED);
    const scenario::OpEffects effects = scenario::effectsOf(op);
    if (effects.pausesSource) {
      if (!mayWait) throw cannotPause(op.name());
      line.outcome.kind = Outcome::WAIT;
      // A wait is not pending, so it is neither stored nor played. count() still counts it as
      // applied.
      line.outcome.waitMs = op.op["ms"].get<int64_t>();
      return line;
    }
    if (effects.needsVirtualClock) throw needsVirtualClock(op.name());
    op.share();
    line.op = std::move(op);
    line.pending = true;
    line.outcome.kind = Outcome::PLAYED;
  } catch (const std::exception& e) {
    // This also catches cannotPause and needsVirtualClock thrown above, so any failed check
    // refuses this line alone.
    refuseLine(line, e.what());
  }
  return line;
}

FeedPlayer::Line FeedPlayer::refused(long number, const std::string& error) {
  Line line;
  line.number = number;
  refuseLine(line, error);
  return line;
}

void FeedPlayer::playBatch(std::vector<Line>& lines) {
  // Blocks until the playing thread fulfils the promise, and rethrows an exception that either
  // stage stored there.
  lines = playLater(std::move(lines)).get();
}

FeedPlayer::Outcome FeedPlayer::play(const std::string& text, long number, bool mayWait) {
  std::vector<Line> batch;
  batch.push_back(check(text, number, mayWait));
  playBatch(batch);
  return std::move(batch.front().outcome);
}

FeedPlayer::Outcome FeedPlayer::refuse(const std::string& error) {
  std::vector<Line> batch;
  batch.push_back(refused(0, error));
  playBatch(batch);
  return std::move(batch.front().outcome);
}

void FeedPlayer::playChecked(const json& op, long number) {
  std::vector<Line> batch(1);
  Line& line = batch.front();
  line.number = number;
  line.op = scenario::toCheckedOp(json(op));
  const scenario::OpEffects effects = scenario::effectsOf(line.op);
  if (effects.pausesSource) throw cannotPause(line.op.name());
  if (effects.needsVirtualClock) throw needsVirtualClock(line.op.name());
  line.pending = true;
  line.outcome.kind = Outcome::PLAYED;
  playBatch(batch);
  // A line refused while storing or playing is turned back into an exception for this caller.
  if (line.outcome.kind == Outcome::REFUSED) throw ScenarioError(line.outcome.error);
}

void FeedPlayer::storeBatch(std::vector<Line>& lines) {
  if (m_store == nullptr) return;
  size_t changing = 0;
  for (const Line& line : lines) {
    // Example: if a batch has three pending lines and one changes the table, changing is 1. The
    // transaction is skipped and that line is stored alone by the loop below; two or more such
    // lines share one transaction.
    if (line.pending && line.op.changesTable()) ++changing;
  }
  if (changing == 0) return;
  if (changing > 1) {
    const auto started = std::chrono::steady_clock::now();
    bool begun = false;
    try {
      m_store->begin();
      begun = true;
      for (const Line& line : lines) {
        if (line.pending) writeTableChange(*m_store, line.op);
      }
      m_store->commit();
      // The whole transaction counts as one store step.
      stored(started, true);
      return;
    } catch (const StoreError&) {
      // Each line on its own below: one that cannot be stored is refused
      // alone, with the store's own words for it.
      if (begun) {
        try {
          // A failed rollback is ignored: the lines are retried one by one next in any case.
          m_store->rollback();
        } catch (const StoreError&) {
        }
      }
    }
  }
  // Reached with a single table-changing line, or after the batch transaction failed. A line that
  // fails here is refused, while the lines that are stored still play.
  for (Line& line : lines) {
    if (!line.pending || !line.op.changesTable()) continue;
    const auto started = std::chrono::steady_clock::now();
    try {
      storeTableChange(*m_store, line.op);
      stored(started, true);
    } catch (const StoreError& e) {
      if (e.outcomeUnknown()) m_state.storeOutcomeUnknown = true;
      stored(started, false);
      refuseLine(line, std::string("not stored, not played: ") + e.what());
    }
  }
}

void FeedPlayer::playOne(Line& line) {
  try {
    const scenario::OpEffects effects = scenario::effectsOf(line.op);
    const bool post = line.op.kind == CheckedOp::POST;
    // Read before run(), because the op is moved into the host.
    const size_t records = line.op.alarms.size() + line.op.shared.size();
    m_gate.run(effects, [this, &line] { m_host.run(std::move(line.op), line.number); });
    if (post) m_state.metrics.alarmRecords.Increment(static_cast<double>(records));
    // pending is cleared only once the line has played; a throw refuses it instead.
    line.pending = false;
  } catch (const std::exception& e) {
    refuseLine(line, e.what());
  }
}

void FeedPlayer::count(const Outcome& outcome) {
  ++m_state.linesRead;
  if (outcome.kind == Outcome::REFUSED) {
    ++m_state.linesRefused;
    m_state.metrics.linesRefused.Increment();
  } else if (outcome.kind != Outcome::SKIPPED) {
    ++m_state.linesApplied;
    m_state.metrics.linesApplied.Increment();
  }
}

void FeedPlayer::stored(std::chrono::steady_clock::time_point started, bool committed) {
  m_state.metrics.storeCommitSeconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  // Reflects only the latest store step, so one success clears an earlier refusal.
  m_state.storeRefusing = !committed;
  if (committed) {
    ++m_state.storeCommits;
    m_state.metrics.storeCommits.Increment();
  } else {
    ++m_state.storeFailures;
    m_state.metrics.storeFailures.Increment();
  }
}

}  // namespace rtstat::server
