/*
 * Measures how long the library's audit takes while a paced feed of mixed alarm lists runs on its
 * own thread, and how long feed lists take during the audit compared with during a full query.
 * Each round drains changed nodes and builds a storm, then starts PacedFeed. It times a full query
 * and then an audit, with pauses between them. PacedFeed records each list's start and end, so
 * longestWithin can pick the slowest list that overlaps either window. After the feed stops, only
 * the lists it actually fed are replayed through the scenario's kernel, so the library and kernel
 * counts stay in step.
 */
#include "bench/AuditBench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <thread>
#include <vector>

#include "process/RealStatProcess.h"
#include "process/StatisticAudit.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_bench {

namespace {

using Clock = std::chrono::steady_clock;

// The feed: one list a millisecond (a storm of 50,000 records a second in
// lists of 50), each list's start and end kept.
class PacedFeed {
 public:
  explicit PacedFeed(const std::vector<StormList>& lists) : m_lists(lists) {
    // Reserved before the thread starts and written only by that thread; fed() and longestWithin
    // read it once stop() has joined.
    m_spans.reserve(lists.size());
    m_thread = std::thread([this] { run(); });
  }
  ~PacedFeed() { stop(); }

  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // The lists fed so far (after stop()).
  size_t fed() const { return m_spans.size(); }
  // The longest list that overlapped [from, to], in milliseconds.
  double longestWithin(Clock::time_point from, Clock::time_point to) const {
    double longest = 0;
    for (const auto& [start, end] : m_spans) {
      // Overlap test: with a window from 10 to 20 ms, a list running from 8 to 12 ms counts, and
      // one from 21 to 22 ms does not.
      if (end >= from && start <= to) {
        longest = std::max(longest, std::chrono::duration<double, std::milli>(end - start).count());
      }
    }
    return longest;
  }

 private:
  void run() {
    quilmfm::RealStatProcess* const process = quilmfm::RealStatProcess::instance();
    auto next = Clock::now();
    for (const StormList& list : m_lists) {
      if (m_stop) return;
      // next advances a fixed millisecond from the first tick, so after a long list the following
      // sleeps return at once and the feed catches up rather than drifting.
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1);
      const auto start = Clock::now();
      process->processMessage(list.message);
      m_spans.emplace_back(start, Clock::now());
    }
  }

  const std::vector<StormList>& m_lists;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> m_spans;  // the feed's thread
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace

AuditFigures measureAudit(Scenario& sc, int repeat, long records, int batch) {
  AuditFigures f;
  // Starts huge so the first round's audit time always wins the min.
  f.auditMs = 1e300;
  for (int r = 0; r < repeat; ++r) {
    quilmfm::RealTimeStatisticTask::instance()->clearNewNodesSet();
    sc.kernel().collect();
    const std::vector<StormList> lists = sc.storm(StormKind::Mixed, records, batch);
    PacedFeed feed(lists);
    // Lets the feed run at pace before the query; the later pauses keep the query, the audit and
    // the stop apart, so each window sees only lists fed beside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto from = Clock::now();
    {
      std::list<quilmfm::NEStatus_t> out;
      long timestamp = 0;
      quilmfm::RealTimeStatisticTask::instance()->getNEStatus(out, timestamp);
    }
    auto to = Clock::now();
    const auto queryFrom = from;
    const auto queryTo = to;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    from = Clock::now();
    const quilmfm::AuditReport report = quilmfm::StatisticAudit::run();
    to = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed.stop();

    const double queryWait = feed.longestWithin(queryFrom, queryTo);
    const double auditWait = feed.longestWithin(from, to);
    std::fprintf(stderr,
                 "  audit under a feed: %.0f ms, %zu nodes, %zu alarms, drift %zu, %u rounds%s, "
                 "longest hold %.2f ms; "
                 "the feed's longest list: %.2f ms during the audit, %.2f ms during a full "
                 "query; %zu of %zu lists fed\n",
                 report.ms, report.nodes, report.alarms, report.drift, report.rounds,
                 report.wholeAtOnce ? ", whole at once" : "", report.longestHoldMs, auditWait,
                 queryWait, feed.fed(), lists.size());
    f.auditMs = std::min(f.auditMs, report.ms);
    f.auditFeedWaitMs = std::max(f.auditFeedWaitMs, auditWait);
    f.fullQueryFeedWaitMs = std::max(f.fullQueryFeedWaitMs, queryWait);
    f.drift += report.drift;
    f.holdMs = std::max(f.holdMs, report.longestHoldMs);

    // Only the prefix actually fed, since stop() can end the feed before every list is sent.
    const std::vector<StormList> fed(lists.begin(),
                                     lists.begin() + static_cast<std::ptrdiff_t>(feed.fed()));
    sc.runKernel(fed);
  }
  return f;
}

}  // namespace rtstat_bench
