// Reads the lines of a feed from a file descriptor (a file, a pipe,
// standard input), giving up as soon as a stop is asked for: a feed on a
// silent pipe never keeps the server from stopping. A last line without a
// newline is a line. Each read asks for up to readBytes; lineReady() tells
// whether the next line is already held (the lines one read delivered are
// played as one batch).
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
#include <vector>

#include "scenario/Scenario.h"
#include "server/StopSignal.h"

namespace rtstat::server {

class LineReader {
 public:
  static constexpr size_t kReadBytes = size_t{1} << 20;

  // fd is borrowed; stop is watched while waiting for input. maxBytes: the
  // longest line (its newline not counted).
  LineReader(int fd, const StopSignal& stop, size_t maxBytes = scenario::kMaxLineBytes,
             size_t readBytes = kReadBytes)
      : m_fd(fd), m_stop(stop), m_max(maxBytes), m_read(readBytes) {}

  enum Result {
    LINE,
    TOO_LONG,  // a line beyond maxBytes, dropped: line is left empty
    END,
    STOPPED,
    FAILED,  // errno says why
  };
  // The next line, without its newline, into line.
  Result next(std::string& line);

  // True when next() will answer without reading: a line (or the end) is
  // held.
  bool lineReady() const;

  // Bytes held for lines not yet returned.
  size_t buffered() const { return m_buffer.size() - m_begin; }

 private:
  int m_fd;
  const StopSignal& m_stop;
  const size_t m_max;
  const size_t m_read;
  std::vector<char> m_chunk;  // what one read delivers
  std::string m_buffer;
  size_t m_begin = 0;        // where the next line starts in m_buffer
  size_t m_scan = 0;         // m_buffer up to here holds no newline after m_begin
  bool m_dropping = false;   // the line being read passed m_max
  bool m_eof = false;
};

}  // namespace rtstat::server

#endif
