// The one writer of a program's standard error. Every line that rtstatd or
// rtstat-watch writes there (its own messages, the errors of its input
// lines, the library's trace lines) goes through its Log, so that what a
// line looks like is decided here alone.
//
// A line has a level and a message. It is written as
//   PROGRAM: MESSAGE     (write: a message of the program)
//   WHERE: MESSAGE       (at: a message about an input line, WHERE = FILE:LINE)
// The level does not show in the line yet; each caller gives the one that
// fits, so that a format that shows it needs no change elsewhere.
//
// Thread safety: every member may be called from any thread; each line is
// written whole and flushed, never interleaved with another.
#ifndef RTSTAT_LIVE_LOG_H
#define RTSTAT_LIVE_LOG_H

#include <mutex>
#include <ostream>
#include <string>

#include "host/TraceSink.h"

namespace quilmlive {

enum class LogLevel { Error, Warning, Info, Debug };

class Log {
 public:
  // program: the name every line of the program's own starts with.
  Log(std::string program, std::ostream& out);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::string& program() const { return m_program; }

  void write(LogLevel level, const std::string& message);
  void at(LogLevel level, const std::string& where, const std::string& message);
  // Text written as it is, after a line of its own (the usage text that
  // follows a usage error).
  void text(const std::string& block);

  void error(const std::string& message) { write(LogLevel::Error, message); }
  void warning(const std::string& message) { write(LogLevel::Warning, message); }
  void info(const std::string& message) { write(LogLevel::Info, message); }

 private:
  const std::string m_program;
  std::mutex m_mutex;
  std::ostream& m_out;  // guarded by m_mutex
};

// The library's trace lines through a log: "PROGRAM: trace N: TEXT", at the
// log level of trace level N (2 debug, 3 info, 4 warning, 5 error).
class LogTraceSink : public quilmcommon::TraceSink {
 public:
  explicit LogTraceSink(Log& log) : m_log(log) {}
  void write(int level, int module, const std::string& text) override;

 private:
  Log& m_log;
};

}  // namespace quilmlive

#endif
