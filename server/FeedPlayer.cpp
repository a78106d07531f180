#include "server/FeedPlayer.h"

#include <chrono>
#include <exception>

#include "scenario/Scenario.h"
#include "server/TableStore.h"

namespace rtstat::server {

using nlohmann::json;
using scenario::ScenarioError;

namespace {

// A pause asked of a source that cannot pause (an HTTP request's body).
ScenarioError cannotPause(const json& op) {
  return ScenarioError("op \"" + op["op"].get<std::string>() +
                       "\" pauses a feed file; it cannot be used here");
}

}  // namespace

FeedPlayer::FeedPlayer(scenario::Replay& host, LibraryGate& gate, AlarmStore* store,
                       RuntimeState& state)
    : m_host(host), m_gate(gate), m_store(store), m_state(state) {}

FeedPlayer::Outcome FeedPlayer::play(const std::string& source, long line, bool mayWait) {
  ++m_state.linesRead;
  Outcome out;
  try {
    // The byte-order mark that may open a source is not part of its line.
    const size_t start = scenario::checkLineBytes(source, line);
    const std::string stripped = start > 0 ? source.substr(start) : std::string();
    const std::string& text = start > 0 ? stripped : source;
    if (scenario::isSkipped(text)) return out;
    const json op = scenario::parseLine(text, scenario::Reader::FEED);
    if (scenario::effectsOf(op).pausesSource) {
      if (!mayWait) throw cannotPause(op);
      out.waitMs = op["ms"].get<int64_t>();
      out.kind = Outcome::WAIT;
    } else {
      playChecked(op, line);
      out.kind = Outcome::PLAYED;
    }
    ++m_state.linesApplied;
    m_state.metrics.linesApplied.Increment();
  } catch (const std::exception& e) {
    out.kind = Outcome::REFUSED;
    out.error = e.what();
    out.waitMs = 0;
    ++m_state.linesRefused;
    m_state.metrics.linesRefused.Increment();
  }
  return out;
}

FeedPlayer::Outcome FeedPlayer::refuse(const std::string& error) {
  ++m_state.linesRead;
  ++m_state.linesRefused;
  m_state.metrics.linesRefused.Increment();
  Outcome out;
  out.kind = Outcome::REFUSED;
  out.error = error;
  return out;
}

void FeedPlayer::playChecked(const json& op, long line) {
  const scenario::OpEffects effects = scenario::effectsOf(op);
  if (effects.pausesSource) throw cannotPause(op);
  if (effects.needsVirtualClock) {
    const std::string name = op["op"].get<std::string>();
    throw ScenarioError("op \"" + name +
                        "\" needs the virtual clock of rtstat-replay; rtstatd runs "
                        "on the real clock (use \"wait\")");
  }
  std::lock_guard<std::mutex> lock(m_lineMutex);
  if (m_store != nullptr) {
    const auto started = std::chrono::steady_clock::now();
    bool changed = false;
    try {
      changed = storeTableChange(*m_store, op);
    } catch (const StoreError& e) {
      if (e.outcomeUnknown()) m_state.storeOutcomeUnknown = true;
      stored(started, false);
      throw ScenarioError(std::string("not stored, not played: ") + e.what());
    }
    if (changed) stored(started, true);
  }
  m_gate.run(effects, [this, &op, line] { m_host.run(op, line); });
  if (op["op"] == "post") m_state.metrics.alarmRecords.Increment(op["alarms"].size());
}

void FeedPlayer::stored(std::chrono::steady_clock::time_point started, bool committed) {
  m_state.metrics.storeCommitSeconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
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
