/*
 * Serves the watch's web page, JSON API, Server-Sent Events and Prometheus metrics, fed by
 * callbacks from the watch. The callbacks mostly count, queue a stream line in m_pending and mark
 * the view changed; turn() mirrors counters kept elsewhere and, when the view changed and enough
 * time passed, publishSnapshot() builds a new Snapshot of the view and summary, swaps it in, then
 * publishes the queued lines. HTTP handlers read only the current Snapshot, copied as a shared
 * pointer under m_mutex, so a request never sees a half-built view. m_pending, m_viewChanged and
 * the timing fields are not guarded by m_mutex.
 */
#include "watch/HttpSink.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "live/BuildInfo.h"
#include "live/HttpHelp.h"
#include "live/JsonText.h"
#include "live/Log.h"
#include "live/ProcessMetrics.h"
#include "text/Text.h"

namespace rtstat::watch {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using live::jsonText;

namespace {

// Every JSON answer forbids caching, since each reflects a view that keeps changing.
void jsonAnswer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

void jsonError(httplib::Response& res, int status, const std::string& message) {
  live::HttpServer::error(res, status, message);
  res.set_header("Cache-Control", "no-store");
}

// Brings a counter up to the total counted elsewhere.
void catchUp(prometheus::Counter& counter, double total) {
  // Prometheus counters only increase, so just the difference since the last catch-up is added; a
  // total at or below the counter's value changes nothing.
  const double told = counter.Value();
  if (total > told) counter.Increment(total - told);
}

}  // namespace

// Built whole by publishSnapshot() and only read afterwards: handlers share it as a pointer to
// const, so replacing it never disturbs a request still using the previous one.
struct HttpSink::Snapshot {
  std::vector<ViewStatus> statuses;  // the view, sorted by FDN, then type
  std::string viewLine;
  std::string summaryTail;  // the summary's members after "servers", with the closing brace
  std::map<std::string, WatchStats::Server> servers;
  Clock::time_point started;  // when the watch began to follow its servers
};

// The references point into registry's families and series, so registry must be declared, and thus
// built, before them in the member order.
struct HttpSink::Metrics {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Counter& events;
  prometheus::Counter& gaps;
  prometheus::Family<prometheus::Counter>& resyncs;
  prometheus::Counter& skipped;
  prometheus::Family<prometheus::Gauge>& age;
  prometheus::Gauge& nodes;
  prometheus::Gauge& streams;
  prometheus::Counter& streamsDropped;
  prometheus::Family<prometheus::Gauge>& drift;
  prometheus::Family<prometheus::Gauge>& up;
  prometheus::Family<prometheus::Gauge>& eventAge;
  prometheus::Counter& authFailures;
  std::mutex ageMutex;  // one scrape at a time sets the ages

  Metrics()
      : events(prometheus::BuildCounter()
                   .Name("rtstat_watch_events_applied_total")
                   .Help("NE status events applied to the view")
                   .Register(*registry)
                   .Add({})),
        gaps(prometheus::BuildCounter()
                 .Name("rtstat_watch_gaps_total")
                 .Help("Jumps in a server's event numbering: events were lost")
                 .Register(*registry)
                 .Add({})),
        resyncs(prometheus::BuildCounter()
                    .Name("rtstat_watch_resyncs_total")
                    .Help("Resyncs begun, by reason (join, gap, restart, reconnect, drift)")
                    .Register(*registry)),
        skipped(prometheus::BuildCounter()
                    .Name("rtstat_watch_skipped_events_total")
                    .Help("Events of the channel that are not NE status events of ours")
                    .Register(*registry)
                    .Add({})),
        age(prometheus::BuildGauge()
                .Name("rtstat_watch_seconds_since_last_event")
                .Help("Seconds since the last event of each server (absent before its first)")
                .Register(*registry)),
        nodes(prometheus::BuildGauge()
                  .Name("rtstat_watch_view_nodes")
                  .Help("Nodes with alarms in the view")
                  .Register(*registry)
                  .Add({})),
        streams(prometheus::BuildGauge()
                    .Name("rtstat_watch_event_streams")
                    .Help("Clients of /api/v1/events connected")
                    .Register(*registry)
                    .Add({})),
        streamsDropped(prometheus::BuildCounter()
                           .Name("rtstat_watch_event_streams_dropped_total")
                           .Help("Event stream clients dropped because they read too slowly")
                           .Register(*registry)
                           .Add({})),
        drift(prometheus::BuildGauge()
                  .Name("rtstat_watch_drift_nodes")
                  .Help("Nodes of each server's part of the view that its last verify found "
                        "different from its full query (absent before its first verify)")
                  .Register(*registry)),
        up(prometheus::BuildGauge()
               .Name("rtstat_watch_server_up")
               .Help("1 while the server answers the watch's liveness checks, 0 while they "
                     "fail or time out (absent before the first check of a --server)")
               .Register(*registry)),
        eventAge(prometheus::BuildGauge()
                     .Name("rtstat_watch_server_last_event_age_seconds")
                     .Help("Seconds since the last event of each server, or since the watch "
                           "started when none came yet")
                     .Register(*registry)),
        authFailures(prometheus::BuildCounter()
                         .Name("rtstat_http_auth_failures_total")
                         .Help("HTTP requests refused for their credentials")
                         .Register(*registry)
                         .Add({})) {
    // Every reason from the start: a rate over a counter that appears at its
    // first increment misses that increment.
    for (const char* reason : {"join", "gap", "restart", "reconnect", "drift"}) {
      resyncs.Add({{"reason", reason}});
    }
  }
};

// The web view's request bounds: URLs up to 2048 bytes and bodies up to 64 KiB; other fields keep
// HttpLimits' defaults.
live::HttpLimits webViewLimits() {
  live::HttpLimits limits;
  limits.urlBytes = 2048;
  limits.bodyBytes = 64 * 1024;
  return limits;
}

HttpSink::HttpSink(Settings settings, const WatchStats& stats, SkipReporter& skips,
                   LevelNames levels)
    : m_settings(std::move(settings)),
      m_stats(stats),
      m_skips(skips),
      m_levels(std::move(levels)),
      m_events(m_settings.stream),
      m_metrics(std::make_unique<Metrics>()),
      m_snapshot(std::make_shared<Snapshot>()),
      m_server(m_settings.limits) {
  routes();
  // An empty snapshot is published before start(), so a request that arrives before the first join
  // gets an empty view rather than a null snapshot.
  const WatchView empty;
  publishSnapshot(empty);
}

HttpSink::~HttpSink() {
  // Clients are closed first so that each streaming handler ends its response before the server
  // stops.
  m_events.close();
  m_server.stop();
}

bool HttpSink::start(std::string& error) {
  // Web settings are applied before the server starts and told its address only once it is bound.
  if (m_settings.web != nullptr) m_settings.web->apply(m_server);
  if (!m_server.start(m_settings.host, m_settings.port, error)) return false;
  if (m_settings.web != nullptr) m_settings.web->started(m_settings.host, m_server.address());
  return true;
}

void HttpSink::authRefused() { m_metrics->authFailures.Increment(); }

std::shared_ptr<const HttpSink::Snapshot> HttpSink::snapshot() {
  // The lock covers only the pointer copy; the caller then reads the snapshot without it.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_snapshot;
}

void HttpSink::routes() {
  using Handler = void (HttpSink::*)(const httplib::Request&, httplib::Response&);
  // Each route's operation name is its path, and its handler is a member pointer called on this
  // sink.
  const auto get = [this](const char* path, Handler handler, bool streams = false) {
    live::HttpServer::Route r;
    r.method = "GET";
    r.path = path;
    r.operation = path;
    r.handler = [this, handler](const httplib::Request& req, httplib::Response& res) {
      (this->*handler)(req, res);
    };
    r.streams = streams;
    m_server.route(std::move(r));
  };
  get("/", &HttpSink::servePage);
  get("/watch.css", &HttpSink::serveStyle);
  get("/watch.js", &HttpSink::serveScript);
  get("/api/v1/view", &HttpSink::serveView);
  get("/api/v1/summary", &HttpSink::serveSummary);
  get("/api/v1/ne", &HttpSink::serveNe);
  get("/api/v1/events", &HttpSink::serveEvents, true);
  get("/metrics", &HttpSink::serveMetrics);
  // Unknown paths answer JSON with the path clipped to 200 characters, so a long URL is not echoed
  // whole.
  m_server.notFound([](const httplib::Request& req, httplib::Response& res) {
    jsonError(res, 404, "no such page: " + text::clipped(req.path, 200));
  });
}

namespace {

// The page, its style and its script: nothing but this server's own files
// and API, no inline script or style at all.
void pageAnswer(httplib::Response& res, const std::string& body, const char* type) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                 "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, type);
}

}  // namespace

void HttpSink::servePage(const httplib::Request&, httplib::Response& res) {
  pageAnswer(res, webPage(), "text/html; charset=utf-8");
}

void HttpSink::serveStyle(const httplib::Request&, httplib::Response& res) {
  pageAnswer(res, webStyle(), "text/css; charset=utf-8");
}

void HttpSink::serveScript(const httplib::Request&, httplib::Response& res) {
  pageAnswer(res, webScript(), "text/javascript; charset=utf-8");
}

void HttpSink::serveView(const httplib::Request&, httplib::Response& res) {
  // The view's JSON is built once per snapshot, so this answer only copies a stored string.
  jsonAnswer(res, 200, snapshot()->viewLine);
}

void HttpSink::serveSummary(const httplib::Request&, httplib::Response& res) {
  // Ages are measured at the request, not at the snapshot, so they keep growing between snapshots.
  const std::shared_ptr<const Snapshot> snap = snapshot();
  const Clock::time_point now = Clock::now();
  ordered_json servers = ordered_json::array();
  for (const auto& server : snap->servers) {
    const WatchStats::Server& a = server.second;
    const auto age = now - a.last;
    // Fields that do not apply are null: the age before a server's first event, state and since
    // before its first liveness check, dataAsOf and error except while it is down (dataAsOf
    // "never" when its answered time is still zero), and verify before its first verify.
    servers.push_back(ordered_json{
        {"name", a.name},
        {"events", a.events},
        {"ageSeconds",
         a.seen ? ordered_json(std::chrono::duration<double>(age).count()) : ordered_json(nullptr)},
        {"late", a.seen && age > WatchStats::LATE},
        {"state", a.checked ? ordered_json(stateName(serverState(a, now))) : ordered_json(nullptr)},
        {"since", a.checked ? ordered_json(live::rfc3339(a.since)) : ordered_json(nullptr)},
        {"dataAsOf", a.checked && !a.up
                         ? (a.answered.time_since_epoch().count() != 0
                                ? ordered_json(live::rfc3339(a.answered))
                                : ordered_json("never"))
                         : ordered_json(nullptr)},
        {"error", a.checked && !a.up ? ordered_json(a.error) : ordered_json(nullptr)},
        {"verify", a.verified
                       ? ordered_json{{"ageSeconds",
                                       std::chrono::duration<double>(now - a.verifiedAt).count()},
                                      {"checked", a.verifyChecked},
                                      {"drift", a.verifyDrift}}
                       : ordered_json(nullptr)}});
  }
  // The stored tail begins after the summary object's opening brace, so {"servers":[...], followed
  // by the tail makes one object.
  std::string body = "{\"servers\":" + jsonText(servers) + "," + snap->summaryTail;
  jsonAnswer(res, 200, body);
}

void HttpSink::serveNe(const httplib::Request& req, httplib::Response& res) {
  const std::string fdn = req.get_param_value("fdn");
  // A missing or empty fdn is the client's error; an fdn with no node in the current snapshot is
  // 404.
  if (fdn.empty()) return jsonError(res, 400, "give the NE as ?fdn=FDN");
  const std::vector<ViewStatus> nodes = neNodes(snapshot()->statuses, fdn);
  if (nodes.empty()) return jsonError(res, 404, "no node of NE " + fdn + " in the view");
  jsonAnswer(res, 200, viewLine(nodes));
}

void HttpSink::serveEvents(const httplib::Request& req, httplib::Response& res) {
  // On refusal the reason is asked separately, and Retry-After tells the browser to wait 5
  // seconds.
  std::shared_ptr<EventStream::Client> client = m_events.subscribe(req.remote_addr);
  if (!client) {
    res.set_header("Retry-After", "5");
    return jsonError(res, 503, m_events.refusal(req.remote_addr));
  }
  res.set_header("Cache-Control", "no-store");
  // The provider lambda is not mutable, so the state it keeps between calls lives behind shared
  // pointers.
  auto started = std::make_shared<bool>(false);
  auto lastWrite = std::make_shared<Clock::time_point>(Clock::now());
  const std::chrono::milliseconds keepAlive = m_settings.keepAlive;
  res.set_chunked_content_provider(
      "text/event-stream",
      [client, started, lastWrite, keepAlive](size_t, httplib::DataSink& sink) {
        std::string out;
        if (!*started) {
          *started = true;
          // The first call writes at once: a 1000 ms reconnect delay for the browser and a comment
          // line, so the response starts before any event.
          out = "retry: 1000\n: connected\n\n";
        } else {
          // A reader that went away frees its place now, not at the next
          // write that fails.
          if (live::HttpServer::clientClosed()) return false;
          std::vector<std::string> batch;
          // Waits at most 250 ms per call, which sets how often a gone reader and the keep-alive
          // are checked.
          if (!client->next(batch, std::chrono::milliseconds(250))) {
            sink.done();  // dropped, or the watch ends
            return true;
          }
          for (const std::string& m : batch) out += "data: " + m + "\n\n";
          if (out.empty()) {
            // With nothing queued, a comment goes out only once keepAlive passed since the last
            // write: with keepAlive 15 s, about 60 empty waits pass silently.
            if (Clock::now() - *lastWrite < keepAlive) return true;
            out = ": keep-alive\n\n";
          }
        }
        *lastWrite = Clock::now();
        // A failed write returns false and ends the stream; the release callback unsubscribes the
        // client however the stream ended.
        return sink.write(out.data(), out.size());
      },
      [this, client](bool) { m_events.unsubscribe(client); });
}

void HttpSink::serveMetrics(const httplib::Request&, httplib::Response& res) {
  const std::shared_ptr<const Snapshot> snap = snapshot();
  const Clock::time_point now = Clock::now();
  {
    // Ages change without any event, so their gauges are set from the snapshot at each scrape.
    std::lock_guard<std::mutex> lock(m_metrics->ageMutex);
    for (const auto& server : snap->servers) {
      const WatchStats::Server& a = server.second;
      // eventAge appears once a server was checked or seen; age only after its first event, so a
      // server that never sent one has no age series.
      if (a.checked || a.seen) {
        m_metrics->eventAge.Add({{"server", a.name}}).Set(lastEventAge(a, snap->started, now));
      }
      if (!a.seen) continue;
      m_metrics->age.Add({{"server", a.name}})
          .Set(std::chrono::duration<double>(now - a.last).count());
    }
  }
  m_metrics->streams.Set(static_cast<double>(m_events.clients()));
  res.set_header("Cache-Control", "no-store");
  std::vector<prometheus::MetricFamily> families = m_metrics->registry->Collect();
  // Build info and process metrics are appended to each collection rather than registered, so they
  // are produced afresh per scrape.
  families.push_back(live::buildInfoFamily("rtstat-watch", live::buildVersion()));
  for (prometheus::MetricFamily& f : live::processFamilies()) families.push_back(std::move(f));
  res.set_content(live::renderMetrics(families), live::kMetricsContentType);
}

void HttpSink::joined(const WatchView& view) {
  // A join replaces the whole view, so the snapshot is published now rather than waiting for
  // turn(), which also sends any lines already pending.
  m_viewChanged = true;
  m_lastSnapshot = Clock::time_point();
  publishSnapshot(view);
}

void HttpSink::applied(const StatusEvent& e, const WatchView&) {
  // Only counted and queued here; the view reaches a snapshot later, in turn().
  m_metrics->events.Increment();
  m_pending.push_back(eventLine(e.server, e.statusTimeStamp, e.statuses.length()));
  m_viewChanged = true;
}

void HttpSink::resync(const std::string& server, const std::string& reason) {
  // Add with the same labels returns the same series, so each reason keeps one counter; the five
  // known reasons exist from construction.
  m_metrics->resyncs.Add({{"reason", reason}}).Increment();
  m_pending.push_back(resyncLine(server, reason));
  m_viewChanged = true;
}

void HttpSink::verified(const std::string& server, const VerifyOutcome& outcome) {
  m_metrics->drift.Add({{"server", server}}).Set(static_cast<double>(outcome.drift));
  m_pending.push_back(driftLine(server, outcome));
  m_viewChanged = true;
}

void HttpSink::serverChecked(const ServerCheck& check, bool changed) {
  // The up gauge follows every check; a stream line is queued only when the server's state
  // changed.
  m_metrics->up.Add({{"server", check.server}}).Set(check.answered ? 1 : 0);
  if (!changed) return;
  m_pending.push_back(serverLine(check.server, check.answered, check.at, check.error));
  m_viewChanged = true;
}

void HttpSink::note(const std::string& text) {
  m_note = text;
  m_viewChanged = true;
}

void HttpSink::turn(const WatchView& view, const std::string&) {
  // Counters kept by the stats, the skip reporter and the stream are mirrored once per turn, not
  // at scrape time.
  catchUp(m_metrics->gaps, static_cast<double>(m_stats.gaps()));
  catchUp(m_metrics->skipped, static_cast<double>(m_skips.count()));
  catchUp(m_metrics->streamsDropped, static_cast<double>(m_events.dropped()));
  // A large view costs its copy: the main thread spends at most a fifth of
  // its time on them.
  const auto every = std::max<Clock::duration>(m_settings.snapshotEvery, 4 * m_snapshotCost);
  // With snapshotEvery 1 s and a copy that took 400 ms, every is 1.6 s; turns in between keep
  // their lines in m_pending until the next snapshot.
  if (m_viewChanged && Clock::now() - m_lastSnapshot >= every) {
    publishSnapshot(view);
  }
}

// The snapshot first, then the turn's messages: a client that reloads on a
// message reads a view that holds it.
void HttpSink::publishSnapshot(const WatchView& view) {
  const Clock::time_point began = Clock::now();
  auto snap = std::make_shared<Snapshot>();
  // Every later field derives from this one copy of the view, so the snapshot's view, summary and
  // counts agree with each other.
  snap->statuses = view.statuses();
  snap->viewLine = viewLine(snap->statuses);
  snap->servers = m_stats.servers();
  snap->started = m_stats.started();

  const PanelSummary summary = summarize(snap->statuses);
  ordered_json levelNames = ordered_json::array();
  ordered_json totals = ordered_json::array();
  // Levels run from 1 to summary.levels; a level with no alarms gets a total of 0, so position l-1
  // of the array is level l.
  for (int l = 1; l <= summary.levels; ++l) {
    levelNames.push_back(m_levels.label(l));
    auto it = summary.totals.find(l);
    totals.push_back(it == summary.totals.end() ? 0L : it->second);
  }
  ordered_json nes = ordered_json::array();
  for (const NeSummary& r : summary.rows) {
    ordered_json cells = ordered_json::array();
    // Each cell is a compact array: the count, then the two parts of its key.
    for (const auto& c : r.counts) cells.push_back({c.second, c.first.first, c.first.second});
    nes.push_back(ordered_json{{"fdn", r.fdn},
                               {"server", r.server},
                               {"top", r.highest > 0 ? ordered_json(r.highest) : ordered_json(nullptr)},
                               {"cells", std::move(cells)}});
  }
  ordered_json resyncs = ordered_json::object();
  for (const auto& r : m_stats.resyncsByReason()) resyncs[r.first] = r.second;
  ordered_json tail{{"levels", summary.levels},
                    {"levelNames", std::move(levelNames)},
                    {"statusNames", {statusName(1), statusName(2), statusName(3)}},
                    {"totals", std::move(totals)},
                    {"nes", std::move(nes)},
                    {"nodes", snap->statuses.size()},
                    {"events", m_stats.events()},
                    {"gaps", m_stats.gaps()},
                    {"resyncs", std::move(resyncs)},
                    {"skipped", m_skips.count()},
                    {"note", m_note}};
  // substr(1) drops the object's opening brace; serveSummary supplies its own brace and servers
  // member, since server ages are computed per request.
  snap->summaryTail = jsonText(tail).substr(1);
  m_metrics->nodes.Set(static_cast<double>(snap->statuses.size()));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_snapshot = std::move(snap);
  }
  // The changed flag and timings are reset only once the new snapshot is visible; m_snapshotCost
  // feeds the throttle in turn().
  m_viewChanged = false;
  m_lastSnapshot = Clock::now();
  m_snapshotCost = m_lastSnapshot - began;
  // Pending lines go out only after the swap and are cleared even when a client was dropped on one
  // of them.
  for (const std::string& m : m_pending) m_events.publish(m);
  m_pending.clear();
}

}  // namespace rtstat::watch
