// Debian's chromium in headless mode, driven over its DevTools pipe (the
// protocol's JSON messages on file descriptors 3 and 4, no network port):
// a test loads a page, evaluates script in it, waits for a condition on
// its DOM and takes screenshots, without the page ever being reloaded.
//
// The browser runs with a profile of its own in a new directory, without
// sandbox (tests run as root), GPU, QUIC or any background networking. It
// is ended in the destructor (Browser.close, then SIGKILL by pid), also
// when the test fails; it dies with the test process, too.
//
// Thread safety: none; use an object from one thread.
#ifndef RTSTAT_TESTS_SUPPORT_HEADLESSBROWSER_H
#define RTSTAT_TESTS_SUPPORT_HEADLESSBROWSER_H

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace rtstat_test {

class HeadlessBrowser {
 public:
  // Starts the browser on url; profileDir is created fresh and removed.
  // extraArgs go on the browser's command line (certificates to trust).
  HeadlessBrowser(const std::string& url, const std::string& profileDir, int width = 1280,
                  int height = 1000, const std::vector<std::string>& extraArgs = {});
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // False when the browser did not start or the page could not be reached.
  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  pid_t pid() const { return m_pid; }

  // The value of a script expression in the page (promises awaited), or a
  // null with the reason in lastError().
  nlohmann::json evaluate(const std::string& expression, int timeoutMs = 10000);
  // A DevTools command to the page (as Network.setExtraHTTPHeaders): its
  // result, or a null with the reason in lastError().
  nlohmann::json command(const std::string& method, const nlohmann::json& params,
                         int timeoutMs = 10000);
  // Waits up to timeoutMs until expression is true in the page.
  bool waitFor(const std::string& expression, int timeoutMs);
  // Writes a PNG of the page's viewport to path.
  bool screenshot(const std::string& path);

  const std::string& lastError() const { return m_lastError; }
  // The page's console messages and uncaught exceptions so far.
  const std::vector<std::string>& console() const { return m_console; }

 private:
  nlohmann::json call(const std::string& method, const nlohmann::json& params, int timeoutMs,
                      bool inPage = true);
  bool readMessage(nlohmann::json& out, int timeoutMs);

  pid_t m_pid = -1;
  int m_to = -1;    // our end of the browser's fd 3
  int m_from = -1;  // our end of the browser's fd 4
  std::string m_profile;
  std::string m_session;
  std::string m_buffer;
  long m_nextId = 1;
  std::string m_error;
  std::string m_lastError;
  std::vector<std::string> m_console;
};

}  // namespace rtstat_test

#endif
