// Reading and checking scenario lines: rtstat-replay's scenarios and
// rtstatd's feeds.
//
// A scenario holds one JSON object per line; blank lines and lines whose
// first non-blank character is '#' are skipped. Every object names its "op";
// its keys are checked against the op's table (unknown keys, wrong types,
// missing required keys and numbers out of range are errors) before the op
// runs, so a rejected line has no effect.
//
// A feed is the same language read by a host on the real clock, with one
// more op, {"op":"wait","ms":N}, that pauses the line's source for N
// milliseconds: rtstat-replay does not know it.
#ifndef RTSTAT_SCENARIO_SCENARIO_H
#define RTSTAT_SCENARIO_SCENARIO_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>

namespace rtstat::scenario {

// A line that cannot be played; what() says what to fix.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(const std::string& what) : std::runtime_error(what) {}
};

// Who reads the lines: rtstat-replay (a scenario) or rtstatd (a feed, which
// also knows "wait").
enum class Reader { SCENARIO, FEED };

// The longest pause a feed's "wait" may ask for, in milliseconds (about 35
// years).
constexpr int64_t kMaxWaitMs = int64_t{1} << 40;

// Parses one non-blank, non-comment line and checks it. Returns the object
// with every optional key filled in with its default.
nlohmann::json parseLine(const std::string& text, Reader reader = Reader::SCENARIO);

// What a checked op does besides its own call: a host that serves the
// library to other threads while it plays ops (rtstatd) runs the ops that
// build, end or create parts of the library alone, and a host that has no
// virtual clock refuses the ops that drive or read it.
struct OpEffects {
  bool startsLibrary = false;      // start
  bool stopsLibrary = false;       // stop
  bool createsTask = false;        // may create the publishing task (start with
                                   // sendTask, refresh, the task's own ops)
  bool needsVirtualClock = false;  // cycle, advance, clock
  bool pausesSource = false;       // wait: the line's source pauses "ms"; the
                                   // library is not called
  // True when the op must run with no other user of the library inside it.
  bool exclusive() const { return startsLibrary || stopsLibrary || createsTask; }
};
OpEffects effectsOf(const nlohmann::json& op);

// True for blank lines and comments.
bool isSkipped(const std::string& text);

// The longest line a scenario (or a feed of rtstatd) may hold, its newline
// not counted: 64 MiB. A post of 100 000 alarms with every key of each
// alarm spelt out takes about 25 MB.
constexpr size_t kMaxLineBytes = size_t{64} << 20;

// The message for a line beyond max bytes: "line longer than N bytes".
std::string lineTooLong(size_t max = kMaxLineBytes);

// Checks the bytes of line number `line` of its source before it is read
// as JSON: a line beyond kMaxLineBytes, a NUL byte, or a UTF-8 byte-order
// mark anywhere but at the very start of line 1 throws ScenarioError.
// Returns how many bytes to skip at the start of the line: 3 for the
// byte-order mark that may open the source, else 0.
size_t checkLineBytes(const std::string& text, long line);

// Reads the next line of in, without its newline, into text (a last line
// without a newline is a line). A line of more than max bytes is not kept:
// its bytes are read and dropped up to its newline, and TOO_LONG is
// returned, so that memory never holds more than max bytes of it.
enum class LineRead { LINE, END, TOO_LONG };
LineRead readLine(std::istream& in, std::string& text, size_t max = kMaxLineBytes);

// The names of every op the reader knows, for the help text.
std::string opNames(Reader reader = Reader::SCENARIO);

}  // namespace rtstat::scenario

#endif
