// rtstatd's HTTP endpoint in the benchmark: what one /metrics render costs
// with the alarm gauges kept for a large network, and what the feed costs
// through POST /api/v1/feed on loopback next to the feed file. Only
// measured when rtstatd's parts are built (the live stack).
#ifndef RTSTAT_BENCH_HTTPBENCH_H
#define RTSTAT_BENCH_HTTPBENCH_H

#include <cstdint>
#include <list>

#include "bench/StoreBench.h"
#include "host/FMRecords.h"

namespace rtstat_bench {

struct ScrapeFigures {
  bool measured = false;
  double applyMs = 0;   // a full refresh of statuses applied to the alarm gauges
  double renderMs = 0;  // one render of every metric, best of repeat
  size_t bytes = 0;     // the rendered text
};

// The alarm gauges (with the kPerNe most severe NEs) get statuses, every
// node of the network, as a full refresh; then the metrics are rendered as
// GET /metrics renders them, repeat times.
ScrapeFigures measureScrape(const std::list<quilmfm::NEStatus_t>& statuses, int repeat);

// The sizes of the store's benchmark (the same feed), and the lines of a
// POST.
struct HttpFeedOptions : StoreBenchOptions {
  int linesPerPost = 200;  // feed lines per POST body
};

struct HttpFeedFigures {
  bool measured = false;
  double fileNs = 0;  // per alarm record, through the feed file
  double httpNs = 0;  // per alarm record, through POST /api/v1/feed
  double ratio = 0;   // httpNs / fileNs: the cost of HTTP over the file
};

// The same storms of feed lines played by one feed player through a feed
// file and through the HTTP endpoint (a client on loopback posting bodies of
// linesPerPost lines), the two taking turns.
HttpFeedFigures measureHttpFeed(const HttpFeedOptions& options);

}  // namespace rtstat_bench

#endif
