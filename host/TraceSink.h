// The back end of the reference host's trace client: the sink that receives
// its lines, and an in-memory sink for tests. Not part of the platform
// interface: a server's own trace log replaces all of this.
//
// Thread safety: CapturingTraceSink is safe from any thread.
#ifndef RTSTAT_HOST_TRACESINK_H
#define RTSTAT_HOST_TRACESINK_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/TraceClient.h"

namespace quilmcommon {

// Receives trace lines and, when enabled, method-entry and timing marks.
class TraceSink {
 public:
  virtual ~TraceSink();
  virtual void write(int level, int module, const std::string& text) = 0;
  virtual void function(const std::string& /*name*/, bool /*entering*/) {}
  virtual void timing(const std::string& /*name*/, long /*items*/, int64_t /*micros*/) {}
};

// A sink that keeps every line in memory, for tests.
class CapturingTraceSink : public TraceSink {
 public:
  struct Line {
    int level;
    int module;
    std::string text;
  };
  void write(int level, int module, const std::string& text) override;
  void function(const std::string& name, bool entering) override;
  std::vector<Line> lines() const;
  std::vector<std::string> texts() const;          // every line's text
  std::vector<std::string> texts(int level) const; // lines of one level
  std::vector<std::string> functions() const;      // entered method names
  // Number of lines whose text equals text exactly.
  size_t count(const std::string& text) const;
  // True when some line's text contains part.
  bool contains(const std::string& part) const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<Line> m_lines;
  std::vector<std::string> m_functions;
};

// Installs a trace sink and threshold for a scope (tests).
class ScopedTraceCapture {
 public:
  explicit ScopedTraceCapture(int threshold = 2);
  ~ScopedTraceCapture();
  CapturingTraceSink& sink() { return *m_sink; }

 private:
  std::shared_ptr<CapturingTraceSink> m_sink;
  std::shared_ptr<TraceSink> m_previous;
  int m_previousThreshold;
  bool m_previousFunctions;
};

}  // namespace quilmcommon

#endif
