// What a program does with --web-config FILE for its HTTP server: it loads
// the web configuration (live/WebSecurity.h) and puts it on the server,
// logs its warnings, logs refused credentials with the peer's address
// (never the credentials; the first refusal at once, then at most one line
// a minute, which counts the refusals since), warns "serving plain HTTP on
// ADDRESS" when the server listens beyond loopback without TLS, and reloads
// the configuration on demand (reload(): SIGHUP) and when one of its files
// changes (looked at every 2 seconds), keeping what is in force when a
// reload fails, and saying why.
//
// Thread safety: load() and apply() before the server starts; then every
// member from any thread. The watching thread ends in stop() (the
// destructor).
#ifndef RTSTAT_LIVE_WEBGUARD_H
#define RTSTAT_LIVE_WEBGUARD_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "live/HttpServer.h"
#include "live/Log.h"
#include "live/WebSecurity.h"

namespace rtstat::live {

class WebGuard {
 public:
  // refused: counts a refusal (the program's metric); may be null.
  WebGuard(Log& log, std::function<void()> refused);
  ~WebGuard();
  WebGuard(const WebGuard&) = delete;
  WebGuard& operator=(const WebGuard&) = delete;

  // Reads the configuration at path (nothing when path is empty); false
  // with "PATH: reason".
  bool load(const std::string& path, bool openHealth, std::string& error);
  // Puts it on server, before server.start().
  void apply(HttpServer& server);
  // After the server started on host: the plain-HTTP warning, and the
  // watching of the files.
  void started(const std::string& host, const std::string& address);
  // Reads the configuration again; logs the outcome. False when it failed
  // (or there is none).
  bool reload();
  void stop();

  // Whether a configuration with TLS is in force.
  bool tls() const;

 private:
  void refusedBy(const std::string& peer, const char* why);
  void watch();
  void logWarnings(const WebSecurity::State& state);

  Log& m_log;
  const std::function<void()> m_refused;
  std::shared_ptr<WebSecurity> m_web;  // fixed by load(); null: none
  bool m_openHealth = false;

  std::mutex m_mutex;  // guards what follows
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::chrono::steady_clock::time_point m_lastLogged{};
  bool m_loggedAny = false;
  uint64_t m_unlogged = 0;  // refusals since the last line
  std::thread m_watcher;
};

// Whether host (a numeric address) is a loopback address: 127.0.0.0/8,
// ::1, or ::ffff:127.x.y.z.
bool isLoopbackHost(const std::string& host);

}  // namespace rtstat::live

#endif
