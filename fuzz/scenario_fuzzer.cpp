// Fuzzes the scenario reader of rtstat-replay: every input is a scenario,
// read line by line as rtstat-replay reads it (the bytes checked, then
// rtstat::scenario::parseLine), and every line it accepts is played through the
// reference host and the library. The reader may reject a line only with
// ScenarioError; nothing may crash, hang or trip a sanitizer. Each line also
// goes to the fast reader of alarm lines (scenario/CheckedOp.h), which must
// take only lines that parseLine accepts, and give what parseLine gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "scenario/CheckedOp.h"
#include "scenario/Replay.h"
#include "scenario/Scenario.h"

namespace {

// Swallows the program's output (formatted all the same).
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("QUILM_ROOT");  // the dump ops only trace
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  NullBuffer buffer;
  std::ostream out(&buffer);
  rtstat::scenario::Options options;
  options.traceLevel = 2;  // every trace line is formatted and printed
  rtstat::scenario::Replay host(options, out);
  std::string text;
  long line = 0;
  // A small longest line, so that inputs reach the reader's dropping of
  // longer ones.
  rtstat::scenario::LineRead read;
  while ((read = rtstat::scenario::readLine(in, text, 4096)) != rtstat::scenario::LineRead::END) {
    ++line;
    if (read == rtstat::scenario::LineRead::TOO_LONG) continue;
    nlohmann::json op;
    rtstat::scenario::CheckedOp fast;
    bool took = false;
    try {
      const size_t start = rtstat::scenario::checkLineBytes(text, line);
      if (start > 0) text.erase(0, start);
      if (rtstat::scenario::isSkipped(text)) continue;
      took = rtstat::scenario::readAlarmLineFast(text, fast);
      op = rtstat::scenario::parseLine(text);
    } catch (const rtstat::scenario::ScenarioError& e) {
      if (took) {
        std::fprintf(stderr, "the fast reader took a line that parseLine refuses: %s\n", e.what());
        std::abort();
      }
      continue;  // rejected with a message, as rtstat-replay reports it
    }
    if (took && !(rtstat::scenario::toCheckedOp(nlohmann::json(op)) == fast)) {
      std::fprintf(stderr, "the fast reader and parseLine differ on line %ld\n", line);
      std::abort();
    }
    host.run(op, line);
  }
  return 0;
}
