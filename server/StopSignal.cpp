/*
 * Turns SIGINT, SIGTERM and SIGHUP into bytes on two non-blocking pipes. Each handled signal
 * writes its number to the notes pipe, and SIGINT and SIGTERM also write a byte to the stop pipe,
 * whose reading end the waits poll. install() must run before any wait, because it creates both
 * pipes and hands their write ends to the handler through file-scope globals. request() writes to
 * the same stop pipe, so requested(), pause() and wait() see it just as they see a signal. None of
 * these methods reads the stop byte, so once set the stop stays visible.
 */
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

// The handler gets only the signal's number, so the write ends live here; they stay -1 until
// install() sets them.
int g_writeEnd = -1;
int g_noteEnd = -1;

// SIGINT, SIGTERM, SIGHUP: the signal's number in the notes pipe (a full
// pipe drops it: only its log line is lost); a stop byte for the first two.
extern "C" void onSignal(int number) {
  // errno is saved and restored so that the interrupted code never sees a value changed by
  // write().
  const int saved = errno;
  const char note = static_cast<char>(number);
  [[maybe_unused]] ssize_t n = ::write(g_noteEnd, &note, 1);
  if (number != SIGHUP) {
    const char byte = 's';
    n = ::write(g_writeEnd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

bool StopSignal::install(std::string& error) {
  // Non-blocking, so a handler's write to a full pipe fails instead of blocking inside the signal;
  // close-on-exec, so child processes do not inherit the ends.
  if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(m_notes, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  // Set before the handlers are installed, so a signal that arrives right after sigaction finds
  // valid ends.
  g_writeEnd = m_pipe[1];
  g_noteEnd = m_notes[1];
  // One handler for all three signals; SIGPIPE is ignored below, so a write to a closed peer fails
  // with EPIPE instead of ending the process.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls interrupted by these signals instead of failing them with
  // EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

bool StopSignal::requested() const {
  pollfd fd = {m_pipe[0], POLLIN, 0};
  // A zero timeout makes this a non-blocking check; the byte stays in the pipe, so every later
  // call also returns true.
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
    // Each poll lasts at most a second, and a failed or interrupted poll just loops and recomputes
    // the time left: for ms 2500 the polls are 1000, 1000 and 500.
    const int r = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r > 0) return false;
  }
}

int StopSignal::nextSignal() const {
  char note = 0;
  for (;;) {
    const ssize_t n = ::read(m_notes[0], &note, 1);
    // Read as unsigned char, so the byte maps back to a non-negative number.
    if (n == 1) return static_cast<unsigned char>(note);
    if (n < 0 && errno == EINTR) continue;
    // An empty non-blocking pipe gives -1 with EAGAIN, and end of file gives 0; both report 0, no
    // signal.
    return 0;
  }
}

const char* signalName(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      break;
  }
  return "a signal";
}

void StopSignal::request() const {
  const char byte = 'r';
  [[maybe_unused]] ssize_t n = ::write(m_pipe[1], &byte, 1);
}

void StopSignal::wait() const {
  pollfd fd = {m_pipe[0], POLLIN, 0};
  // Loops until the pipe is readable, retrying after errors such as EINTR.
  while (::poll(&fd, 1, -1) <= 0) {
  }
}

}  // namespace rtstat::server
