// Reads the lines of a feed from a file descriptor (a file, a pipe,
// standard input), giving up as soon as a stop is asked for: a feed on a
// silent pipe never keeps the server from stopping. A last line without a
// newline is a line.
//
// Thread safety: none; one thread reads a feed.
#ifndef RTSTAT_SERVER_LINEREADER_H
#define RTSTAT_SERVER_LINEREADER_H

#include <cstddef>
#include <string>

#include "server/StopSignal.h"

namespace quilmserver {

class LineReader {
 public:
  // fd is borrowed; stop is watched while waiting for input.
  LineReader(int fd, const StopSignal& stop) : m_fd(fd), m_stop(stop) {}

  enum Result { LINE, END, STOPPED, FAILED };  // FAILED: errno says why
  // The next line, without its newline, into line.
  Result next(std::string& line);

 private:
  int m_fd;
  const StopSignal& m_stop;
  std::string m_buffer;
  size_t m_scan = 0;  // bytes of m_buffer known to hold no newline
  bool m_eof = false;
};

}  // namespace quilmserver

#endif
