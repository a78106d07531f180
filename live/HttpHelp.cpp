#include "live/HttpHelp.h"

#include <httplib.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace rtstat::live {

const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

bool parseHttpAddress(const std::string& text, std::string& host, int& port, std::string& error) {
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
  const size_t maxUrl = limits.maxUrlBytes;
  server.set_pre_routing_handler([maxUrl](const httplib::Request& req, httplib::Response& res) {
    if (req.target.size() <= maxUrl) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 414;
    res.set_content("{\"error\":\"the URL is longer than " + std::to_string(maxUrl) + " bytes\"}",
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
}

bool HttpListener::start(const std::string& host, int port, std::string& error) {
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

void HttpListener::stop() {
  if (!m_thread.joinable()) return;
  // cpp-httplib's stop() only ends a server that is listening already:
  // asked again until the serving thread is out.
  while (!m_served.load()) {
    m_server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_thread.join();
}

std::string renderMetrics(const std::vector<prometheus::MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

std::string renderMetrics(const prometheus::Registry& registry) {
  return renderMetrics(registry.Collect());
}

}  // namespace rtstat::live
