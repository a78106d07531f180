/*
 * Puts the web configuration in force on the HTTP server and keeps it current. load reads it once,
 * apply hands the shared configuration to the server with a callback for refused requests, and
 * started warns about plain HTTP off loopback and starts a watcher thread. Every two seconds the
 * watcher reloads when a file has changed. Refusals are logged at most once a minute, with a count
 * of the ones in between. stop, also run by the destructor, wakes and joins the watcher.
 */
#include "live/WebGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace rtstat::live {

namespace {

constexpr std::chrono::seconds kLogEvery{60};
constexpr std::chrono::seconds kLookEvery{2};

}  // namespace

bool isLoopbackHost(const std::string& host) {
  in_addr v4{};
  // Any 127.x.x.x address counts. Host names such as "localhost" do not parse and count as not
  // loopback.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

WebGuard::WebGuard(Log& log, std::function<void()> refused)
    : m_log(log), m_refused(std::move(refused)) {}

WebGuard::~WebGuard() { stop(); }

bool WebGuard::load(const std::string& path, bool openHealth, std::string& error) {
  m_openHealth = openHealth;
  // With no path, m_web stays empty and apply, started and reload do nothing.
  if (path.empty()) return true;
  auto web = std::make_shared<WebSecurity>();
  if (!web->load(path, error)) return false;
  m_web = web;
  logWarnings(*m_web->current());
  return true;
}

void WebGuard::logWarnings(const WebSecurity::State& state) {
  for (const std::string& w : state.warnings) m_log.warning(w);
}

void WebGuard::apply(HttpServer& server) {
  if (!m_web) return;
  HttpServer::Security security;
  security.web = m_web;
  security.openHealth = m_openHealth;
  security.refused = [this](const std::string& peer, const char* why) { refusedBy(peer, why); };
  server.secure(security);
}

bool WebGuard::tls() const { return m_web && m_web->current()->tls != nullptr; }

void WebGuard::started(const std::string& host, const std::string& address) {
  if (!tls() && !isLoopbackHost(host)) m_log.warning("serving plain HTTP on " + address);
  // Started once, and only when a configuration was loaded.
  if (m_web && !m_watcher.joinable()) m_watcher = std::thread([this] { watch(); });
}

void WebGuard::refusedBy(const std::string& peer, const char* why) {
  if (m_refused) m_refused();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // Within 60 s of the last line, a refusal is only counted; the next line logged reports the
    // count.
    if (m_loggedAny && now - m_lastLogged < kLogEvery) {
      ++m_unlogged;
      return;
    }
    line = "HTTP request from " + peer + " refused: " + why;
    if (m_unlogged > 0) {
      line += " (" + std::to_string(m_unlogged) + " more refused in the last minute)";
    }
    m_unlogged = 0;
    m_loggedAny = true;
    m_lastLogged = now;
  }
  m_log.warning(line);
}

bool WebGuard::reload() {
  if (!m_web) return false;
  std::string error;
  if (!m_web->reload(error)) {
    m_log.error("web configuration not reloaded, the one in force stays: " + error);
    return false;
  }
  m_log.info("web configuration reloaded");
  logWarnings(*m_web->current());
  return true;
}

void WebGuard::watch() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // wait_for with a predicate returns true once m_stopping is set. The lock is dropped during each
  // reload so refusedBy never waits on a reload.
  while (!m_wake.wait_for(lock, kLookEvery, [this] { return m_stopping; })) {
    lock.unlock();
    std::string error;
    switch (m_web->reloadIfChanged(error)) {
      case WebSecurity::Reload::kReloaded:
        m_log.info("web configuration reloaded: a file of it changed");
        logWarnings(*m_web->current());
        break;
      case WebSecurity::Reload::kFailed:
        m_log.error("web configuration not reloaded, the one in force stays: " + error);
        break;
      case WebSecurity::Reload::kUnchanged:
        break;
    }
    lock.lock();
  }
}

void WebGuard::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex so the watcher cannot check the flag and then miss the notify before it
    // waits.
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_watcher.joinable()) m_watcher.join();
}

}  // namespace rtstat::live
