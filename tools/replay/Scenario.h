// Reading and checking scenario lines of rtstat-replay.
//
// A scenario holds one JSON object per line; blank lines and lines whose
// first non-blank character is '#' are skipped. Every object names its "op";
// its keys are checked against the op's table (unknown keys, wrong types,
// missing required keys and numbers out of range are errors) before the op
// runs, so a rejected line has no effect.
#ifndef RTSTAT_TOOLS_REPLAY_SCENARIO_H
#define RTSTAT_TOOLS_REPLAY_SCENARIO_H

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace replay {

// A line that cannot be played; what() says what to fix.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(const std::string& what) : std::runtime_error(what) {}
};

// Parses one non-blank, non-comment line and checks it. Returns the object
// with every optional key filled in with its default.
nlohmann::json parseLine(const std::string& text);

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
  // True when the op must run with no other user of the library inside it.
  bool exclusive() const { return startsLibrary || stopsLibrary || createsTask; }
};
OpEffects effectsOf(const nlohmann::json& op);

// True for blank lines and comments.
bool isSkipped(const std::string& text);

// The names of every op, for the help text.
std::string opNames();

}  // namespace replay

#endif
