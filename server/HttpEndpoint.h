// rtstatd's HTTP endpoint (--http ADDR:PORT), on the HttpServer:
//
//   GET  /                   a small HTML page linking the endpoints (no script)
//   GET  /metrics            the Prometheus text exposition of ServerMetrics
//   GET  /healthz            200 "ok" while the process serves
//   GET  /readyz             200 {"ready":true}, or 503 {"ready":false,"reasons":[...]}
//   GET  /api/v1/statuses    ?since=TS: the statuses changed since TS (0: every node with alarms)
//   GET  /api/v1/node        ?fdn=F: one node of the NE tree
//   GET  /api/v1/nes         ?limit=N&offset=M: the NEs with alarms, the most severe first
//   POST /api/v1/feed        feed lines, played as lines of the feed file are
//   POST /api/v1/audit       one audit of the statistics now (Auditor)
//
// The JSON API asks the query facade, as the CORBA service does, holding
// the library gate shared for the call only: the answer is built and
// written after every lock is released. Result codes map to HTTP statuses:
// 33000 and 33001 200, 33760 404, any other 500; the body carries
// "result". A query parameter that is missing, repeated, unknown or out of
// range is answered 400.
//
// The feed takes a body of feed lines (Content-Type application/x-ndjson,
// application/jsonl or text/plain; 415 otherwise), checked by FeedAccess
// before the body is read, and plays them in order through the feed
// player, store first; line numbers are those of the body. A "wait" is
// refused. The lines are checked as they arrive (the body is never held
// whole), then played as one batch: the table changes of all of them in one
// store transaction, committed before any is played; a line that fails its
// checks is refused alone. A body that is not received whole is not played
// at all. The answer, 200 even when lines were refused:
// {"lines":N,"applied":K,"errors":[{"line":L,"message":M},...]}, at most
// kListedErrors errors listed (the others counted in "errorsNotListed").
// When rtstatd stops before a body is stored, none of it is played, and
// its first line is an error; the log says how many lines were not played.
// After a body of more than kTrimAfterBytes the freed memory is handed back
// to the system.
//
// The audit answers 200 with the audit's line ({"out":"audit","nodes":N,
// "drift":D,...}, with "repair" after a repair; see Auditor.h), whatever
// the drift; 409 while another audit runs (it is not queued: the worker
// would wait seconds for it); 503 while the statistics are not started. It
// takes the feed's access rule, as it costs seconds of work and may rebuild
// the statistics. It holds its worker for the whole audit; stop() waits for
// it to end.
//
// An HA node (serveStanding) that does not act now, a standby or a fenced
// active, answers readiness 503 with the reason ("standby: the active node
// is NODE", or "fenced: ..."), and the feed, the audit and the JSON API 503
// with {"error":ROLE,"active":NODE,"http":ADDRESS} (null when unknown), so
// that a client or a load balancer can go to the active node. The feed
// checks before each line and before its answer: a node fenced while a
// body plays answers 503, not 200 (the lines committed before the fence
// are in the database; sending the body again is harmless).
//
// Before serveLibrary() the JSON API answers 503 (the library is not there
// yet); before serveFeed() so does the feed, before serveAudit() the audit.
//
// More routes: route() before start(), with the operation's name for
// rtstat_requests_total; a route that changes anything takes
// writeAllowed() as its check, the feed's rule of the token and the
// loopback peers. Their metrics are registered in ServerMetrics.
//
// Thread safety: route(), start(), serveLibrary(), serveFeed(),
// serveAudit() and stop() from the main thread; the handlers run on the
// server's workers. The feed player and the auditor must outlive stop().
#ifndef RTSTAT_SERVER_HTTPENDPOINT_H
#define RTSTAT_SERVER_HTTPENDPOINT_H

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "live/HttpServer.h"
#include "live/Log.h"
#include "server/Auditor.h"
#include "server/FeedAccess.h"
#include "server/FeedPlayer.h"
#include "server/HaNode.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"

namespace rtstat::server {

class HttpEndpoint {
 public:
  static constexpr long kDefaultLimit = 100;
  static constexpr long kMostLimit = 10000;
  static constexpr size_t kListedErrors = 1000;
  // A longer message of a refused line keeps its first 1000 bytes and "...".
  static constexpr size_t kMessageBytes = 1000 + 3;
  static constexpr size_t kTrimAfterBytes = size_t{1} << 20;

  // expectChannel: readiness waits for the event channel (false with
  // --no-channel). All are borrowed for the endpoint's life.
  HttpEndpoint(RuntimeState& state, LibraryGate& gate, const FeedAccess& access, live::Log& log,
               bool expectChannel, live::HttpLimits limits = {});

  // The server itself, for what is set on it before start() (its web
  // configuration).
  live::HttpServer& server() { return m_server; }
  // One more route (see HttpServer::Route), before start().
  void route(live::HttpServer::Route route) { m_server.route(std::move(route)); }
  // The access rule of the routes that change or cost (FeedAccess), as a
  // route's check: true when it answered the request (401 without the
  // token it needs, 403 to a peer off loopback when no token is set).
  bool writeAllowed(const httplib::Request& req, httplib::Response& res) const;

  // Serves on address, "HOST:PORT" or "[IPv6]:PORT"; false with the message.
  bool start(const std::string& address, std::string& error);
  // The address bound ("127.0.0.1:PORT").
  std::string address() const { return m_server.address(); }

  void serveLibrary() { m_library = true; }
  void serveFeed(FeedPlayer* player) { m_player = player; }
  void serveAudit(Auditor* auditor) { m_auditor = auditor; }
  // An HA node's standing, asked before each answer that acts; before start().
  void serveStanding(std::function<NodeStanding()> standing) { m_standing = std::move(standing); }
  void stop() { m_server.stop(); }

  // Readiness: the reasons why rtstatd cannot do its job now (none: ready).
  std::vector<std::string> unreadyReasons() const;

 private:
  void metrics(const httplib::Request& req, httplib::Response& res);
  void ready(const httplib::Request& req, httplib::Response& res);
  void statuses(const httplib::Request& req, httplib::Response& res);
  void node(const httplib::Request& req, httplib::Response& res);
  void nes(const httplib::Request& req, httplib::Response& res);
  void feed(const httplib::Request& req, httplib::Response& res,
            const live::HttpServer::BodyReader& read);
  void playBody(const httplib::Request& req, httplib::Response& res, FeedPlayer& player,
                std::vector<FeedPlayer::Line>& batch, long lines);
  void audit(const httplib::Request& req, httplib::Response& res);
  bool feedAllowed(const httplib::Request& req, httplib::Response& res);
  // False (and the 503 made) while an HA node does not act.
  bool acting(httplib::Response& res) const;
  // False (and the answer made) while the library is not served, or a
  // query parameter other than those named is given.
  bool queryAllowed(const httplib::Request& req, httplib::Response& res,
                    const std::vector<std::string>& params);

  RuntimeState& m_state;
  LibraryGate& m_gate;
  const FeedAccess& m_access;
  live::Log& m_log;
  const bool m_expectChannel;
  live::HttpServer m_server;
  std::atomic<bool> m_library{false};
  std::atomic<FeedPlayer*> m_player{nullptr};
  std::atomic<Auditor*> m_auditor{nullptr};
  std::function<NodeStanding()> m_standing;  // set before start(); empty: alone
};

}  // namespace rtstat::server

#endif
