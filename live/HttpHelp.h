// What the live programs' HTTP endpoints share: the ADDR:PORT of an --http
// option, the limits every server of ours runs with, and the Prometheus
// text rendering of a registry. The servers are cpp-httplib's; the metrics
// are prometheus-cpp's registry and its text serializer.
//
// Thread safety: the functions are reentrant; applyHttpLimits is called
// before the server listens.
#ifndef RTSTAT_LIVE_HTTPHELP_H
#define RTSTAT_LIVE_HTTPHELP_H

#include <cstddef>
#include <ctime>
#include <string>

namespace httplib {
class Server;
}
namespace prometheus {
class Registry;
}

namespace quilmlive {

// An address to listen on: "127.0.0.1:8080", "[::1]:0" (port 0: a free
// one). False with a message naming text when it is not one.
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

// The Prometheus text exposition (version 0.0.4) of registry, and its
// content type.
std::string renderMetrics(const prometheus::Registry& registry);
extern const char kMetricsContentType[];

}  // namespace quilmlive

#endif
