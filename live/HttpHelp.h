// What the live programs' HTTP endpoints share: the ADDR:PORT of an --http
// option, the limits a plain server of ours runs with, binding and serving
// on a thread of its own with a stop that never hangs, and the Prometheus
// text rendering of the metrics. The servers are cpp-httplib's; the metrics
// are prometheus-cpp's registry and its text serializer. rtstat-watch's web
// view uses all of it; rtstatd's endpoint (server/HttpServer.h) has limits
// of its own and uses the rest.
//
// Thread safety: the functions are reentrant; applyHttpLimits is called
// before the server listens; HttpListener's members from one thread.
#ifndef RTSTAT_LIVE_HTTPHELP_H
#define RTSTAT_LIVE_HTTPHELP_H

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}
namespace prometheus {
class Registry;
struct MetricFamily;
}

namespace rtstat::live {

// An address to listen on: an IPv4 address or an IPv6 address in [], and a
// port: "127.0.0.1:8080", "[::1]:0" (port 0: a free one). False with a
// message naming text when it is not one (a host name is not).
bool parseHttpAddress(const std::string& text, std::string& host, int& port, std::string& error);

// host and port as an address again: "127.0.0.1:8080", "[::1]:8080".
std::string httpAddress(const std::string& host, int port);

struct HttpLimits {
  size_t threads = 8;                // requests served at once; more wait for a thread
  time_t readTimeoutSeconds = 5;     // a request must arrive within this
  time_t writeTimeoutSeconds = 5;    // a client must take each write within this
  time_t keepAliveSeconds = 5;       // an idle connection is closed after this
  size_t keepAliveRequests = 100;    // requests on one connection
  size_t maxBodyBytes = 64 * 1024;   // larger bodies: 413
  size_t maxUrlBytes = 2048;         // longer request targets: 414
};

// Sets the limits on server: a pool of limits.threads threads, the time-outs,
// the keep-alive and body limits, and a pre-routing check that answers 414
// to a longer URL. (Header lines are bounded by the library itself, at 8 KiB.)
void applyHttpLimits(httplib::Server& server, const HttpLimits& limits);

// Binds a server and serves it from a thread of its own. The listening
// socket has SO_REUSEADDR only (cpp-httplib's default adds SO_REUSEPORT,
// with which a second process binds the same port and silently takes part
// of its requests): an address in use is refused.
class HttpListener {
 public:
  explicit HttpListener(httplib::Server& server) : m_server(server) {}
  ~HttpListener() { stop(); }
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds host and port (0: a free one) and serves; false with the message
  // "--http ADDR: cannot listen there (WHY)" when it cannot bind. Serving
  // once this returns true.
  bool start(const std::string& host, int port, std::string& error);
  // The address bound, as httpAddress gives it; its port.
  const std::string& address() const { return m_address; }
  int port() const { return m_port; }
  // Closes the listening socket and returns once the serving thread is out
  // (after the requests in progress, which the server's own time-outs
  // bound). Never hangs on a server whose thread has not begun to listen.
  void stop();

 private:
  httplib::Server& m_server;
  std::thread m_thread;
  std::atomic<bool> m_served{false};  // the serving thread is done
  std::string m_address;
  int m_port = 0;
};

// The Prometheus text exposition (version 0.0.4) of registry, or of
// families collected, and its content type.
std::string renderMetrics(const prometheus::Registry& registry);
std::string renderMetrics(const std::vector<prometheus::MetricFamily>& families);
extern const char kMetricsContentType[];

}  // namespace rtstat::live

#endif
