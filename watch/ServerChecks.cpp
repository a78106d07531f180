/*
 * Probes the followed servers on a thread of its own and queues the results for the main thread.
 * run probes each server in turn and appends one check per probe to m_done under m_mutex, then
 * sleeps until the next period. take swaps the queue out, and stop sets m_stop, wakes the thread
 * and joins it. The free functions turn a state or a check into text for the panel and the JSON
 * output.
 */
#include "watch/ServerChecks.h"

#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "live/JsonText.h"
#include "live/Log.h"

namespace rtstat::watch {

ServerChecker::ServerChecker(std::vector<std::string> servers, Probe probe,
                             std::chrono::milliseconds period)
    : m_servers(std::move(servers)), m_probe(std::move(probe)), m_period(period) {}

ServerChecker::~ServerChecker() { stop(); }

void ServerChecker::start() {
  // Does nothing when the thread already runs or there is no server to check.
  if (m_thread.joinable() || m_servers.empty()) return;
  m_thread = std::thread([this] { run(); });
}

void ServerChecker::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

std::vector<ServerCheck> ServerChecker::take() {
  std::vector<ServerCheck> out;
  std::lock_guard<std::mutex> lock(m_mutex);
  out.swap(m_done);
  return out;
}

void ServerChecker::run() {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    for (const std::string& server : m_servers) {
      ServerCheck check;
      check.server = server;
      try {
        // No lock is held during the probe, so take() and stop() never wait on a slow server.
        check.answered = m_probe(server, check.error);  // no lock held
      } catch (const std::exception& e) {
        check.answered = false;
        check.error = "checking server \"" + server + "\" failed: " + e.what();
      } catch (...) {
        check.answered = false;
        check.error = "checking server \"" + server + "\" failed";
      }
      check.at = std::chrono::system_clock::now();
      std::lock_guard<std::mutex> lock(m_mutex);
      // Checked after each probe, so stop() waits at most for the probe in progress.
      if (m_stop) return;
      // Bounded: a main thread that stops taking keeps only the latest
      // round of each server.
      if (m_done.size() >= 4 * m_servers.size()) m_done.erase(m_done.begin());
      m_done.push_back(std::move(check));
    }
    next += m_period;
    const auto now = std::chrono::steady_clock::now();
    // Example: with a 5 s period and a round that took 12 s, next lies in the past and is reset to
    // now, so the next round starts at once and later rounds are counted from now, with no burst
    // of catch-up rounds.
    if (next < now) next = now;  // probes that took longer than a period
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate makes wait_until return true only on stop and also absorbs spurious wakeups.
    if (m_wake.wait_until(lock, next, [this] { return m_stop; })) return;
  }
}

const char* stateName(ServerState state) {
  switch (state) {
    case ServerState::UP:
      return "up";
    case ServerState::QUIET:
      return "quiet";
    case ServerState::UNREACHABLE:
      return "unreachable";
    case ServerState::UNCHECKED:
      break;
  }
  // UNCHECKED, and any value not listed, yields an empty string.
  return "";
}

std::string serverLine(const std::string& server, bool up,
                       std::chrono::system_clock::time_point since, const std::string& error) {
  nlohmann::ordered_json line{{"out", "server"},
                              {"server", server},
                              {"state", up ? "up" : "unreachable"},
                              {"since", live::rfc3339(since)}};
  if (!up) line["error"] = error;
  return live::jsonText(line);
}

std::string clockTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // The 16-byte buffer holds the 8 characters of "HH:MM:SS" and its terminating NUL.
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace rtstat::watch
