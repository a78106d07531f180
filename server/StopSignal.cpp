#include "server/StopSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace rtstat::server {

namespace {

int g_writeEnd = -1;

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] ssize_t n = ::write(g_writeEnd, &byte, 1);
  errno = saved;
}

}  // namespace

bool StopSignal::install(std::string& error) {
  if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  g_writeEnd = m_pipe[1];
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

bool StopSignal::requested() const {
  pollfd fd = {m_pipe[0], POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

bool StopSignal::pause(int64_t ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return true;
    pollfd fd = {m_pipe[0], POLLIN, 0};
    const int r = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r > 0) return false;
  }
}

void StopSignal::request() const {
  const char byte = 'r';
  [[maybe_unused]] ssize_t n = ::write(m_pipe[1], &byte, 1);
}

void StopSignal::wait() const {
  pollfd fd = {m_pipe[0], POLLIN, 0};
  while (::poll(&fd, 1, -1) <= 0) {
  }
}

}  // namespace rtstat::server
