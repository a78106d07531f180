#include "live/HttpHelp.h"

#include <httplib.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace quilmlive {

const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

bool parseHttpAddress(const std::string& text, std::string& host, int& port, std::string& error) {
  const size_t colon = text.rfind(':');
  std::string h = colon == std::string::npos ? std::string() : text.substr(0, colon);
  const std::string p = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    h.clear();  // an IPv6 address needs its brackets
  }
  char* end = nullptr;
  const long value = p.empty() ? -1 : std::strtol(p.c_str(), &end, 10);
  if (h.empty() || p.empty() || *end != '\0' || value < 0 || value > 65535 ||
      !std::isdigit(static_cast<unsigned char>(p[0]))) {
    error = "--http " + text + ": give ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0";
    return false;
  }
  host = h;
  port = static_cast<int>(value);
  return true;
}

std::string httpAddress(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void applyHttpLimits(httplib::Server& server, const HttpLimits& limits) {
  const size_t threads = limits.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_read_timeout(limits.readTimeoutSeconds, 0);
  server.set_write_timeout(limits.writeTimeoutSeconds, 0);
  server.set_keep_alive_timeout(limits.keepAliveSeconds);
  server.set_keep_alive_max_count(limits.keepAliveRequests);
  server.set_payload_max_length(limits.maxBodyBytes);
  // The library's default also sets SO_REUSEPORT, with which a second
  // process binds the same port and silently takes part of its requests:
  // an address in use must be refused instead.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const size_t maxUrl = limits.maxUrlBytes;
  server.set_pre_routing_handler([maxUrl](const httplib::Request& req, httplib::Response& res) {
    if (req.target.size() <= maxUrl) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 414;
    res.set_content("{\"error\":\"the URL is longer than " + std::to_string(maxUrl) + " bytes\"}",
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
}

std::string renderMetrics(const prometheus::Registry& registry) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry.Collect());
  return out.str();
}

}  // namespace quilmlive
