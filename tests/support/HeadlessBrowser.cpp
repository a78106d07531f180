/*
 * Starts a headless browser as a child process whose DevTools pipe sits on its descriptors 3 and
 * 4, and talks to it in JSON messages, each ended by a NUL byte. The constructor finds the page
 * target and attaches a flat session; call writes one command with a fresh id and reads messages
 * until the reply with that id, recording console events met on the way. command, evaluate,
 * waitFor and screenshot are built on call, and readMessage keeps bytes past one message in
 * m_buffer for the next read. The destructor closes the browser, reaps or kills it, and removes
 * the profile directory.
 */
#include "support/HeadlessBrowser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace rtstat_test {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Gathers 6 bits per base64 digit and emits a byte whenever 8 are available; bits starts at -8, so
// the first byte needs two digits. Digits 19 and 16 give value 1232 and bits 4, so the byte is
// 1232 >> 4 = 77. Padding and any other character are skipped.
std::string decodeBase64(const std::string& in) {
  std::string out;
  int value = 0;
  int bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') {
      d = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      d = c - '0' + 52;
    } else if (c == '+') {
      d = 62;
    } else if (c == '/') {
      d = 63;
    } else {
      continue;
    }
    value = (value << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Clamped to 0, so a deadline that has passed makes poll return at once instead of waiting forever
// on a negative timeout.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::string& profileDir, int width,
                                 int height, const std::vector<std::string>& extraArgs)
    : m_profile(profileDir) {
  ::mkdir(profileDir.c_str(), 0700);
  // The url goes last, after extraArgs, so that it is the page the browser opens.
  std::vector<std::string> argv = {
      "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
      "--no-first-run", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + profileDir,
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--remote-debugging-pipe"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  argv.push_back(url);
  std::vector<char*> args;
  // The pointers point into argv's strings, which stay alive until execvp in the child.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int to[2];
  int from[2];
  // Both pipes are close-on-exec; the child moves its two ends onto 3 and 4 with dup2, which
  // clears the flag, so the browser inherits only those two.
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
    m_error = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The browser gets SIGKILL when the test process dies; comparing getppid with the pid taken
    // before fork catches a parent that died before prctl took effect.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    // Out of the way of 3 and 4 first, then onto them (without close-on-exec).
    const int in = ::fcntl(to[0], F_DUPFD, 10);
    const int out = ::fcntl(from[1], F_DUPFD, 10);
    // Any failure here exits with 126, which the parent sees only as a browser that never answers.
    if (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) ::_exit(126);
    const int devnull = ::open("/dev/null", O_RDWR);
    // Standard input, output and error go to /dev/null, so the browser's own output never mixes
    // with the test's.
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) {
      ::_exit(126);
    }
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  // The parent keeps the write end of the browser's fd 3 and the read end of its fd 4; closing the
  // other ends means a dead browser gives end of file on m_from.
  m_to = to[1];
  m_from = from[0];
  // On a failed fork the pipe ends are already stored, so the destructor still closes them.
  if (pid < 0) {
    m_error = std::string("fork: ") + std::strerror(errno);
    return;
  }
  m_pid = pid;
  ::signal(SIGPIPE, SIG_IGN);

  // The page's target, then a session on it.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  std::string target;
  // Polls the target list for up to 30 s without a session (inPage false), since the page may not
  // be listed right after start; the last page target found wins.
  while (target.empty() && Clock::now() < deadline) {
    const json targets = call("Target.getTargets", json::object(), 5000, false);
    if (targets.is_object() && targets.contains("targetInfos")) {
      for (const json& t : targets["targetInfos"]) {
        if (t.value("type", "") == "page") target = t.value("targetId", "");
      }
    }
    if (target.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (target.empty()) {
    m_error = "no page in the browser: " + m_lastError;
    return;
  }
  // With flatten, page commands travel on the same pipe, tagged with the sessionId, rather than
  // wrapped in other messages.
  const json attached =
      call("Target.attachToTarget", json{{"targetId", target}, {"flatten", true}}, 10000, false);
  if (!attached.is_object() || !attached.contains("sessionId")) {
    m_error = "cannot attach to the page: " + m_lastError;
    return;
  }
  m_session = attached["sessionId"];
  // Runtime.enable makes the page send the console and exception events that call stores in
  // m_console.
  call("Runtime.enable", json::object(), 10000);
}

// Browser.close gets 3 s, then the process gets up to 300 polls of 10 ms to exit before SIGKILL
// and a blocking wait.
HeadlessBrowser::~HeadlessBrowser() {
  if (m_pid > 0) {
    call("Browser.close", json::object(), 3000, false);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process already reaped in the loop makes this waitpid fail instead of returning 0, so only
    // a browser still running is killed.
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
  }
  if (m_to >= 0) ::close(m_to);
  if (m_from >= 0) ::close(m_from);
  if (!m_profile.empty()) {
    const int rc = std::system(("rm -rf '" + m_profile + "'").c_str());
    (void)rc;
  }
}

// Returns the text before the first NUL in m_buffer, parsed without throwing (non-JSON gives a
// discarded value), and keeps the rest for the next call; false on timeout, poll error, end of
// file or read error.
bool HeadlessBrowser::readMessage(json& out, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const size_t end = m_buffer.find('\0');
    if (end != std::string::npos) {
      out = json::parse(m_buffer.substr(0, end), nullptr, false);
      m_buffer.erase(0, end + 1);
      return true;
    }
    // One message can span several reads of up to 64 KiB, so it loops until a NUL is buffered.
    pollfd p{m_from, POLLIN, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::read(m_from, chunk, sizeof chunk);
    if (got <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(got));
  }
}

json HeadlessBrowser::call(const std::string& method, const json& params, int timeoutMs,
                           bool inPage) {
  // Page commands need the session from the constructor; browser-level calls (inPage false) need
  // only the pipe.
  if (m_to < 0 || (inPage && m_session.empty())) {
    m_lastError = "no browser";
    return nullptr;
  }
  // Ids grow from 1 per object, so a late reply to an earlier call that timed out fails the id
  // check below and is skipped.
  const long id = m_nextId++;
  json message{{"id", id}, {"method", method}, {"params", params}};
  if (inPage) message["sessionId"] = m_session;
  const std::string text = message.dump() + std::string(1, '\0');
  if (::write(m_to, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    m_lastError = "cannot write to the browser";
    return nullptr;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  json reply;
  // Every message is checked for console events before the id check, so events that arrive while
  // waiting for any reply are kept: console.log("x", 2) becomes the line log: "x" 2.
  while (readMessage(reply, remainingMs(deadline))) {
    if (!reply.is_object()) continue;
    const std::string event = reply.value("method", "");
    if (event == "Runtime.consoleAPICalled") {
      std::string line = reply["params"].value("type", "log") + ":";
      for (const json& a : reply["params"]["args"]) line += " " + a.value("value", json()).dump();
      m_console.push_back(line);
    } else if (event == "Runtime.exceptionThrown") {
      m_console.push_back("exception: " + reply["params"]["exceptionDetails"].dump());
    }
    // Events carry no id and get -1, which no call uses, since ids start at 1.
    if (reply.value("id", -1L) != id) continue;
    if (reply.contains("error")) {
      m_lastError = reply["error"].dump();
      return nullptr;
    }
    return reply.value("result", json::object());
  }
  // Reached when readMessage gives up: timeout, closed pipe or read error.
  m_lastError = method + ": no answer within " + std::to_string(timeoutMs) + " ms";
  return nullptr;
}

json HeadlessBrowser::command(const std::string& method, const json& params, int timeoutMs) {
  return call(method, params, timeoutMs);
}

// returnByValue brings the value back as JSON instead of an object handle, and awaitPromise
// settles promises first; an exception thrown in the page gives a null with its details in
// lastError.
json HeadlessBrowser::evaluate(const std::string& expression, int timeoutMs) {
  const json r = call("Runtime.evaluate",
                      json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                      timeoutMs);
  if (!r.is_object()) return nullptr;
  if (r.contains("exceptionDetails")) {
    m_lastError = r["exceptionDetails"].dump();
    return nullptr;
  }
  // A result without a value, as undefined, gives a null.
  return r["result"].value("value", json());
}

// Boolean() makes any truthy value count; at least one try is made even when timeoutMs is 0, and
// each try may take up to 5 s, so the whole wait can run past timeoutMs.
bool HeadlessBrowser::waitFor(const std::string& expression, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    const json v = evaluate("Boolean(" + expression + ")", 5000);
    if (v.is_boolean() && v.get<bool>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return false;
}

bool HeadlessBrowser::screenshot(const std::string& path) {
  // The PNG comes back as base64 text in data, decoded before it is written.
  const json r = call("Page.captureScreenshot", json{{"format", "png"}}, 20000);
  if (!r.is_object() || !r.contains("data")) return false;
  std::ofstream(path, std::ios::binary) << decodeBase64(r["data"].get<std::string>());
  return true;
}

}  // namespace rtstat_test
