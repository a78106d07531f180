// Fuzzes the scenario reader of rtstat-replay: every input is a scenario,
// read line by line as rtstat-replay reads it (the bytes checked, then
// replay::parseLine), and every line it accepts is played through the
// reference host and the library. The reader may reject a line only with
// ScenarioError; nothing may crash, hang or trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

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
  replay::Options options;
  options.traceLevel = 2;  // every trace line is formatted and printed
  replay::Replay host(options, out);
  std::string text;
  long line = 0;
  // A small longest line, so that inputs reach the reader's dropping of
  // longer ones.
  replay::LineRead read;
  while ((read = replay::readLine(in, text, 4096)) != replay::LineRead::END) {
    ++line;
    if (read == replay::LineRead::TOO_LONG) continue;
    nlohmann::json op;
    try {
      const size_t start = replay::checkLineBytes(text, line);
      if (start > 0) text.erase(0, start);
      if (replay::isSkipped(text)) continue;
      op = replay::parseLine(text);
    } catch (const replay::ScenarioError&) {
      continue;  // rejected with a message, as rtstat-replay reports it
    }
    host.run(op, line);
  }
  return 0;
}
