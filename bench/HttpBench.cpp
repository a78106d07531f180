/*
 * Measures two costs of rtstatd's HTTP side. One is applying a full status refresh to the alarm
 * gauges and rendering every metric. The other is playing feed storms through a feed file compared
 * with POST bodies sent to a loopback endpoint. measureHttpFeed shares one Replay host, gate,
 * runtime state and feed player between both paths; it loads and starts the initial table, then
 * alternates the two sides each round and checks that no line was refused. Without the live stack,
 * both functions return default figures with measured false.
 */
#include "bench/HttpBench.h"

#ifdef RTSTAT_BENCH_STORE
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/FeedLines.h"
#include "bench/ScratchDir.h"
#include "live/Log.h"
#include "scenario/Replay.h"
#include "server/AlarmGauges.h"
#include "server/FeedAccess.h"
#include "server/FeedFile.h"
#include "server/FeedPlayer.h"
#include "server/HttpEndpoint.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/StopSignal.h"
#endif

namespace rtstat_bench {

#ifdef RTSTAT_BENCH_STORE
namespace {

// NEs with series of their own in the scrape.
constexpr size_t kPerNe = 100;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

ScrapeFigures measureScrape(const std::list<quilmfm::NEStatus_t>& statuses, int repeat) {
  ScrapeFigures f;
  rtstat::server::RuntimeState state;
  rtstat::server::AlarmGauges gauges(state.metrics, kPerNe);
  // The refresh is timed once; the render is the best of repeat runs, and bytes holds the last
  // render's size.
  auto start = std::chrono::steady_clock::now();
  gauges.apply(statuses, true);
  f.applyMs = seconds(start) * 1e3;
  f.renderMs = 1e300;
  for (int r = 0; r < repeat; ++r) {
    start = std::chrono::steady_clock::now();
    const std::string text = state.metrics.render();
    f.renderMs = std::min(f.renderMs, seconds(start) * 1e3);
    f.bytes = text.size();
  }
  f.measured = true;
  return f;
}

HttpFeedFigures measureHttpFeed(const HttpFeedOptions& o) {
  // Declared first so it outlives the endpoint and player in the inner scope, which use the file
  // inside it.
  const ScratchDir scratch("rtstat-http-bench");
  const std::string& dir = scratch.path();
  HttpFeedFigures f;
  {
    std::ostream discard(nullptr);
    rtstat::scenario::Replay host(rtstat::scenario::Options(), discard);
    rtstat::server::LibraryGate gate;
    rtstat::server::RuntimeState state;
    std::ostringstream logged;
    rtstat::live::Log log("rtstat-bench", logged);
    rtstat::server::FeedPlayer player(host, gate, nullptr, state);
    rtstat::server::FeedAccess access;  // loopback peers, no token
    rtstat::server::HttpEndpoint endpoint(state, gate, access, log, false);
    std::string error;
    if (!endpoint.start("127.0.0.1:0", error)) throw std::runtime_error(error);
    endpoint.serveLibrary();
    endpoint.serveFeed(&player);
    const std::string address = endpoint.address();
    httplib::Client client("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
    // Long timeouts so one large POST is not cut off mid-storm.
    client.set_read_timeout(600, 0);
    client.set_write_timeout(600, 0);

    FeedLines feed(o.tableAlarms, o.nes, o.records, o.batch, o.seed);
    // Set up before any timing: the initial table, then the start line with the send task off.
    player.playChecked(rtstat::scenario::parseLine(feed.initialTable().dump()), 1);
    player.playChecked(rtstat::scenario::parseLine(R"({"op":"start","sendTask":false})"), 2);

    // The feed file's reader watches a stop request; none comes here.
    rtstat::server::StopSignal stop;
    const std::string path = dir + "/storm.jsonl";
    f.fileNs = f.httpNs = 1e300;
    for (int r = 0; r < o.repeat; ++r) {
      for (int side = 0; side < 2; ++side) {
        // Round 0 plays the file first and round 1 the HTTP side first, so neither side always
        // follows the other.
        const bool http = (side + r) % 2 == 1;  // alternate which side goes first
        // Each side gets a fresh storm of the same size from the same generator, continuing its
        // table.
        const std::vector<std::string> lines = feed.stormText();
        // Both sides get the lines as bytes: a file, or bodies of POSTs.
        std::vector<std::string> bodies;
        std::string all;
        for (size_t i = 0; i < lines.size(); ++i) {
          // A new body every linesPerPost lines: with 200 per post, 601 lines make bodies of 200,
          // 200, 200 and 1.
          if (i % static_cast<size_t>(o.linesPerPost) == 0) bodies.emplace_back();
          bodies.back() += lines[i] + "\n";
          all += lines[i] + "\n";
        }
        // Written before the clock starts, so the file side's time covers only reading and
        // playing.
        std::ofstream(path) << all;
        const uint64_t refusedBefore = state.linesRefused;
        const auto start = std::chrono::steady_clock::now();
        if (http) {
          for (const std::string& body : bodies) {
            const httplib::Result res =
                client.Post("/api/v1/feed", body, "application/x-ndjson");
            if (!res || res->status != 200) {
              throw std::runtime_error("POST /api/v1/feed failed: " +
                                       (res ? std::to_string(res->status) : httplib::to_string(res.error())));
            }
          }
        } else {
          rtstat::server::FeedFile file;
          if (!file.open(path, error)) throw std::runtime_error(error);
          file.play(player, stop, log);
        }
        // Per alarm record, not per line or per POST.
        const double ns = seconds(start) * 1e9 / static_cast<double>(o.records);
        // A refused line would spoil the figure, so the captured log goes into the error.
        if (state.linesRefused != refusedBefore) {
          throw std::runtime_error("the benchmark's feed lines were refused: " + logged.str());
        }
        std::fprintf(stderr, "  http feed bench: %ld records in lists of %d, through %s: %.0f ns per record\n",
                     o.records, o.batch, http ? "POST /api/v1/feed" : "the feed file", ns);
        double& best = http ? f.httpNs : f.fileNs;
        best = std::min(best, ns);
      }
    }
    endpoint.stop();
    // Above 1 means HTTP costs more per record than the file.
    f.ratio = f.httpNs / f.fileNs;
    f.measured = true;
  }
  return f;
}

#else

ScrapeFigures measureScrape(const std::list<quilmfm::NEStatus_t>&, int) { return {}; }
HttpFeedFigures measureHttpFeed(const HttpFeedOptions&) { return {}; }

#endif

}  // namespace rtstat_bench
