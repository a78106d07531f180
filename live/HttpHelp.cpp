/*
 * Parses and rebuilds the listen address of an --http option, and renders Prometheus metrics in
 * the text exposition format with prometheus-cpp's serializer.
 */
#include "live/HttpHelp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cctype>
#include <cstdlib>

namespace rtstat::live {

const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

bool parseHttpAddress(const std::string& text, std::string& host, int& port, std::string& error) {
  // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:0" gives
  // "[::1]" and "0". Without brackets only IPv4 is tried, so "::1:80" fails.
  const size_t colon = text.rfind(':');
  std::string h = colon == std::string::npos ? std::string() : text.substr(0, colon);
  const std::string p = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    in6_addr address;
    if (::inet_pton(AF_INET6, h.c_str(), &address) != 1) h.clear();
  } else {
    in_addr address;  // IPv4 (an IPv6 address needs its brackets)
    if (::inet_pton(AF_INET, h.c_str(), &address) != 1) h.clear();
  }
  char* end = nullptr;
  const long value = p.empty() ? -1 : std::strtol(p.c_str(), &end, 10);
  // strtol alone would take "+80" or " 80", so the first character must be a digit. A port such as
  // "080" is refused, but "0" itself is allowed. *end is read only once p is known not to be
  // empty.
  if (h.empty() || p.empty() || *end != '\0' || value < 0 || value > 65535 ||
      !std::isdigit(static_cast<unsigned char>(p[0])) || (p.size() > 1 && p[0] == '0')) {
    error = "--http " + text + ": give ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0";
    return false;
  }
  host = h;
  port = static_cast<int>(value);
  return true;
}

std::string httpAddress(const std::string& host, int port) {
  // Only an IPv6 host holds a colon, and it needs its brackets back.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string renderMetrics(const std::vector<prometheus::MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

std::string renderMetrics(const prometheus::Registry& registry) {
  return renderMetrics(registry.Collect());
}

}  // namespace rtstat::live
