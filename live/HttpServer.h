// The live stack's HTTP/1.1 server: rtstatd's endpoint and rtstat-watch's
// web view both serve through it, with the same limits. cpp-httplib parses
// the requests and writes the responses; this class adds what a server
// facing any client needs around it, and the routing rules of a small JSON
// service.
//
// Limits (HttpLimits): a connection that no worker serves is held by the
// intake (live/HttpIntake.h), which reads each request's head without a
// worker: a client sending its head a byte at a time holds one place among
// the connections (bounded in all and per peer address), never a worker,
// and is cut headMs after its head's first byte. Once a head is in, its
// request waits for a worker (at most waitMs, and at most `waiting` of
// them: 503 beyond), and the head is checked against the framing rules of
// live/HttpHead.h (400, 411). The paths of reservedPaths (health and
// metrics) have workers of their own besides, so they are answered while
// every other worker is busy. On a worker: the URL (414 beyond), the body
// (413 beyond; and it must come at minBodyBytesPerSecond or faster once
// bodyGraceMs have passed), a read and a write time-out for each wait on
// the client, a deadline for a whole request to arrive and for its response
// to be taken (a streaming route's response excepted: only each of its
// writes is bounded), and a bound on requests per kept-alive connection.
//
// Routing: a request for a path that no route has is answered 404 (or by
// the handler given to notFound()), one with a method the path does not
// take 405 (with Allow); HEAD is taken wherever GET is. A route's check
// runs before the body is read and may answer at once (401, 403, 415). A
// GET with neither Content-Length nor Transfer-Encoding has no body; such a
// POST is answered 411. Every error answer is JSON,
// {"error":"..."}; after one the connection is closed, so an unread body is
// never taken for the next request.
//
// A POST route may take its body as it arrives instead of whole (a
// BodyHandler): the handler reads it in pieces through the BodyReader it is
// given, which answers the request itself (413 beyond the limit, 400 for a
// body cut short, 503 when the server stops meanwhile) and returns false
// when the body could not be read whole.
//
// After each response, served() is told the route's operation ("other" for
// a path without a route), the status and the seconds since the request's
// first byte.
//
// Listening: the socket has SO_REUSEADDR only (cpp-httplib's default adds
// SO_REUSEPORT, with which a second process binds the same port and
// silently takes part of its requests): an address in use is refused. The
// server accepts on a thread of its own.
//
// Stopping: stop() closes the listening socket, cuts every read and idle
// wait at once, gives responses being written a second to finish, and
// returns when every handler has returned. Handlers that run long (the feed,
// an event stream) look at stopping(), or at a stop of their own, and end
// early.
//
// Thread safety: route() and notFound() before start(); every other member
// from any thread. Handlers run on the workers, concurrently.
#ifndef RTSTAT_LIVE_HTTPSERVER_H
#define RTSTAT_LIVE_HTTPSERVER_H

#include <httplib.h>
// <httplib.h> brings the resolver's old macros (<arpa/nameser_compat.h>);
// this one clashes with FeedPlayer's outcome of the same name.
#undef REFUSED

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live/HttpIntake.h"
#include "live/WebSecurity.h"

namespace rtstat::live {

struct HttpLimits {
  size_t headBytes = 32 * 1024;  // request line and headers (400 beyond)
  // Longer request targets get 414; cpp-httplib's own bound is the most.
  size_t urlBytes = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;
  size_t bodyBytes = 16 * 1024 * 1024;  // a request's body
  int readTimeoutMs = 5000;   // a new connection's first byte; each wait for more of a body
  int writeTimeoutMs = 5000;  // each wait for the client to take more
  int headMs = 5000;          // a request's head to arrive, from its first byte
  int requestMs = 30000;      // a request to arrive, a response to be taken
  // A body slower than this once bodyGraceMs have passed is cut.
  size_t minBodyBytesPerSecond = 16 * 1024;
  int bodyGraceMs = 5000;
  int idleMs = 5000;       // a kept-alive connection's wait for its next request
  int stopGraceMs = 1000;  // responses still being written at stop()
  size_t requestsPerConnection = 100;
  size_t workers = 8;
  size_t waiting = 64;       // requests waiting for a worker (503 beyond)
  int waitMs = 5000;         // a request's wait for a worker (503 beyond)
  size_t connections = 256;  // open connections in all
  size_t perPeer = 64;       // open connections from one address
  // Requests for these paths (GET or HEAD, without a body) have workers of
  // their own as well.
  std::vector<std::string> reservedPaths = {"/healthz", "/readyz", "/metrics"};
  size_t reservedWorkers = 1;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Runs before the body is read: true when it answered the request.
  using Check = std::function<bool(const httplib::Request&, httplib::Response&)>;
  using Served = std::function<void(const std::string& operation, int status, double seconds)>;
  // Takes the next piece of a body; false stops the reading (the request
  // then gets an error answer).
  using BodyPiece = std::function<bool(const char* data, size_t size)>;
  using BodyReader = std::function<bool(const BodyPiece& take)>;
  using BodyHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const BodyReader& read)>;

  struct Route {
    std::string method;     // "GET" or "POST"
    std::string path;       // exact
    std::string operation;  // its name in served()
    Handler handler;
    Check check = nullptr;
    // The response goes on for as long as it has something to say (an event
    // stream): no deadline for the whole of it.
    bool streams = false;
    BodyHandler bodyHandler = nullptr;  // POST: instead of handler, the body in pieces
  };

  explicit HttpServer(HttpLimits limits = {}, Served served = nullptr);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(Route route);
  // Answers the requests for a path that no route has, instead of the 404
  // {"error":"no such path: PATH"}.
  void notFound(Handler handler);

  // TLS, users and headers from a web configuration (live/WebSecurity.h),
  // set before start(): each new connection takes the TLS context in force
  // then; with users, every request needs a user's credentials (401 with
  // WWW-Authenticate: Basic otherwise) before it is routed, /healthz too
  // unless openHealth; the configuration's headers go on every answer that
  // a worker gives.
  struct Security {
    std::shared_ptr<WebSecurity> web;
    bool openHealth = false;
    // A request refused for its credentials: the peer's address and why
    // ("no credentials", "malformed credentials", "wrong credentials").
    // Never the credentials.
    std::function<void(const std::string& peer, const char* why)> refused;
  };
  void secure(Security security);

  // The value of the request's Authorization header for scheme ("Basic",
  // "Bearer"; any case): a request may carry one for each. The first one
  // when none has that scheme; "" when there is none.
  static std::string authorization(const httplib::Request& req, const char* scheme);

  // Binds host (an IPv4 or IPv6 address) and port (0: a free one) and
  // starts serving; false with the message "--http ADDR: cannot listen
  // there (WHY)" when it cannot. Serving once this returns true.
  bool start(const std::string& host, int port, std::string& error);
  // The address bound: "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const;
  int port() const;

  bool stopping() const { return m_stopAtMs.load() != 0; }
  void stop();

  // Answers with a JSON body: {"error":message}.
  static void error(httplib::Response& res, int status, const std::string& message);
  // From a handler or a content provider, on its worker: true once the
  // client of the request being served has closed its side (a stream whose
  // reader went away ends at once, not at its next failed write).
  static bool clientClosed();

  class Connection;  // one client's connection, on its worker

 private:
  class Listener;
  class Serving;
  friend class Listener;
  bool preRoute(const httplib::Request& req, httplib::Response& res) const;
  bool refusedCredentials(const httplib::Request& req, httplib::Response& res) const;
  std::string operationOf(const std::string& path) const;
  // The BodyReader of a BodyHandler.
  bool readBody(httplib::Response& res, const httplib::ContentReader& content,
                const BodyPiece& take) const;
  // The steps of start(): the limits, the routes, and the answers to errors
  // and exceptions, each set on the listener.
  void applyLimits(Listener& l) const;
  void addRoutes(Listener& l) const;
  void addErrorAnswers(Listener& l);

  const HttpLimits m_limits;
  const Served m_served;
  std::vector<Route> m_routes;  // fixed once started
  Handler m_notFound;           // fixed once started; null: the 404 above
  Security m_security;          // fixed once started
  std::unique_ptr<Listener> m_listener;
  std::unique_ptr<HttpIntake> m_intake;  // the connections no worker serves
  std::unique_ptr<Serving> m_serving;    // serves m_listener
  int m_stopPipe[2] = {-1, -1};          // readable once stop() began
  // Steady clock, when stop() began (never 0); 0 until then. Set once, so
  // that whoever sees the server stopping sees when it began.
  std::atomic<int64_t> m_stopAtMs{0};
};

}  // namespace rtstat::live

#endif
