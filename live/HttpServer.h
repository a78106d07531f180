// The live stack's HTTP/1.1 server: rtstatd's endpoint and rtstat-watch's
// web view both serve through it, with the same limits. cpp-httplib parses
// the requests and writes the responses; this class adds what a server
// facing any client needs around it, and the routing rules of a small JSON
// service.
//
// Limits (HttpLimits): the request line and headers together, the URL (414
// beyond), the body (413 beyond), a read and a write time-out for each wait
// on the client, a deadline for a whole request to arrive and for its
// response to be taken (a streaming route's response excepted: only each of
// its writes is bounded), a bounded pool of workers and of connections
// waiting for one (more are closed at once), and a bound on requests per
// kept-alive connection. A client that sends a byte a second holds one
// worker until the deadline, never the others.
//
// Routing: a request for a path that no route has is answered 404 (or by
// the handler given to notFound()), one with a method the path does not
// take 405 (with Allow); HEAD is taken wherever GET is. A route's check
// runs before the body is read and may answer at once (401, 403, 415). A
// request with neither Content-Length nor Transfer-Encoding has no body (a
// POST too, as curl -X POST sends it). Every error answer is JSON,
// {"error":"..."}; after one the connection is closed, so an unread body is
// never taken for the next request.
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

namespace rtstat::live {

struct HttpLimits {
  size_t headBytes = 32 * 1024;  // request line and headers
  // Longer request targets get 414; cpp-httplib's own bound is the most.
  size_t urlBytes = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;
  size_t bodyBytes = 16 * 1024 * 1024;  // a request's body
  int readTimeoutMs = 5000;             // each wait for more of a request
  int writeTimeoutMs = 5000;            // each wait for the client to take more
  int requestMs = 30000;                // a request to arrive, a response to be taken
  int idleMs = 5000;                    // a kept-alive connection's wait for its next request
  int stopGraceMs = 1000;               // responses still being written at stop()
  size_t requestsPerConnection = 100;
  size_t workers = 8;
  size_t waiting = 64;  // connections waiting for a worker
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Runs before the body is read: true when it answered the request.
  using Check = std::function<bool(const httplib::Request&, httplib::Response&)>;
  using Served = std::function<void(const std::string& operation, int status, double seconds)>;

  struct Route {
    std::string method;     // "GET" or "POST"
    std::string path;       // exact
    std::string operation;  // its name in served()
    Handler handler;
    Check check = nullptr;
    // The response goes on for as long as it has something to say (an event
    // stream): no deadline for the whole of it.
    bool streams = false;
  };

  explicit HttpServer(HttpLimits limits = {}, Served served = nullptr);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(Route route);
  // Answers the requests for a path that no route has, instead of the 404
  // {"error":"no such path: PATH"}.
  void notFound(Handler handler);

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
  std::string operationOf(const std::string& path) const;
  // The steps of start(): the limits, the routes, and the answers to errors
  // and exceptions, each set on the listener.
  void applyLimits(Listener& l) const;
  void addRoutes(Listener& l) const;
  void addErrorAnswers(Listener& l);

  const HttpLimits m_limits;
  const Served m_served;
  std::vector<Route> m_routes;  // fixed once started
  Handler m_notFound;           // fixed once started; null: the 404 above
  std::unique_ptr<Listener> m_listener;
  std::unique_ptr<Serving> m_serving;  // serves m_listener
  int m_stopPipe[2] = {-1, -1};        // readable once stop() began
  // Steady clock, when stop() began (never 0); 0 until then. Set once, so
  // that whoever sees the server stopping sees when it began.
  std::atomic<int64_t> m_stopAtMs{0};
};

}  // namespace rtstat::live

#endif
