/*
 * Turns messages into log lines and writes them, one whole flushed line per call, under a single
 * mutex that also guards the format, level, journal flag and clock the setters change. write()
 * drops lines above the level, takes the time only when the line carries one, and has line() build
 * either a JSON object or a text line whose prefix and message pass through escapeControls. at()
 * and the trace sink are front ends that only pick fields and a level before calling write().
 * OrbMessagesToLog installs a process-wide callback that reaches the log through an atomic pointer
 * and forwards the ORB's messages as warnings.
 */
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
  // Debug falls out of the switch to 7, as would any value outside the enum.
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

// Matches exactly and case-sensitively; on an unknown value format is left as it was.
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

std::string takeLogLevel(const std::string& value, LogLevel& level) {
  // The accepted spellings are exactly levelName's, so "Info" or "WARN" is refused and level stays
  // unchanged.
  for (LogLevel l : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug}) {
    if (value == levelName(l)) {
      level = l;
      return "";
    }
  }
  return "--log-level takes error, warning, info or debug, got \"" + value + "\"";
}

namespace {

// The length of the UTF-8 sequence at text[i] (2 to 4), or 0 when the bytes
// there are not one (an overlong form, a surrogate, beyond U+10FFFF, cut).
size_t utf8Length(const std::string& text, size_t i) {
  // Example: "\xE2\x82\xAC" gives 3; "\xED\xA0\x80" gives 0, its second byte A0 being above ED's
  // high bound 9F.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0x80 to 0xBF are lone continuation
  // bytes, so all of them fall to the final else and return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After F0 a second byte below 90 is overlong; after F4 one above 8F passes U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut by the end of text counts as invalid, so the later reads never go past the
  // string.
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Two lowercase hex digits after lead: 0x1B with "\\x" appends "\x1b".
void appendHex(std::string& out, const char* lead, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  out += lead;
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

}  // namespace

std::string escapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII is copied as is; every other byte is judged below, singly or as the start of
    // a sequence.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x80) {  // the other C0 bytes, DEL
      appendHex(out, "\\x", c);
      ++i;
    } else if (const size_t n = utf8Length(text, i); n == 0) {
      appendHex(out, "\\x", c);
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: C1 controls, CSI (U+009B) among them.
      appendHex(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      // Valid sequences from U+00A0 upward are copied unchanged, bytes and all.
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Floor division: a time before 1970 still gets milliseconds 0 to 999.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  // Integer division truncates toward zero, so ms = -1 gives seconds 0 and milli -1; the
  // correction makes them -1 and 999, i.e. 1969-12-31T23:59:59.999Z.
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
  // The trailing %c catches anything after the inode: "12:34" yields 2 and is taken, "12:34x"
  // yields 3 and "12" yields 1, both refused.
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The variable names our stream only when fd's device and inode are the very ones it gives.
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

// The default clock is the system clock; setClock replaces it.
Log::Log(std::string program, std::ostream& out)
    : m_program(std::move(program)), m_out(out), m_clock([] {
        return std::chrono::system_clock::now();
      }) {}

// Each setter takes the mutex that write() holds while it builds and writes a line, so a change
// applies from the next whole line on.
void Log::setFormat(LogFormat format) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_format = format;
}

LogFormat Log::format() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_format;
}

void Log::setLevel(LogLevel level) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_level = level;
}

LogLevel Log::level() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_level;
}

void Log::setJournal(bool journal) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_journal = journal;
}

void Log::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clock = std::move(clock);
}

// Called by write() with m_mutex held, so it reads the settings without locking again.
std::string Log::line(LogLevel level, const std::string& time, const std::string& prefix,
                      const nlohmann::ordered_json& fields, const std::string& message) const {
  // In journal mode both formats begin with "<N>", e.g. "<4>" for a warning.
  std::string out = m_journal ? "<" + std::to_string(priority(level)) + ">" : "";
  if (m_format == LogFormat::Json) {
    nlohmann::ordered_json object;
    if (!m_journal) object["time"] = time;
    object["level"] = levelName(level);
    object["program"] = m_program;
    object["message"] = message;
    // The prefix is not written in JSON; at() puts the same facts into fields instead.
    if (fields.is_object()) {
      for (const auto& field : fields.items()) {
        // The line's own members keep their values.
        if (!object.contains(field.key())) object[field.key()] = field.value();
      }
    }
    // Bytes of a message that are not UTF-8 (an input line's) become U+FFFD.
    return out + jsonText(object) + "\n";
  }
  // Text form: "TIME LEVEL PROGRAM: [PREFIX: ]MESSAGE", the time left out for the journal.
  if (!m_journal) out += time + " ";
  out += levelName(level);
  out += " " + m_program + ": ";
  if (!prefix.empty()) out += escapeControls(prefix) + ": ";
  return out + escapeControls(message) + "\n";
}

void Log::write(LogLevel level, const std::string& message) {
  write(level, std::string(), nlohmann::ordered_json(), message);
}

void Log::write(LogLevel level, const std::string& prefix, const nlohmann::ordered_json& fields,
                const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The enum's order is its severity: with the level at Info, Debug (greater) is dropped, Error
  // kept.
  if (level > m_level) return;
  // The clock is called only when the line shows a time.
  const std::string time = m_journal ? std::string() : rfc3339(m_clock());
  m_out << line(level, time, prefix, fields, message) << std::flush;
}

void Log::at(LogLevel level, const std::string& where, const std::string& message) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // "FILE:LINE": the file and the line number apart; any other place whole.
  const size_t colon = where.rfind(':');
  const std::string number = colon == std::string::npos ? "" : where.substr(colon + 1);
  // At most 18 digits stays below long long's maximum, so std::stoll cannot throw out_of_range.
  if (!number.empty() && number.size() <= 18 &&
      number.find_first_not_of("0123456789") == std::string::npos) {
    fields["file"] = where.substr(0, colon);
    fields["line"] = std::stoll(number);
  } else {
    fields["where"] = where;
  }
  // where is the text prefix too, so a text line reads "feed.jsonl:15: MESSAGE".
  write(level, where, fields, message);
}

// Ignores level, format and journal mode; only the escaping is shared with text lines.
void Log::plain(const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_out << m_program << ": " << escapeControls(message) << "\n" << std::flush;
}

// Thresholds are tried from most severe down, so any level at or above TRACE_ERROR is an error and
// anything below TRACE_INFO is debug; the module is not used.
void LogTraceSink::write(int level, int /*module*/, const std::string& text) {
  const LogLevel to = level >= quilmfm::TRACE_ERROR  ? LogLevel::Error
                      : level >= quilmfm::TRACE_WARN ? LogLevel::Warning
                      : level >= quilmfm::TRACE_INFO ? LogLevel::Info
                                                     : LogLevel::Debug;
  m_log.write(to, "trace " + std::to_string(level) + ": " + text);
}

namespace {

// Set by OrbMessagesToLog's constructor and cleared by its destructor; orbMessage reads it without
// taking a lock.
std::atomic<Log*> g_orbLog{nullptr};

// A program that can offer the ORB's SSL transport links it, and the
// transport says at each start without its files that it is off: when they
// are given, the transport has them before the ORB starts and never says
// so. The note is the normal case, not a warning.
bool sslTransportOff(const std::string& message) {
  return message.find("SSL CA certificate location is not set") != std::string::npos ||
         message.find("SSL transport disabled.") != std::string::npos;
}

// Example: "bad reply\n" is logged as the warning "omniORB: bad reply"; a text already starting
// with "omniORB:" is not prefixed twice, and an empty or newline-only text is dropped.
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

// The pointer is stored before the callback is installed, so the callback never runs without a
// log.
OrbMessagesToLog::OrbMessagesToLog(Log& log) {
  g_orbLog.store(&log);
  omniORB::setLogFunction(&orbMessage);
}

// Uninstalls the callback first, then clears the pointer; the reverse of the constructor.
OrbMessagesToLog::~OrbMessagesToLog() {
  omniORB::setLogFunction(nullptr);
  g_orbLog.store(nullptr);
}

}  // namespace rtstat::live
