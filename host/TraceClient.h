// The server's trace log as the library calls it, and the host's guards
// around it (function entry, collected long lines, timing).
//
// A line is written in one fixed way:
//   if (client->checkValid(level, 16))
//     client->trace(level, 16, client->setBody(format, ...));
// checkValid compares the level with a settable threshold; lines go to the
// installed sink (host/TraceSink.h). The library calls Instance, checkValid,
// setBody and trace, and constructs the three guards below; the threshold,
// the sink and the marks are controls of the reference host. Thread safety:
// all members are safe from any thread; the sink is called under the
// client's lock, one line at a time.
#ifndef RTSTAT_HOST_TRACECLIENT_H
#define RTSTAT_HOST_TRACECLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quilmcommon {

// The formatted text of one trace line (the "message block").
struct TraceBlock {
  std::string text;
};

class TraceSink;  // host/TraceSink.h

class TraceClient {
 public:
  static TraceClient* Instance();

  // True when a line of this level is wanted (level >= threshold).
  bool checkValid(int level, int module) const;
  // Formats a line, printf style.
  TraceBlock setBody(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the line to the sink.
  void trace(int level, int module, const TraceBlock& block);

  // --- reference host controls: not part of the platform interface ---
  void setThreshold(int level);  // lowest level written; 6 or more: none
  int threshold() const;
  void setSink(std::shared_ptr<TraceSink> sink);  // null: lines are dropped
  std::shared_ptr<TraceSink> sink() const;
  void setFunctionTracing(bool on);  // report FuncTraceWrapper marks to the sink
  bool functionTracing() const;
  void setTiming(bool on);           // report CCalculateTime measures to the sink
  bool timing() const;

  // Called by the reference host's FuncTraceWrapper and CCalculateTime.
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
