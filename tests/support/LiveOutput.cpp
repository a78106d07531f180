/*
 * Reads the JSON Lines files the live programs write, re-reading the whole file on every check;
 * each wait polls linesOf or the file text until its deadline. lastView and asView bring the
 * statuses a watch printed last and the statuses a test expects into the same form, and
 * expectOnceShows runs the watch once and compares the two.
 */
#include "support/LiveOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/LiveServices.h"

namespace rtstat_live {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Without RTSTAT_BIN_DIR a name resolves relative to the current directory, as bin/name.
std::string bin(const std::string& name) {
  const char* dir = std::getenv("RTSTAT_BIN_DIR");
  return std::string(dir != nullptr ? dir : "bin") + "/" + name;
}

std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> out;
  const std::string text = rtstat_test::readFile(path);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline sets eof only on a last line with no newline after it, which is taken as unfinished
    // and left out.
    if (in.eof()) break;  // a line still being written
    // Empty lines are skipped; a line that is not JSON is kept as a discarded value, which linesOf
    // drops because it is not an object.
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  }
  return out;
}

std::vector<json> linesOf(const std::string& path, const std::string& kind) {
  std::vector<json> out;
  for (const json& j : jsonLines(path)) {
    if (j.is_object() && j.value("out", "") == kind) out.push_back(j);
  }
  return out;
}

json waitForLine(const std::string& path, const std::string& kind, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::vector<json> found = linesOf(path, kind);
    // Returns the first matching line in the file, even one written before the wait began; null
    // once the deadline has passed.
    if (!found.empty()) return found.front();
    if (Clock::now() >= end) return json();
    sleepMs(100);
  }
}

bool waitForLines(const std::string& path, const std::string& kind, size_t count, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (linesOf(path, kind).size() < count) {
    if (Clock::now() >= end) return false;
    sleepMs(50);
  }
  return true;
}

bool waitForText(const std::string& path, const std::string& text, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (rtstat_test::readFile(path).find(text) == std::string::npos) {
    if (Clock::now() >= end) return false;
    sleepMs(100);
  }
  return true;
}

json lastView(const std::string& path) {
  json view;
  // Each view line overwrites the one before, so the last one's statuses remain; a file without
  // view lines gives null.
  for (const json& j : linesOf(path, "view")) view = j["statuses"];
  return view;
}

// A status without a cells key counts as empty and is dropped; the rest sort by fdn, then type, so
// ("ne1", 2) comes before ("ne1", 3) and both before ("ne2", 1).
json asView(json statuses) {
  json out = json::array();
  for (json& s : statuses) {
    if (!s["cells"].empty()) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
    if (a["fdn"] != b["fdn"]) return a["fdn"].get<std::string>() < b["fdn"].get<std::string>();
    return a["type"].get<long>() < b["type"].get<long>();
  });
  return out;
}

std::vector<std::string> resyncReasons(const std::string& path, const std::string& server) {
  std::vector<std::string> out;
  for (const json& j : linesOf(path, "resync")) {
    if (j.value("server", "") == server) out.push_back(j.value("reason", ""));
  }
  return out;
}

void expectOnceShows(const std::vector<std::string>& args, const std::string& dir,
                     const json& expected) {
  std::vector<std::string> argv = {bin("rtstat-watch")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--json");
  argv.push_back("--once");
  const int status =
      rtstat_test::runProgram(argv, 30000, dir + "/once.out", dir + "/once.err");
  // A nonzero status shows the watch's stderr with the failure.
  EXPECT_EQ(status, 0) << rtstat_test::readFile(dir + "/once.err");
  EXPECT_EQ(lastView(dir + "/once.out"), expected);
}

std::string alarm(long id, int ne, const std::string& tail, int level, long operateTimes,
                  int confirm) {
  // alarm(5, 2, ".board1", 3) gives listId 5, ne "ne2", fdn "ne2.board1", level 3, operateTimes 0
  // and confirm 0.
  const std::string n = "ne" + std::to_string(ne);
  return json{{"listId", id},       {"ne", n},
              {"fdn", n + tail},     {"level", level},
              {"operateTimes", operateTimes}, {"confirm", confirm}}
      .dump();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace rtstat_live
