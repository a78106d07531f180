// What the live programs' HTTP endpoints share besides their server
// (live/HttpServer.h): the ADDR:PORT of an --http option, the
// Prometheus text rendering of the metrics (prometheus-cpp's registry and
// its text serializer), and the monotonic clock their deadlines use.
//
// Thread safety: the functions are reentrant.
#ifndef RTSTAT_LIVE_HTTPHELP_H
#define RTSTAT_LIVE_HTTPHELP_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace prometheus {
class Registry;
struct MetricFamily;
}

namespace rtstat::live {

// An address to listen on: an IPv4 address or an IPv6 address in [], and a
// port: "127.0.0.1:8080", "[::1]:0" (port 0: a free one). False with a
// message naming text when it is not one (a host name is not, nor a port
// written with leading zeros).
bool parseHttpAddress(const std::string& text, std::string& host, int& port, std::string& error);

// host and port as an address again: "127.0.0.1:8080", "[::1]:8080".
std::string httpAddress(const std::string& host, int port);

// The Prometheus text exposition (version 0.0.4) of registry, or of
// families collected, and its content type.
std::string renderMetrics(const prometheus::Registry& registry);
std::string renderMetrics(const std::vector<prometheus::MetricFamily>& families);
extern const char kMetricsContentType[];

// Milliseconds on the steady clock: for deadlines and idle times, never
// for wall time.
inline int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rtstat::live

#endif
