// The server's trace log as the library calls it, and the host's guards
// around it (function entry, collected long lines, timing).
//
// A line is written in one fixed way:
//   if (client->checkValid(level, 16))
//     client->trace(level, 16, client->setBody(format, ...));
// checkValid compares the level with a settable threshold; lines go to the
// installed sink. Thread safety: all members are safe from any thread; the
// sink is called under the client's lock, one line at a time.
#ifndef RTSTAT_HOST_TRACECLIENT_H
#define RTSTAT_HOST_TRACECLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilmcommon {

// The formatted text of one trace line (the "message block").
struct TraceBlock {
  std::string text;
};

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

class TraceClient {
 public:
  static TraceClient* Instance();

  // True when a line of this level is wanted (level >= threshold).
  bool checkValid(int level, int module) const;
  // Formats a line, printf style.
  TraceBlock setBody(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the line to the sink.
  void trace(int level, int module, const TraceBlock& block);

  // Host controls.
  void setThreshold(int level);  // lowest level written; 6 or more: none
  int threshold() const;
  void setSink(std::shared_ptr<TraceSink> sink);  // null: lines are dropped
  std::shared_ptr<TraceSink> sink() const;
  void setFunctionTracing(bool on);  // report FuncTraceWrapper marks to the sink
  bool functionTracing() const;
  void setTiming(bool on);           // report CCalculateTime measures to the sink
  bool timing() const;

  void function(const std::string& name, bool entering);
  void timingMark(const std::string& name, long items, int64_t micros);

 private:
  TraceClient();
  std::atomic<int> m_threshold;
  std::atomic<bool> m_functions{false};
  std::atomic<bool> m_timing{false};
  mutable std::mutex m_mutex;
  std::shared_ptr<TraceSink> m_sink;  // guarded by m_mutex
};

// Marks entry and exit of a method: constructed with the module number and
// the text "Class::method".
class FuncTraceWrapper {
 public:
  FuncTraceWrapper(int module, const char* name);
  ~FuncTraceWrapper();
  FuncTraceWrapper(const FuncTraceWrapper&) = delete;
  FuncTraceWrapper& operator=(const FuncTraceWrapper&) = delete;

 private:
  const char* m_name;
  bool m_on;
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

namespace quilmfm {

// Collects many short lines into one level-3 trace line, written when the
// object is destroyed: the prefix followed by every appended text and its
// separator. Collects nothing when level 3 is not wanted.
class CFMLongTrace {
 public:
  explicit CFMLongTrace(const char* prefix);
  ~CFMLongTrace();
  CFMLongTrace(const CFMLongTrace&) = delete;
  CFMLongTrace& operator=(const CFMLongTrace&) = delete;

  void Append(const char* text, const char* separator);
  // True when the line will be written (level 3 wanted at construction).
  bool isActive() const { return m_active; }

 private:
  bool m_active;
  std::string m_text;
};

// Measures the enclosed block: constructed with a name and an item count.
class CCalculateTime {
 public:
  CCalculateTime(const char* name, long items);
  ~CCalculateTime();
  CCalculateTime(const CCalculateTime&) = delete;
  CCalculateTime& operator=(const CCalculateTime&) = delete;

 private:
  const char* m_name;
  long m_items;
  bool m_on;
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace quilmfm

#endif
