// The one writer of standard error: a program's lines, lines about an
// input line, verbatim text, and the library's trace lines, each written
// whole also when threads write at once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/Log.h"

namespace {

using quilmlive::Log;
using quilmlive::LogLevel;

TEST(Log, EachKindOfLineHasItsForm) {
  std::ostringstream out;
  Log log("rtstatd", out);
  log.write(LogLevel::Warning, "event channel RtStatEvents: cannot join");
  log.at(LogLevel::Error, "feed.jsonl:15", "invalid JSON");
  log.text("usage: rtstatd ...\n");
  quilmlive::LogTraceSink trace(log);
  trace.write(3, 16, "start-up done");
  EXPECT_EQ(out.str(),
            "rtstatd: event channel RtStatEvents: cannot join\n"
            "feed.jsonl:15: invalid JSON\n"
            "usage: rtstatd ...\n"
            "rtstatd: trace 3: start-up done\n");
}

TEST(Log, LinesOfSeveralThreadsNeverInterleave) {
  std::ostringstream out;
  Log log("w", out);
  const std::string text(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.info(text);
    });
  }
  for (std::thread& t : threads) t.join();
  std::istringstream in(out.str());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line, "w: " + text);
    ++lines;
  }
  EXPECT_EQ(lines, 800);
}

}  // namespace
