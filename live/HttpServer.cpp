#include "live/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "live/HttpHelp.h"
#include "text/Text.h"

namespace rtstat::live {

namespace {

// A body's bytes on the wire may exceed the body by its chunk framing.
constexpr size_t kFramingSlack = 64 * 1024;

std::string regexQuoted(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

std::string addressOf(const sockaddr_storage& sa, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  port = 0;
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return text;
}

}  // namespace

// One request on a client's connection: the stream cpp-httplib reads the
// request from (its head is in already, as the intake read it) and writes
// the response to, with the limits of HttpLimits. Reads watch the server's
// stop pipe; the body's bytes are counted as they are handed over, and
// beyond the limit the stream ends. What is left unread after the request
// (a pipelined next one) goes back to the intake.
class HttpServer::Connection : public httplib::Stream {
 public:
  Connection(const HttpServer& server, HttpIntake::Job& job)
      : m_fd(job.fd),
        m_tls(job.tls.get()),
        m_server(server),
        m_buffer(std::move(job.bytes)),
        m_headLeft(job.headBytes),
        m_started(job.startedMs) {
    const HttpLimits& limits = server.m_limits;
    m_requestDeadline = m_started + limits.requestMs;
    m_bodyStart = steadyNowMs();
  }

  bool is_readable() const override {
    return m_begin < m_buffer.size() || (m_tls != nullptr && m_tls->buffered() > 0) ||
           wait(POLLIN, readDeadline(), true) == READY;
  }
  bool is_writable() const override { return waitWritable(POLLOUT) == READY; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0 || (m_headLeft == 0 && noBody)) return 0;
    if (m_begin == m_buffer.size() && !fill()) return m_eof ? 0 : -1;
    size_t n = std::min(size, m_buffer.size() - m_begin);
    if (m_headLeft > 0) {
      n = std::min(n, m_headLeft);
      m_headLeft -= n;
    } else {
      const size_t allowed = m_server.m_limits.bodyBytes + kFramingSlack - m_bodyBytes;
      if (allowed == 0) {
        bodyCut = true;
        return 0;
      }
      n = std::min(n, allowed);
      m_bodyBytes += n;
    }
    std::memcpy(ptr, m_buffer.data() + m_begin, n);
    m_begin += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!m_writing) {
      m_writing = true;
      m_writeDeadline = streaming ? INT64_MAX : steadyNowMs() + m_server.m_limits.requestMs;
    }
    for (;;) {
      bool wantWrite = true;
      const ssize_t n = HttpIntake::transmit(m_fd, m_tls, ptr, size, wantWrite);
      if (n >= 0) return n;
      if (n != HttpIntake::kWait) return -1;
      if (waitWritable(wantWrite ? POLLOUT : POLLIN) != READY) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      ip = addressOf(sa, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      ip = addressOf(sa, port);
    }
  }
  socket_t socket() const override { return m_fd; }

  double seconds() const { return (steadyNowMs() - m_started) / 1000.0; }
  // The bytes received and not read: the beginning of the next request.
  std::string leftover() const { return m_buffer.substr(m_begin); }

  // True once the client has closed its side: an end of stream (or an
  // error) is waiting where a request's bytes would come.
  bool peerClosed() const {
    if (m_eof) return true;
    pollfd p = {m_fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    char byte = 0;
    return ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  bool closeAfter = false;  // the response asked to close the connection
  bool bodyCut = false;     // the request's body went past the limit
  // The request says no body (neither Content-Length nor Transfer-Encoding):
  // its body ends at once. cpp-httplib would read such a request's body
  // until the client closes, which a client waiting for the answer never
  // does.
  bool noBody = false;
  bool streaming = false;  // its route streams: no deadline for the response

 private:
  enum Wait { READY, TIMEOUT, STOPPED, FAILED };

  // The next byte of a body is due by the earliest of: the wait's own
  // time-out, the request's deadline, and the minimum rate once the grace
  // has passed.
  int64_t readDeadline() const {
    const HttpLimits& limits = m_server.m_limits;
    int64_t deadline = std::min(steadyNowMs() + limits.readTimeoutMs, m_requestDeadline);
    if (m_headLeft == 0 && limits.minBodyBytesPerSecond > 0) {
      const int64_t paid = static_cast<int64_t>(m_bodyBytes * 1000 / limits.minBodyBytesPerSecond);
      deadline = std::min(deadline, m_bodyStart + limits.bodyGraceMs + paid);
    }
    return deadline;
  }

  // Waits for events on the socket until deadline (steady milliseconds),
  // and for the stop pipe too when watchStop.
  Wait wait(short events, int64_t deadline, bool watchStop) const {
    for (;;) {
      const int64_t left = deadline - steadyNowMs();
      if (left <= 0) return TIMEOUT;
      pollfd fds[2] = {{m_fd, events, 0}, {m_server.m_stopPipe[0], POLLIN, 0}};
      const int r =
          ::poll(fds, watchStop ? 2 : 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return FAILED;
      }
      if (r == 0) continue;
      if (watchStop && (fds[1].revents & POLLIN) != 0) return STOPPED;
      if ((fds[0].revents & (events | POLLHUP | POLLERR)) != 0) return READY;
    }
  }

  // Responses being written when the server stops get the grace period.
  Wait waitWritable(short events) const {
    for (;;) {
      int64_t deadline = std::min(steadyNowMs() + m_server.m_limits.writeTimeoutMs,
                                  m_writing ? m_writeDeadline : INT64_MAX);
      const int64_t stopAtMs = m_server.m_stopAtMs.load();
      const bool stopping = stopAtMs != 0;
      if (stopping) deadline = std::min(deadline, stopAtMs + m_server.m_limits.stopGraceMs);
      const Wait w = wait(events, deadline, !stopping);
      if (w != STOPPED) return w;
    }
  }

  // Reads what is there first (a TLS session may hold decrypted bytes that
  // the socket does not show), then waits.
  bool fill() {
    char chunk[16384];
    for (;;) {
      if (m_eof) return false;
      bool wantWrite = false;
      const ssize_t n = HttpIntake::receive(m_fd, m_tls, chunk, sizeof chunk, wantWrite);
      if (n > 0) {
        m_buffer.assign(chunk, static_cast<size_t>(n));
        m_begin = 0;
        return true;
      }
      if (n == 0) {
        m_eof = true;
        return false;
      }
      if (n != HttpIntake::kWait) return false;
      if (wait(wantWrite ? POLLOUT : POLLIN, readDeadline(), true) != READY) return false;
    }
  }

  const int m_fd;
  TlsSession* const m_tls;  // null: plain HTTP
  const HttpServer& m_server;
  std::string m_buffer;
  size_t m_begin = 0;
  bool m_eof = false;
  size_t m_headLeft = 0;  // bytes of the head not yet handed over
  size_t m_bodyBytes = 0;
  bool m_writing = false;
  const int64_t m_started;  // steady milliseconds, the request's first byte
  int64_t m_requestDeadline = INT64_MAX;
  int64_t m_bodyStart = 0;
  int64_t m_writeDeadline = INT64_MAX;
};

namespace {

// The request a worker serves now, for the handlers' hooks.
thread_local HttpServer::Connection* t_connection = nullptr;
}  // namespace

bool HttpServer::clientClosed() { return t_connection != nullptr && t_connection->peerClosed(); }

namespace {

// cpp-httplib's accepting thread hands each connection over at once: the
// intake holds it from there.
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

// Binds the listener and serves it from a thread of its own.
class HttpServer::Serving {
 public:
  explicit Serving(httplib::Server& server) : m_server(server) {}
  ~Serving() { stop(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  bool start(const std::string& host, int port, std::string& error) {
    m_server.set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    errno = 0;
    int bound = port;
    if (port == 0) {
      bound = m_server.bind_to_any_port(host);
    } else if (!m_server.bind_to_port(host, port)) {
      bound = -1;
    }
    if (bound <= 0) {
      const int why = errno;
      error = "--http " + httpAddress(host, port) + ": cannot listen there (" +
              (why != 0 ? std::string(std::strerror(why))
                        : std::string("address in use, or not an address of this host")) +
              ")";
      return false;
    }
    m_port = bound;
    m_address = httpAddress(host, bound);
    // The bind made the socket listen already: a connection made from now on
    // waits in its backlog until the serving thread accepts it.
    m_thread = std::thread([this] {
      m_server.listen_after_bind();
      m_served = true;
    });
    return true;
  }

  // Closes the listening socket and returns once the serving thread is out
  // (after the requests in progress). Never hangs on a server whose thread
  // has not begun to listen.
  void stop() {
    if (!m_thread.joinable()) return;
    // cpp-httplib's stop() only ends a server that is listening already:
    // asked again until the serving thread is out.
    while (!m_served.load()) {
      m_server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_thread.join();
  }

  const std::string& address() const { return m_address; }
  int port() const { return m_port; }

 private:
  httplib::Server& m_server;
  std::thread m_thread;
  std::atomic<bool> m_served{false};  // the serving thread is done
  std::string m_address;
  int m_port = 0;
};

// cpp-httplib's server: its accepting thread gives each connection to the
// intake, whose workers serve a request at a time through a Connection.
class HttpServer::Listener : public httplib::Server {
 public:
  explicit Listener(HttpServer& owner) : m_owner(owner) {}

  // Serves the request of job on a worker; what is left of its bytes stays
  // in job for the next one.
  HttpIntake::After serveOne(HttpIntake::Job& job) {
    Connection connection(m_owner, job);
    t_connection = &connection;
    bool closed = false;
    const bool done = process_request(connection, job.last, closed, nullptr);
    t_connection = nullptr;
    job.bytes = connection.leftover();
    // After an error answer the request may not have been read whole.
    if (connection.closeAfter) return HttpIntake::After::LINGER;
    if (!done || closed || m_owner.stopping()) return HttpIntake::After::CLOSE;
    return HttpIntake::After::KEEP;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (m_owner.m_intake) {
      m_owner.m_intake->admit(sock);
    } else {
      ::close(sock);
    }
    return true;
  }

  HttpServer& m_owner;
};

HttpServer::HttpServer(HttpLimits limits, Served served)
    : m_limits(limits), m_served(std::move(served)) {
  if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) m_stopPipe[0] = m_stopPipe[1] = -1;
}

HttpServer::~HttpServer() {
  stop();
  for (int fd : m_stopPipe) {
    if (fd >= 0) ::close(fd);
  }
}

void HttpServer::route(Route route) { m_routes.push_back(std::move(route)); }

void HttpServer::notFound(Handler handler) { m_notFound = std::move(handler); }

void HttpServer::secure(Security security) { m_security = std::move(security); }

std::string HttpServer::authorization(const httplib::Request& req, const char* scheme) {
  const size_t length = std::strlen(scheme);
  const auto range = req.headers.equal_range("Authorization");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& value = it->second;
    if (value.size() > length && value[length] == ' ' &&
        ::strncasecmp(value.c_str(), scheme, length) == 0) {
      return value;
    }
  }
  return range.first != range.second ? range.first->second : "";
}

// With users, a request without a user's credentials is answered 401.
bool HttpServer::refusedCredentials(const httplib::Request& req, httplib::Response& res) const {
  if (!m_security.web) return false;
  const std::shared_ptr<const WebSecurity::State> state = m_security.web->current();
  if (!state->auth || (m_security.openHealth && req.path == "/healthz")) return false;
  const bool given = req.has_header("Authorization");
  const std::string value = given ? authorization(req, "Basic") : "";
  const BasicAuth::Result result = state->auth->check(given ? &value : nullptr);
  if (result.outcome == BasicAuth::Outcome::kGranted) return false;
  const char* why = result.outcome == BasicAuth::Outcome::kMissing     ? "no credentials"
                    : result.outcome == BasicAuth::Outcome::kMalformed ? "malformed credentials"
                                                                       : "wrong credentials";
  res.set_header("WWW-Authenticate", BasicAuth::kChallenge);
  error(res, 401, std::string("this server needs a user's credentials (") + why + ")");
  if (m_security.refused) m_security.refused(req.remote_addr, why);
  return true;
}

void HttpServer::error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace),
                  "application/json");
}

std::string HttpServer::operationOf(const std::string& path) const {
  for (const Route& r : m_routes) {
    if (r.path == path) return r.operation;
  }
  return "other";
}

bool HttpServer::preRoute(const httplib::Request& req, httplib::Response& res) const {
  if (t_connection != nullptr && !req.has_header("Content-Length") &&
      !req.has_header("Transfer-Encoding")) {
    t_connection->noBody = true;
  }
  if (req.target.size() > m_limits.urlBytes) {
    error(res, 414, "the URL is longer than " + std::to_string(m_limits.urlBytes) + " bytes");
    return true;
  }
  if (refusedCredentials(req, res)) return true;
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::string allow;
  const Route* match = nullptr;
  for (const Route& r : m_routes) {
    if (r.path != req.path) continue;
    allow += (allow.empty() ? "" : ", ") + r.method + (r.method == "GET" ? ", HEAD" : "");
    if (r.method == method) match = &r;
  }
  if (allow.empty()) {
    if (m_notFound) {
      m_notFound(req, res);
    } else {
      error(res, 404, "no such path: " + text::clipped(req.path, 200));
    }
    return true;
  }
  if (match == nullptr) {
    res.set_header("Allow", allow);
    error(res, 405,
          "method " + text::clipped(req.method, 200) + " not allowed on " + req.path +
              "; allowed: " + allow);
    return true;
  }
  if (t_connection != nullptr) t_connection->streaming = match->streams;
  return match->check && match->check(req, res);
}

bool HttpServer::start(const std::string& host, int port, std::string& error) {
  if (m_stopPipe[0] < 0) {
    error = "--http " + httpAddress(host, port) +
            ": cannot listen there (no pipe: " + std::strerror(errno) + ")";
    return false;
  }
  m_listener = std::make_unique<Listener>(*this);
  IntakeLimits intake;
  intake.headBytes = m_limits.headBytes;
  intake.urlBytes = std::min<size_t>(m_limits.urlBytes, CPPHTTPLIB_REQUEST_URI_MAX_LENGTH);
  intake.firstByteMs = m_limits.readTimeoutMs;
  intake.idleMs = m_limits.idleMs;
  intake.headMs = m_limits.headMs;
  intake.waitMs = m_limits.waitMs;
  intake.connections = m_limits.connections;
  intake.perPeer = m_limits.perPeer;
  intake.workers = m_limits.workers;
  intake.reservedWorkers = m_limits.reservedPaths.empty() ? 0 : m_limits.reservedWorkers;
  intake.waiting = m_limits.waiting;
  intake.requestsPerConnection = m_limits.requestsPerConnection;
  Listener* listener = m_listener.get();
  const std::vector<std::string> reserved = m_limits.reservedPaths;
  m_intake = std::make_unique<HttpIntake>(
      intake, [listener](HttpIntake::Job& job) { return listener->serveOne(job); },
      [reserved](const HeadCheck& head) {
        return !head.hasBody && (head.method == "GET" || head.method == "HEAD") &&
               std::find(reserved.begin(), reserved.end(), head.path) != reserved.end();
      },
      [this](const std::string& path, int status, double seconds) {
        if (m_served) m_served(path.empty() ? "other" : operationOf(path), status, seconds);
      },
      [this]() -> TlsContextPtr {
        return m_security.web ? m_security.web->current()->tls : nullptr;
      });
  if (!m_intake->start(error)) {
    error = "--http " + httpAddress(host, port) + ": cannot listen there (" + error + ")";
    m_intake.reset();
    m_listener.reset();
    return false;
  }
  applyLimits(*m_listener);
  addRoutes(*m_listener);
  addErrorAnswers(*m_listener);
  m_serving = std::make_unique<Serving>(*m_listener);
  if (!m_serving->start(host, port, error)) {
    m_serving.reset();
    m_intake.reset();
    m_listener.reset();
    return false;
  }
  return true;
}

void HttpServer::applyLimits(Listener& l) const {
  l.new_task_queue = [] { return new HandOver; };
  l.set_payload_max_length(m_limits.bodyBytes);
  // serve() keeps the bound; cpp-httplib announces it in each kept-alive
  // answer's Keep-Alive header (max=N).
  l.set_keep_alive_max_count(m_limits.requestsPerConnection);
  l.set_read_timeout(m_limits.readTimeoutMs / 1000, (m_limits.readTimeoutMs % 1000) * 1000);
  l.set_write_timeout(m_limits.writeTimeoutMs / 1000, (m_limits.writeTimeoutMs % 1000) * 1000);
}

void HttpServer::addRoutes(Listener& l) const {
  l.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return preRoute(req, res) ? httplib::Server::HandlerResponse::Handled
                              : httplib::Server::HandlerResponse::Unhandled;
  });
  for (const Route& r : m_routes) {
    if (r.method == "GET") {
      l.Get(regexQuoted(r.path), r.handler);
      continue;
    }
    if (r.bodyHandler) {
      const BodyHandler handler = r.bodyHandler;
      l.Post(regexQuoted(r.path), [this, handler](const httplib::Request& req,
                                                  httplib::Response& res,
                                                  const httplib::ContentReader& content) {
        handler(req, res, [this, &res, &content](const BodyPiece& take) {
          return readBody(res, content, take);
        });
      });
      continue;
    }
    // cpp-httplib holds a body of known length to the limit; a chunked one
    // is held here.
    const size_t most = m_limits.bodyBytes;
    const Handler handler = r.handler;
    l.Post(regexQuoted(r.path), [most, handler](const httplib::Request& req,
                                                httplib::Response& res) {
      if (req.body.size() > most) {
        HttpServer::error(res, 413, "the body is larger than " + std::to_string(most) + " bytes");
      } else {
        handler(req, res);
      }
    });
  }
}

void HttpServer::addErrorAnswers(Listener& l) {
  const httplib::Server::HandlerWithResponse onError = [this](const httplib::Request&,
                                                              httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    // A body that went past the limit (in chunks: its length was not said
    // first) fails to be read: that is a body too large.
    if (t_connection != nullptr && t_connection->bodyCut) res.status = 413;
    switch (res.status) {
      case 400:
        HttpServer::error(res, 400, "bad request");
        break;
      case 413:
        HttpServer::error(
            res, 413, "the body is larger than " + std::to_string(m_limits.bodyBytes) + " bytes");
        break;
      case 414:
        HttpServer::error(res, 414,
                          "the URL is longer than " +
                              std::to_string(std::min<size_t>(m_limits.urlBytes,
                                                              CPPHTTPLIB_REQUEST_URI_MAX_LENGTH)) +
                              " bytes");
        break;
      default:
        HttpServer::error(res, res.status, "status " + std::to_string(res.status));
    }
    return httplib::Server::HandlerResponse::Handled;
  };
  l.set_error_handler(onError);
  l.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        HttpServer::error(res, 500, "internal error: " + what);
      });
  l.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    if (m_security.web) {
      for (const auto& [name, value] : m_security.web->current()->config.headers) {
        if (!res.has_header(name.c_str())) res.set_header(name, value);
      }
    }
    if (res.status >= 400 || stopping()) {
      // cpp-httplib says it already when the client asked to close.
      if (!res.has_header("Connection")) res.set_header("Connection", "close");
      res.headers.erase("Keep-Alive");
      if (t_connection != nullptr) t_connection->closeAfter = true;
    }
  });
  l.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (m_served) {
      m_served(operationOf(req.path), res.status, t_connection ? t_connection->seconds() : 0.0);
    }
  });
}

bool HttpServer::readBody(httplib::Response& res, const httplib::ContentReader& content,
                          const BodyPiece& take) const {
  size_t bytes = 0;
  bool tooLarge = false;
  bool refused = false;
  const bool whole = content([&](const char* data, size_t size) {
    bytes += size;
    if (bytes > m_limits.bodyBytes) {
      tooLarge = true;
      return false;
    }
    refused = !take(data, size);
    return !refused;
  });
  if (whole) return true;
  // cpp-httplib says 413 for a length announced beyond the limit.
  if (tooLarge || res.status == 413 || (t_connection != nullptr && t_connection->bodyCut)) {
    error(res, 413, "the body is larger than " + std::to_string(m_limits.bodyBytes) + " bytes");
  } else if (stopping()) {
    error(res, 503, "rtstatd is stopping: the body was not read whole, and none of it was played");
  } else if (!refused || res.status < 400) {
    error(res, 400, "the body was not received whole");
  }
  return false;
}

std::string HttpServer::address() const { return m_serving ? m_serving->address() : ""; }

int HttpServer::port() const { return m_serving ? m_serving->port() : 0; }

void HttpServer::stop() {
  if (!m_serving) return;
  int64_t notYet = 0;
  // 0 stands for "not stopping": a clock that reads 0 is taken as 1.
  if (m_stopAtMs.compare_exchange_strong(notYet, std::max<int64_t>(steadyNowMs(), 1))) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = ::write(m_stopPipe[1], &byte, 1);
  }
  m_serving->stop();
  if (m_intake) m_intake->stop();
}

}  // namespace rtstat::live
