#include "live/Log.h"

#include <utility>

#include "host/FMResult.h"

namespace quilmlive {

Log::Log(std::string program, std::ostream& out) : m_program(std::move(program)), m_out(out) {}

void Log::write(LogLevel /*level*/, const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_out << m_program << ": " << message << '\n' << std::flush;
}

void Log::at(LogLevel /*level*/, const std::string& where, const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_out << where << ": " << message << '\n' << std::flush;
}

void Log::text(const std::string& block) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_out << block << std::flush;
}

void LogTraceSink::write(int level, int /*module*/, const std::string& text) {
  const LogLevel to = level >= quilmfm::TRACE_ERROR  ? LogLevel::Error
                      : level >= quilmfm::TRACE_WARN ? LogLevel::Warning
                      : level >= quilmfm::TRACE_INFO ? LogLevel::Info
                                                     : LogLevel::Debug;
  m_log.write(to, "trace " + std::to_string(level) + ": " + text);
}

}  // namespace quilmlive
