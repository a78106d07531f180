// The web view of rtstat-watch (--http ADDR:PORT): a sink of the view that
// serves it over HTTP to browsers, scripts and Prometheus.
//
//   GET /                 the page (HTML; its style and script below)
//   GET /watch.css, /watch.js  the page's style sheet and script
//   GET /api/v1/view      the view as the JSON "view" line
//   GET /api/v1/summary   what the page shows: totals per level, the NEs in
//                         the panel's order, servers with the ages of their
//                         last events and their last verifies, the watch's
//                         counters
//   GET /api/v1/ne?fdn=F  the nodes of one NE (the detail view)
//   GET /api/v1/events    Server-Sent Events: one message per applied event,
//                         per resync and per verify, each its JSON line
//   GET /metrics          the watch's metrics (Prometheus text)
//
// The watch's main thread builds an immutable snapshot of the view at the
// end of a turn in which it changed (at most four times a second, and
// less often for a view so large that its copy takes over 50 ms), then
// publishes the turn's event and resync messages, so that a browser that
// reloads on a message reads a view that holds it. Requests are served by
// the live stack's HTTP server (live/HttpServer.h, with the limits of
// webViewLimits()) from the latest snapshot; they never touch the view
// itself. Every route is GET (and HEAD); a path without one is 404.
//
// Thread safety: the ViewSink members are called by the main thread alone;
// the HTTP threads read m_snapshot under m_mutex (a shared pointer to const
// data) and the event stream's queues (watch/EventStream.h).
#ifndef RTSTAT_WATCH_HTTPSINK_H
#define RTSTAT_WATCH_HTTPSINK_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/HttpServer.h"
#include "live/WebGuard.h"
#include "watch/EventStream.h"
#include "watch/PanelLayout.h"
#include "watch/ViewSink.h"
#include "watch/Warnings.h"
#include "watch/WatchStats.h"
#include "watch/WatchView.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
template <typename T>
class Family;
}  // namespace prometheus

namespace rtstat::watch {

// The web view's limits: the server's own, with URLs of at most 2048 bytes
// and bodies of at most 64 KiB (no route takes one).
live::HttpLimits webViewLimits();

class HttpSink : public ViewSink {
 public:
  struct Settings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    live::HttpLimits limits = webViewLimits();
    EventStream::Limits stream;
    // How often an event stream with nothing to say sends a comment, so that
    // a client that went away is noticed.
    std::chrono::milliseconds keepAlive{15000};
    // The least time between two snapshots of a changing view.
    std::chrono::milliseconds snapshotEvery{250};
    // TLS, users and headers (--web-config); null: none. Must outlive the
    // sink.
    live::WebGuard* web = nullptr;
  };

  // stats and skips are read on the main thread and must outlive the sink.
  HttpSink(Settings settings, const WatchStats& stats, SkipReporter& skips, LevelNames levels);
  // Stops serving: ends every event stream, then the server and its threads.
  ~HttpSink() override;
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  // Binds the address and serves; false with a message naming the address
  // when it cannot be bound.
  bool start(std::string& error);
  // The address bound ("127.0.0.1:PORT"), once started.
  std::string address() const { return m_server.address(); }

  void joined(const WatchView& view) override;
  void applied(const StatusEvent& event, const WatchView& view) override;
  void resync(const std::string& server, const std::string& reason) override;
  void verified(const std::string& server, const VerifyOutcome& outcome) override;
  void serverChecked(const ServerCheck& check, bool changed) override;
  void note(const std::string& text) override;
  void turn(const WatchView& view, const std::string& skipped) override;

  EventStream& events() { return m_events; }
  // Counts a request refused for its credentials (the metrics).
  void authRefused();

 private:
  struct Snapshot;
  struct Metrics;

  // The routes, one handler each.
  void routes();
  void servePage(const httplib::Request& req, httplib::Response& res);
  void serveStyle(const httplib::Request& req, httplib::Response& res);
  void serveScript(const httplib::Request& req, httplib::Response& res);
  void serveView(const httplib::Request& req, httplib::Response& res);
  void serveSummary(const httplib::Request& req, httplib::Response& res);
  void serveNe(const httplib::Request& req, httplib::Response& res);
  void serveEvents(const httplib::Request& req, httplib::Response& res);
  void serveMetrics(const httplib::Request& req, httplib::Response& res);
  void publishSnapshot(const WatchView& view);
  std::shared_ptr<const Snapshot> snapshot();

  const Settings m_settings;
  const WatchStats& m_stats;
  SkipReporter& m_skips;
  const LevelNames m_levels;
  EventStream m_events;
  std::unique_ptr<Metrics> m_metrics;

  // Main thread only.
  std::vector<std::string> m_pending;  // messages of this turn
  std::string m_note;
  bool m_viewChanged = true;
  std::chrono::steady_clock::time_point m_lastSnapshot;
  std::chrono::steady_clock::duration m_snapshotCost{};  // of the last one

  std::mutex m_mutex;
  std::shared_ptr<const Snapshot> m_snapshot;  // guarded by m_mutex

  live::HttpServer m_server;  // last: stopped before the rest goes
};

// The page served at "/", its style sheet (/watch.css) and its script
// (/watch.js).
const std::string& webPage();
const std::string& webStyle();
const std::string& webScript();

}  // namespace rtstat::watch

#endif
