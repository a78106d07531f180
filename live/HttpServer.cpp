#include "live/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A body's bytes on the wire may exceed the body by its chunk framing.
constexpr size_t kFramingSlack = 64 * 1024;
constexpr uint32_t kEndOfHead = 0x0d0a0d0a;  // "\r\n\r\n"
// The lingering close: how long, and how many bytes, at most.
constexpr int64_t kLingerMs = 1000;
constexpr size_t kLingerBytes = 1024 * 1024;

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

// One client's connection: the stream cpp-httplib reads requests from and
// writes responses to, with the limits of HttpLimits. Reads watch the
// server's stop pipe; the bytes of a request's head and body are counted
// as they are handed over, and beyond the limit the stream ends.
class HttpServer::Connection : public httplib::Stream {
 public:
  Connection(int fd, const HttpServer& server) : m_fd(fd), m_server(server) {}

  bool is_readable() const override {
    return m_begin < m_end || wait(POLLIN, readDeadline(), true) == READY;
  }
  bool is_writable() const override { return waitWritable() == READY; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0 || (!m_inHead && noBody)) return 0;
    if (m_begin == m_end && !fill()) return m_eof ? 0 : -1;
    size_t n = std::min(size, m_end - m_begin);
    const HttpLimits& limits = m_server.m_limits;
    if (m_inHead) {
      const size_t allowed = limits.headBytes - m_headBytes;
      if (allowed == 0) return 0;
      n = std::min(n, allowed);
      for (size_t i = 0; i < n; ++i) {
        m_tail = (m_tail << 8) | static_cast<unsigned char>(m_buffer[m_begin + i]);
        if (m_tail == kEndOfHead) {
          n = i + 1;
          m_inHead = false;
          break;
        }
      }
      m_headBytes += n;
    } else {
      const size_t allowed = limits.bodyBytes + kFramingSlack - m_bodyBytes;
      if (allowed == 0) {
        bodyCut = true;
        return 0;
      }
      n = std::min(n, allowed);
      m_bodyBytes += n;
    }
    std::memcpy(ptr, m_buffer + m_begin, n);
    m_begin += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!m_writing) {
      m_writing = true;
      m_writeDeadline = streaming ? INT64_MAX : nowMs() + m_server.m_limits.requestMs;
    }
    for (;;) {
      const ssize_t n = ::send(m_fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (waitWritable() != READY) return -1;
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

  // Waits up to ms for the next request: true when it has begun to come
  // (or the client closed: the request then ends at once).
  bool waitForRequest(int ms) {
    return m_begin < m_end || wait(POLLIN, nowMs() + ms, true) == READY;
  }

  void beginRequest() {
    m_inHead = true;
    m_headBytes = 0;
    m_bodyBytes = 0;
    m_tail = 0;
    m_writing = false;
    m_started = std::chrono::steady_clock::now();
    m_requestDeadline = nowMs() + m_server.m_limits.requestMs;
    closeAfter = false;
    bodyCut = false;
    noBody = false;
    streaming = false;
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
  }

  bool closeAfter = false;  // the response asked to close the connection
  bool bodyCut = false;     // the request's body went past the limit
  // The request says no body (neither Content-Length nor Transfer-Encoding):
  // its body ends at once. cpp-httplib would read such a POST's body until
  // the client closes, which a client waiting for the answer never does.
  bool noBody = false;
  bool streaming = false;  // its route streams: no deadline for the response

 private:
  enum Wait { READY, TIMEOUT, STOPPED, FAILED };

  int64_t readDeadline() const {
    return std::min(nowMs() + m_server.m_limits.readTimeoutMs, m_requestDeadline);
  }

  // Waits for events on the socket until deadline (steady milliseconds),
  // and for the stop pipe too when watchStop.
  Wait wait(short events, int64_t deadline, bool watchStop) const {
    for (;;) {
      const int64_t left = deadline - nowMs();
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
  Wait waitWritable() const {
    for (;;) {
      int64_t deadline = std::min(nowMs() + m_server.m_limits.writeTimeoutMs,
                                  m_writing ? m_writeDeadline : INT64_MAX);
      const int64_t stopAtMs = m_server.m_stopAtMs.load();
      const bool stopping = stopAtMs != 0;
      if (stopping) deadline = std::min(deadline, stopAtMs + m_server.m_limits.stopGraceMs);
      const Wait w = wait(POLLOUT, deadline, !stopping);
      if (w != STOPPED) return w;
    }
  }

  bool fill() {
    for (;;) {
      if (m_eof) return false;
      if (wait(POLLIN, readDeadline(), true) != READY) return false;
      const ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, MSG_DONTWAIT);
      if (n > 0) {
        m_begin = 0;
        m_end = static_cast<size_t>(n);
        return true;
      }
      if (n == 0) {
        m_eof = true;
        return false;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
  }

  const int m_fd;
  const HttpServer& m_server;
  char m_buffer[16384];
  size_t m_begin = 0;
  size_t m_end = 0;
  bool m_eof = false;
  bool m_inHead = true;
  size_t m_headBytes = 0;
  size_t m_bodyBytes = 0;
  uint32_t m_tail = 0;  // the last four bytes of the head handed over
  bool m_writing = false;
  int64_t m_requestDeadline = INT64_MAX;
  int64_t m_writeDeadline = INT64_MAX;
  std::chrono::steady_clock::time_point m_started;
};

namespace {

// The connection a worker serves now, for the handlers' hooks.
thread_local HttpServer::Connection* t_connection = nullptr;
}  // namespace

bool HttpServer::clientClosed() { return t_connection != nullptr && t_connection->peerClosed(); }

namespace {

// Set while a connection beyond the waiting bound is handed over: it is
// closed at once.
thread_local bool t_turnAway = false;

// cpp-httplib's thread pool, with a bound on the connections it holds
// (served and waiting); one more is turned away on the accepting thread.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t bound) : m_pool(workers), m_bound(bound) {}
  void enqueue(std::function<void()> fn) override {
    if (m_held.load() >= m_bound) {
      t_turnAway = true;
      fn();
      t_turnAway = false;
      return;
    }
    ++m_held;
    m_pool.enqueue([this, fn] {
      fn();
      --m_held;
    });
  }
  void shutdown() override { m_pool.shutdown(); }

 private:
  httplib::ThreadPool m_pool;
  std::atomic<size_t> m_held{0};
  const size_t m_bound;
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

// cpp-httplib's server, serving each connection through a Connection.
class HttpServer::Listener : public httplib::Server {
 public:
  explicit Listener(HttpServer& owner) : m_owner(owner) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (!t_turnAway && serve(sock)) lingerOn(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // A connection closed with bytes unread (a body refused before it was
  // read) is reset, and the client may lose the answer it was sent: the
  // sending side is closed first and what still comes is read and dropped,
  // for a short while.
  void lingerOn(socket_t sock) {
    ::shutdown(sock, SHUT_WR);
    const int64_t end = nowMs() + kLingerMs;
    size_t dropped = 0;
    char sink[16384];
    while (dropped < kLingerBytes && !m_owner.stopping()) {
      const int64_t left = end - nowMs();
      if (left <= 0) break;
      pollfd p = {sock, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

  // Serves the connection's requests, at most requestsPerConnection of them
  // (this replaces cpp-httplib's serving of a connection, and its count);
  // true when it ends after an error answer (whose request may not have been
  // read whole).
  bool serve(socket_t sock) {
    const HttpLimits& limits = m_owner.m_limits;
    Connection connection(sock, m_owner);
    t_connection = &connection;
    for (size_t n = 0; n < limits.requestsPerConnection && !m_owner.stopping(); ++n) {
      if (!connection.waitForRequest(n == 0 ? limits.readTimeoutMs : limits.idleMs)) break;
      connection.beginRequest();
      bool closed = false;
      const bool last = n + 1 == limits.requestsPerConnection;
      if (!process_request(connection, last, closed, nullptr) || closed || connection.closeAfter) {
        break;
      }
    }
    t_connection = nullptr;
    return connection.closeAfter;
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
  applyLimits(*m_listener);
  addRoutes(*m_listener);
  addErrorAnswers(*m_listener);
  m_serving = std::make_unique<Serving>(*m_listener);
  if (!m_serving->start(host, port, error)) {
    m_serving.reset();
    m_listener.reset();
    return false;
  }
  return true;
}

void HttpServer::applyLimits(Listener& l) const {
  const HttpLimits limits = m_limits;
  l.new_task_queue = [limits] {
    return new BoundedPool(limits.workers, limits.workers + limits.waiting);
  };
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
    if (res.status >= 400 || stopping()) {
      res.set_header("Connection", "close");
      if (t_connection != nullptr) t_connection->closeAfter = true;
    }
  });
  l.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (m_served) {
      m_served(operationOf(req.path), res.status, t_connection ? t_connection->seconds() : 0.0);
    }
  });
}

std::string HttpServer::address() const { return m_serving ? m_serving->address() : ""; }

int HttpServer::port() const { return m_serving ? m_serving->port() : 0; }

void HttpServer::stop() {
  if (!m_serving) return;
  int64_t notYet = 0;
  // 0 stands for "not stopping": a clock that reads 0 is taken as 1.
  if (m_stopAtMs.compare_exchange_strong(notYet, std::max<int64_t>(nowMs(), 1))) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = ::write(m_stopPipe[1], &byte, 1);
  }
  m_serving->stop();
}

}  // namespace rtstat::live
