#include "live/Log.h"

#include <omniORB4/CORBA.h>
#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/FMResult.h"
#include "live/JsonText.h"

namespace rtstat::live {

namespace {

// The journal's priorities (those of syslog).
int priority(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return 3;
    case LogLevel::Warning:
      return 4;
    case LogLevel::Info:
      return 6;
    case LogLevel::Debug:
      break;
  }
  return 7;
}

}  // namespace

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      break;
  }
  return "debug";
}

std::string takeLogFormat(const std::string& value, LogFormat& format) {
  if (value == "text") {
    format = LogFormat::Text;
  } else if (value == "json") {
    format = LogFormat::Json;
  } else {
    return "--log-format takes text or json, got \"" + value + "\"";
  }
  return "";
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Floor division: a time before 1970 still gets milliseconds 0 to 999.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long milli = static_cast<long>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
  return text;
}

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  char rest = 0;
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

Log::Log(std::string program, std::ostream& out)
    : m_program(std::move(program)), m_out(out), m_clock([] {
        return std::chrono::system_clock::now();
      }) {}

void Log::setFormat(LogFormat format) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_format = format;
}

void Log::setJournal(bool journal) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_journal = journal;
}

void Log::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clock = std::move(clock);
}

std::string Log::line(LogLevel level, const std::string& time, const std::string& message) const {
  std::string out = m_journal ? "<" + std::to_string(priority(level)) + ">" : "";
  if (m_format == LogFormat::Json) {
    nlohmann::ordered_json object;
    if (!m_journal) object["time"] = time;
    object["level"] = levelName(level);
    object["program"] = m_program;
    object["message"] = message;
    // Bytes of a message that are not UTF-8 (an input line's) become U+FFFD.
    return out + jsonText(object) + "\n";
  }
  if (!m_journal) out += time + " ";
  return out + levelName(level) + " " + m_program + ": " + message + "\n";
}

void Log::write(LogLevel level, const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string time = m_journal ? std::string() : rfc3339(m_clock());
  std::string text;
  if (m_format == LogFormat::Json) {
    text = line(level, time, message);
  } else {
    // One line per part: every line carries the prefix.
    size_t from = 0;
    for (;;) {
      const size_t end = message.find('\n', from);
      if (end == std::string::npos) {
        text += line(level, time, message.substr(from));
        break;
      }
      text += line(level, time, message.substr(from, end - from));
      from = end + 1;
      if (from == message.size()) break;
    }
  }
  m_out << text << std::flush;
}

void Log::at(LogLevel level, const std::string& where, const std::string& message) {
  write(level, where + ": " + message);
}

void LogTraceSink::write(int level, int /*module*/, const std::string& text) {
  const LogLevel to = level >= quilmfm::TRACE_ERROR  ? LogLevel::Error
                      : level >= quilmfm::TRACE_WARN ? LogLevel::Warning
                      : level >= quilmfm::TRACE_INFO ? LogLevel::Info
                                                     : LogLevel::Debug;
  m_log.write(to, "trace " + std::to_string(level) + ": " + text);
}

namespace {

std::atomic<Log*> g_orbLog{nullptr};

// A program that can offer the ORB's SSL transport links it, and the
// transport says at each start without its files that it is off: when they
// are given, the transport has them before the ORB starts and never says
// so. The note is the normal case, not a warning.
bool sslTransportOff(const std::string& message) {
  return message.find("SSL CA certificate location is not set") != std::string::npos ||
         message.find("SSL transport disabled.") != std::string::npos;
}

void orbMessage(const char* text) {
  Log* log = g_orbLog.load();
  if (log == nullptr || text == nullptr) return;
  std::string message(text);
  if (sslTransportOff(message)) return;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (message.empty()) return;
  if (message.rfind("omniORB:", 0) != 0) message = "omniORB: " + message;
  log->warning(message);
}

}  // namespace

OrbMessagesToLog::OrbMessagesToLog(Log& log) {
  g_orbLog.store(&log);
  omniORB::setLogFunction(&orbMessage);
}

OrbMessagesToLog::~OrbMessagesToLog() {
  omniORB::setLogFunction(nullptr);
  g_orbLog.store(nullptr);
}

}  // namespace rtstat::live
