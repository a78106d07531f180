// The one writer of a program's standard error. Every line that rtstatd or
// rtstat-watch writes there (its own messages, the errors of its input
// lines, the library's trace lines, the ORB's own messages) goes through its
// Log, so that what a line looks like is decided here alone.
//
// A line has a time, a level, the program and a message:
//   text (the default):  2026-12-13T05:41:21.123Z info rtstatd: MESSAGE
//   json:                {"time":"2026-12-13T05:41:21.123Z","level":"info",
//                         "program":"rtstatd","message":"MESSAGE"}  (one line)
// The time is UTC, RFC 3339, with milliseconds. A message about an input
// line (at()) is "WHERE: MESSAGE", WHERE being FILE:LINE, in both formats.
// When standard error is the journal's stream (systemd says so in
// JOURNAL_STREAM) the journal keeps the time itself: each line leaves it out
// and starts with the "<N>" priority prefix that the journal reads (3 error,
// 4 warning, 6 info, 7 debug), e.g. "<6>info rtstatd: MESSAGE".
//
// Facts about a message (the input file and line, a peer's address) are
// fields of their own in JSON and the message's prefix in text:
//   text:  ... error rtstatd: feed.jsonl:15: invalid JSON
//   json:  {...,"message":"invalid JSON","file":"feed.jsonl","line":15}
//
// Messages carry bytes of the input (feed lines, names, configuration
// lines), which must never reach a terminal as control sequences nor make
// a line look like two. In text form every control character is escaped:
// "\n", "\r", "\t", "\xHH" for the other C0 bytes and DEL, "\u00HH" for
// the C1 characters, "\xHH" for each byte that is not UTF-8; a message is
// always one line. JSON escapes them as JSON does.
//
// Lines below the log's level (error < warning < info < debug) are dropped.
//
// Thread safety: every member may be called from any thread; each line is
// written whole and flushed, never interleaved with another.
#ifndef RTSTAT_LIVE_LOG_H
#define RTSTAT_LIVE_LOG_H

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "host/TraceSink.h"

namespace rtstat::live {

enum class LogLevel { Error, Warning, Info, Debug };

enum class LogFormat { Text, Json };

// "error", "warning", "info", "debug".
const char* levelName(LogLevel level);

// Takes the value of --log-format: "" when taken, otherwise the usage error.
std::string takeLogFormat(const std::string& value, LogFormat& format);
// Takes the value of --log-level: "" when taken, otherwise the usage error.
std::string takeLogLevel(const std::string& value, LogLevel& level);

// text with its control characters and bytes that are not UTF-8 escaped,
// as a text-format line shows them.
std::string escapeControls(const std::string& text);

// The time as RFC 3339 UTC with milliseconds: "2026-12-13T05:41:21.123Z".
std::string rfc3339(std::chrono::system_clock::time_point time);

// True when JOURNAL_STREAM ("DEVICE:INODE") names the file that fd is open
// on: the program's output goes to the journal. A child whose standard
// error was sent elsewhere inherits the variable, hence the check.
bool isJournalStream(int fd, const char* journalStream);

class Log {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // program: the name every line carries. Text format, with the time.
  Log(std::string program, std::ostream& out);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::string& program() const { return m_program; }

  void setFormat(LogFormat format);
  LogFormat format() const;
  // Messages above level (less severe) are dropped; all are kept at first.
  void setLevel(LogLevel level);
  LogLevel level() const;
  // Lines for the journal: no time, the priority prefix first.
  void setJournal(bool journal);
  // Where the time comes from (tests give a fixed one).
  void setClock(Clock clock);

  void write(LogLevel level, const std::string& message);
  // A message with facts of its own: fields (a JSON object) follow the
  // message in JSON; in text the line reads "PREFIX: MESSAGE" (MESSAGE
  // alone when prefix is empty).
  void write(LogLevel level, const std::string& prefix, const nlohmann::ordered_json& fields,
             const std::string& message);
  // A message about an input line, where being "FILE:LINE" (or any other
  // place): the fields "file" and "line" in JSON.
  void at(LogLevel level, const std::string& where, const std::string& message);
  // A line without time, level or format, for a usage error before the
  // program runs: "PROGRAM: MESSAGE", escaped as text lines are.
  void plain(const std::string& message);

  void error(const std::string& message) { write(LogLevel::Error, message); }
  void warning(const std::string& message) { write(LogLevel::Warning, message); }
  void info(const std::string& message) { write(LogLevel::Info, message); }
  void debug(const std::string& message) { write(LogLevel::Debug, message); }

 private:
  std::string line(LogLevel level, const std::string& time, const std::string& prefix,
                   const nlohmann::ordered_json& fields, const std::string& message) const;

  const std::string m_program;
  mutable std::mutex m_mutex;
  std::ostream& m_out;                   // guarded by m_mutex
  LogFormat m_format = LogFormat::Text;  // guarded by m_mutex
  LogLevel m_level = LogLevel::Debug;    // guarded by m_mutex
  bool m_journal = false;                // guarded by m_mutex
  Clock m_clock;                         // guarded by m_mutex
};

// The library's trace lines through a log: "trace N: TEXT", at the log
// level of trace level N (2 debug, 3 info, 4 warning, 5 error).
class LogTraceSink : public quilmcommon::TraceSink {
 public:
  explicit LogTraceSink(Log& log) : m_log(log) {}
  void write(int level, int module, const std::string& text) override;

 private:
  Log& m_log;
};

// While it lives, the ORB's own messages (omniORB writes them to standard
// error) go to log as warnings "omniORB: TEXT". One per process, made before
// the ORB and destroyed after it.
class OrbMessagesToLog {
 public:
  explicit OrbMessagesToLog(Log& log);
  ~OrbMessagesToLog();
  OrbMessagesToLog(const OrbMessagesToLog&) = delete;
  OrbMessagesToLog& operator=(const OrbMessagesToLog&) = delete;
};

}  // namespace rtstat::live

#endif
