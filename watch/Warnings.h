// The watch's warnings that could flood standard error: events skipped
// (a channel full of foreign events) and nodes that two servers report.
//
// Thread safety: SkipReporter may be called from any thread (the ORB's
// threads skip events as they decode them); the functions are reentrant.
#ifndef RTSTAT_WATCH_WARNINGS_H
#define RTSTAT_WATCH_WARNINGS_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "live/Log.h"
#include "watch/WatchView.h"

namespace rtstat::watch {

// A skipped event is worth a warning, but only the first 20, then every
// 1000th. While quiet (the panel holds the terminal) it only keeps the
// count and the last reason, which the panel shows.
class SkipReporter {
 public:
  explicit SkipReporter(live::Log& log) : m_log(log) {}

  void setQuiet(bool quiet) { m_quiet = quiet; }
  void skipped(const std::string& reason);
  // "N events skipped, the last: REASON", or "" when nothing was skipped.
  std::string summary();
  unsigned long count() const { return m_count; }

 private:
  live::Log& m_log;
  std::atomic<bool> m_quiet{false};
  std::atomic<unsigned long> m_count{0};
  std::mutex m_mutex;
  std::string m_last;  // guarded by m_mutex
};

// The warnings for the nodes of an event that another server reports too
// (each told once by the view): a few names, then how many more.
std::vector<std::string> conflictWarnings(const std::vector<ViewStatus>& conflicts,
                                          const std::string& by);

}  // namespace rtstat::watch

#endif
