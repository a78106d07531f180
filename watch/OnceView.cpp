/*
 * Fetches each named server's whole state in turn, merges it into one WatchView and prints a
 * single view line. The first server that fails ends it with status 2, and nothing is printed.
 */
#include "watch/OnceView.h"

#include "host/FMResult.h"
#include "watch/JsonLinesSink.h"
#include "watch/WatchView.h"

namespace rtstat::watch {

int showOnce(Servers& servers, const std::vector<std::string>& names, std::ostream& out,
             live::Log& log) {
  WatchView view;
  for (const std::string& s : names) {
    quilmfm::NEStatusSeq_var statuses;
    long rc = 0;
    std::string error;
    if (!servers.fetchAll(s, statuses, rc, error)) {
      log.error(error);
      return 2;
    }
    // A partial answer is accepted like a full one.
    if (rc != quilmfm::FM_OK && rc != quilmfm::FM_PART_FOUND) {
      log.error("server \"" + s + "\" has no statistics to give (code " + std::to_string(rc) + ")");
      return 2;
    }
    view.replaceServer(s, statuses.in());
  }
  printLine(out, viewLine(view.statuses()));
  return 0;
}

}  // namespace rtstat::watch
