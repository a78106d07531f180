// Reads the lines of a feed from a file descriptor (a file, a pipe,
// standard input), giving up as soon as a stop is asked for: a feed on a
// silent pipe never keeps the server from stopping. A last line without a
// newline is a line.
//
// A line of more than the longest line's bytes is never held whole: once
// the buffer passes the limit without a newline, the bytes read are
// dropped up to the next newline, and the line is answered TOO_LONG. The
// buffer so never holds much more than the limit.
//
// Thread safety: none; one thread reads a feed.
#ifndef RTSTAT_SERVER_LINEREADER_H
#define RTSTAT_SERVER_LINEREADER_H

#include <cstddef>
#include <string>

#include "scenario/Scenario.h"
#include "server/StopSignal.h"

namespace rtstat::server {

class LineReader {
 public:
  // fd is borrowed; stop is watched while waiting for input. maxBytes: the
  // longest line (its newline not counted).
  LineReader(int fd, const StopSignal& stop, size_t maxBytes = scenario::kMaxLineBytes)
      : m_fd(fd), m_stop(stop), m_max(maxBytes) {}

  enum Result {
    LINE,
    TOO_LONG,  // a line beyond maxBytes, dropped: line is left empty
    END,
    STOPPED,
    FAILED,  // errno says why
  };
  // The next line, without its newline, into line.
  Result next(std::string& line);

  // Bytes held for lines not yet returned.
  size_t buffered() const { return m_buffer.size(); }

 private:
  int m_fd;
  const StopSignal& m_stop;
  const size_t m_max;
  std::string m_buffer;
  size_t m_scan = 0;         // bytes of m_buffer known to hold no newline
  bool m_dropping = false;   // the line being read passed m_max
  bool m_eof = false;
};

}  // namespace rtstat::server

#endif
