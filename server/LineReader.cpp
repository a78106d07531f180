/*
 * Read bytes stay in one buffer with a start offset and a scan mark, so each search covers only
 * new bytes and the buffer is compacted only before a read.
 */
#include "server/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace rtstat::server {

bool LineReader::lineReady() const {
  return m_buffer.find('\n', m_scan) != std::string::npos ||
         (m_eof && (m_buffer.size() > m_begin || m_dropping));
}

LineReader::Result LineReader::next(std::string& line) {
  for (;;) {
    const size_t nl = m_buffer.find('\n', m_scan);
    if (nl != std::string::npos) {
      // A newline while dropping ends the dropped line; with m_max 4, "abcde\n" gives nl - m_begin
      // = 5 > 4, so TOO_LONG.
      const bool tooLong = m_dropping || nl - m_begin > m_max;
      if (tooLong) {
        line.clear();
      } else {
        line.assign(m_buffer, m_begin, nl - m_begin);
      }
      m_begin = m_scan = nl + 1;
      m_dropping = false;
      return tooLong ? TOO_LONG : LINE;
    }
    if (m_buffer.size() - m_begin > m_max) {
      // No newline within the limit: what came of this line so far goes.
      m_dropping = true;
      m_buffer.clear();
    } else {
      m_buffer.erase(0, m_begin);
    }
    m_begin = 0;
    // Nothing held has a newline, so the next search starts at its end.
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
    // A stop is answered first, even when the feed also has bytes waiting.
    if ((fds[0].revents & POLLIN) != 0) return STOPPED;
    if (m_chunk.size() < m_read) m_chunk.resize(m_read);
    const ssize_t n = ::read(m_fd, m_chunk.data(), m_read);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return FAILED;
    }
    // A zero read is the end; one more pass hands out a last line without a newline.
    if (n == 0) m_eof = true;
    m_buffer.append(m_chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace rtstat::server
