// The reference trace log: a threshold and one replaceable sink.
#include "host/TraceClient.h"
#include "host/TraceSink.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "host/FMResult.h"

namespace quilmcommon {

namespace {
// Nothing is wanted until a host lowers the threshold.
constexpr int kInitialThreshold = 6;
}  // namespace

TraceSink::~TraceSink() = default;

// --- CapturingTraceSink ---

void CapturingTraceSink::write(int level, int module, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.push_back(Line{level, module, text});
}

void CapturingTraceSink::function(const std::string& name, bool entering) {
  // Only entries are kept, so functions() lists one name per call, in entry order.
  if (!entering) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_functions.push_back(name);
}

std::vector<CapturingTraceSink::Line> CapturingTraceSink::lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

std::vector<std::string> CapturingTraceSink::texts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  out.reserve(m_lines.size());
  // Lines of all levels are returned in write order.
  for (const Line& l : m_lines) out.push_back(l.text);
  return out;
}

std::vector<std::string> CapturingTraceSink::texts(int level) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  for (const Line& l : m_lines) {
    if (l.level == level) out.push_back(l.text);
  }
  return out;
}

std::vector<std::string> CapturingTraceSink::functions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_functions;
}

size_t CapturingTraceSink::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only exact texts are counted, while contains matches a substring: for a line "abc",
  // count("ab") is 0 but contains("ab") is true.
  return static_cast<size_t>(
      std::count_if(m_lines.begin(), m_lines.end(), [&](const Line& l) { return l.text == text; }));
}

bool CapturingTraceSink::contains(const std::string& part) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::any_of(m_lines.begin(), m_lines.end(),
                     [&](const Line& l) { return l.text.find(part) != std::string::npos; });
}

void CapturingTraceSink::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
  // Both the lines and the function names are emptied.
  m_functions.clear();
}

// --- TraceClient ---

TraceClient::TraceClient() : m_threshold(kInitialThreshold) {}

TraceClient* TraceClient::Instance() {
  // Never destroyed: library threads may still trace while the process exits.
  static TraceClient* const client = new TraceClient;
  return client;
}

bool TraceClient::checkValid(int level, int /*module*/) const {
  // The module is ignored; with threshold 3, levels 3, 4 and 5 pass and level 2 does not.
  return level >= m_threshold.load(std::memory_order_relaxed);
}

TraceBlock TraceClient::setBody(const char* format, ...) {
  TraceBlock block;
  // Most lines fit this stack buffer; a longer one costs a second format.
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes args, so a copy is kept for a possible second pass.
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // vsnprintf returns the full length needed: a 300-character line gives 300, which does not fit
  // 256 and takes the second branch.
  if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
    block.text.assign(small, static_cast<size_t>(length));
  } else if (length >= 0) {
    // After the resize the string has room for length characters plus its terminator, so size()+1
    // lets the whole text and its null be written; a negative length leaves the text empty.
    block.text.resize(static_cast<size_t>(length));
    std::vsnprintf(&block.text[0], block.text.size() + 1, format, again);
  }
  va_end(again);
  return block;
}

void TraceClient::trace(int level, int module, const TraceBlock& block) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The sink runs under the client's non-recursive mutex, so lines from several threads never
  // interleave, and a sink must not call back into the client from write.
  if (m_sink) m_sink->write(level, module, block.text);
}

void TraceClient::setThreshold(int level) { m_threshold.store(level); }

int TraceClient::threshold() const { return m_threshold.load(); }

void TraceClient::setSink(std::shared_ptr<TraceSink> sink) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Taking the lock makes a replacement wait for any write in progress; the old sink lives on
  // while a copy returned by sink() is still held.
  m_sink = std::move(sink);
}

std::shared_ptr<TraceSink> TraceClient::sink() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sink;
}

void TraceClient::setFunctionTracing(bool on) { m_functions.store(on); }

bool TraceClient::functionTracing() const { return m_functions.load(std::memory_order_relaxed); }

void TraceClient::setTiming(bool on) { m_timing.store(on); }

bool TraceClient::timing() const { return m_timing.load(std::memory_order_relaxed); }

void TraceClient::function(const std::string& name, bool entering) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_sink) m_sink->function(name, entering);
}

void TraceClient::timingMark(const std::string& name, long items, int64_t micros) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_sink) m_sink->timing(name, items, micros);
}

// --- FuncTraceWrapper ---

FuncTraceWrapper::FuncTraceWrapper(int /*module*/, const char* name)
    : m_name(name), m_on(TraceClient::Instance()->functionTracing()) {
  // m_on is fixed at construction, so entry and exit are reported as a pair even if function
  // tracing is switched in between.
  if (m_on) TraceClient::Instance()->function(m_name, true);
}

FuncTraceWrapper::~FuncTraceWrapper() {
  if (m_on) TraceClient::Instance()->function(m_name, false);
}

// --- ScopedTraceCapture ---

ScopedTraceCapture::ScopedTraceCapture(int threshold)
    : m_sink(std::make_shared<CapturingTraceSink>()) {
  TraceClient* client = TraceClient::Instance();
  // The sink, threshold and function flag are saved so that the destructor can restore them, the
  // sink last.
  m_previous = client->sink();
  m_previousThreshold = client->threshold();
  m_previousFunctions = client->functionTracing();
  client->setSink(m_sink);
  client->setThreshold(threshold);
  // Function tracing is switched on so that the capturing sink records every method entered.
  client->setFunctionTracing(true);
}

ScopedTraceCapture::~ScopedTraceCapture() {
  TraceClient* client = TraceClient::Instance();
  client->setFunctionTracing(m_previousFunctions);
  client->setThreshold(m_previousThreshold);
  client->setSink(m_previous);
}

}  // namespace quilmcommon

namespace quilmfm {

// --- CFMLongTrace ---

CFMLongTrace::CFMLongTrace(const char* prefix)
    : m_active(quilmcommon::TraceClient::Instance()->checkValid(TRACE_INFO, FM_TRACE_MODULE)) {
  // Whether the line is active is decided once here; later threshold changes neither start nor
  // stop collection.
  if (m_active && prefix != nullptr) m_text = prefix;
}

CFMLongTrace::~CFMLongTrace() {
  if (!m_active) return;
  // The whole collected text goes out as one level-3 line, even when only the prefix was set.
  quilmcommon::TraceClient::Instance()->trace(TRACE_INFO, FM_TRACE_MODULE,
                                              quilmcommon::TraceBlock{m_text});
}

void CFMLongTrace::Append(const char* text, const char* separator) {
  if (!m_active) return;
  // A null text or a null separator is each skipped on its own.
  if (text != nullptr) m_text += text;
  if (separator != nullptr) m_text += separator;
}

// --- CCalculateTime ---

CCalculateTime::CCalculateTime(const char* name, long items)
    : m_name(name), m_items(items), m_on(quilmcommon::TraceClient::Instance()->timing()) {
  // m_start is set only when timing is on; the destructor returns before reading it otherwise.
  if (m_on) m_start = std::chrono::steady_clock::now();
}

CCalculateTime::~CCalculateTime() {
  if (!m_on) return;
  // Elapsed steady-clock time is truncated to whole microseconds.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - m_start)
                          .count();
  // A null name is reported as an empty string.
  quilmcommon::TraceClient::Instance()->timingMark(m_name != nullptr ? m_name : "", m_items,
                                                   static_cast<int64_t>(micros));
}

}  // namespace quilmfm
