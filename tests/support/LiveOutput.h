// Reading what the live programs print, for the fault tests: their JSON
// Lines, bounded waits for a line or a text, views in the watch's order,
// and alarm objects for feeds.
#ifndef RTSTAT_TESTS_SUPPORT_LIVEOUTPUT_H
#define RTSTAT_TESTS_SUPPORT_LIVEOUTPUT_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace rtstat_live {

// RTSTAT_BIN_DIR/name (the build's bin folder).
std::string bin(const std::string& name);

// Every complete line of the file, parsed (a discarded value when not JSON).
std::vector<nlohmann::json> jsonLines(const std::string& path);
// The lines whose "out" is kind.
std::vector<nlohmann::json> linesOf(const std::string& path, const std::string& kind);
// The first line whose "out" is kind, waiting up to timeoutMs; null if none.
nlohmann::json waitForLine(const std::string& path, const std::string& kind, int timeoutMs);
// Waits up to timeoutMs until the file holds at least count lines of kind.
bool waitForLines(const std::string& path, const std::string& kind, size_t count, int timeoutMs);
// Waits up to timeoutMs until the file contains text.
bool waitForText(const std::string& path, const std::string& text, int timeoutMs);
// The statuses of the last "view" line (null when none).
nlohmann::json lastView(const std::string& path);
// Statuses as a watch shows them: nodes with cells, sorted by FDN, then type.
nlohmann::json asView(nlohmann::json statuses);
// The resync reasons a watch printed for server, in order.
std::vector<std::string> resyncReasons(const std::string& path, const std::string& server);

// Runs `rtstat-watch ARGS --json --once` (ARGS: the naming service, servers,
// channel) for at most 30 s, its output in dir/once.out and dir/once.err,
// and expects it to end with status 0 showing expected.
void expectOnceShows(const std::vector<std::string>& args, const std::string& dir,
                     const nlohmann::json& expected);

// An alarm object of a feed line: ne "ne<ne>", fdn "ne<ne><tail>".
std::string alarm(long id, int ne, const std::string& tail, int level, long operateTimes = 0,
                  int confirm = 0);

void sleepMs(int ms);

}  // namespace rtstat_live

#endif
