#include "server/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace rtstat::server {

LineReader::Result LineReader::next(std::string& line) {
  for (;;) {
    const size_t nl = m_buffer.find('\n', m_scan);
    if (nl != std::string::npos) {
      const bool tooLong = m_dropping || nl > m_max;
      if (tooLong) {
        line.clear();
      } else {
        line.assign(m_buffer, 0, nl);
      }
      m_buffer.erase(0, nl + 1);
      m_scan = 0;
      m_dropping = false;
      return tooLong ? TOO_LONG : LINE;
    }
    if (m_buffer.size() > m_max) {
      // No newline within the limit: what came of this line so far goes.
      m_dropping = true;
      m_buffer.clear();
    }
    m_scan = m_buffer.size();
    if (m_eof) {
      if (m_dropping) {
        m_dropping = false;
        line.clear();
        return TOO_LONG;
      }
      if (m_buffer.empty()) return END;
      line.swap(m_buffer);
      m_buffer.clear();
      m_scan = 0;
      return LINE;
    }
    pollfd fds[2] = {{m_stop.fd(), POLLIN, 0}, {m_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return FAILED;
    }
    if ((fds[0].revents & POLLIN) != 0) return STOPPED;
    char chunk[65536];
    const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return FAILED;
    }
    if (n == 0) {
      m_eof = true;
    } else {
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }
}

}  // namespace rtstat::server
