#include "server/FeedPlayer.h"

#include <chrono>
#include <exception>

#include "replay/Scenario.h"
#include "server/TableStore.h"

namespace quilmserver {

using nlohmann::json;
using replay::ScenarioError;

int64_t waitMs(const json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != "op" && it.key() != "ms") {
      throw ScenarioError("op \"wait\": unknown key \"" + replay::clipped(it.key()) +
                          "\"; allowed keys: ms");
    }
  }
  if (!object.contains("ms")) throw ScenarioError("op \"wait\": missing required key \"ms\"");
  const json& ms = object["ms"];
  if (!ms.is_number_integer() || (ms.is_number_unsigned() && ms.get<uint64_t>() > kMaxWaitMs) ||
      (!ms.is_number_unsigned() && (ms.get<int64_t>() < 0 || ms.get<int64_t>() > kMaxWaitMs))) {
    // A nested value is not printed: printing recurses once per level.
    const std::string shown = ms.is_array()    ? std::string("an array")
                              : ms.is_object() ? std::string("an object")
                                               : replay::clipped(ms.dump());
    throw ScenarioError("op \"wait\": \"ms\" must be an integer from 0 to " +
                        std::to_string(kMaxWaitMs) + ", got " + shown);
  }
  return ms.get<int64_t>();
}

FeedPlayer::FeedPlayer(replay::Replay& host, LibraryGate& gate, quilmlive::AlarmStore* store,
                       RuntimeState& state)
    : m_host(host), m_gate(gate), m_store(store), m_state(state) {}

FeedPlayer::Outcome FeedPlayer::play(const std::string& source, long line, bool mayWait) {
  ++m_state.linesRead;
  Outcome out;
  try {
    // The byte-order mark that may open a source is not part of its line.
    const size_t start = replay::checkLineBytes(source, line);
    const std::string stripped = start > 0 ? source.substr(start) : std::string();
    const std::string& text = start > 0 ? stripped : source;
    if (replay::isSkipped(text)) return out;
    json parsed;
    try {
      parsed = json::parse(text);
    } catch (const json::parse_error&) {
      parsed = json();  // parseLine below reports it
    }
    if (parsed.is_object() && parsed.contains("op") && parsed["op"] == "wait") {
      out.waitMs = waitMs(parsed);
      if (!mayWait) throw ScenarioError("op \"wait\" pauses a feed file; it cannot be used here");
      out.kind = Outcome::WAIT;
    } else {
      playChecked(replay::parseLine(text), line);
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
  const replay::OpEffects effects = replay::effectsOf(op);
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
    } catch (const quilmlive::StoreError& e) {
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

}  // namespace quilmserver
