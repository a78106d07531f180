// The one writer of standard error: each format (text, JSON, either for the
// journal) with every level, lines about an input line and a peer (fields of
// their own in JSON), the library's trace lines, control characters and
// bytes that are not UTF-8 (never raw in a text line), the level filter,
// and lines of several threads written whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/Log.h"

namespace {

using rtstat::live::Log;
using rtstat::live::LogFormat;
using rtstat::live::LogLevel;
using std::chrono::system_clock;

// 2026-12-13T05:41:21.123Z
system_clock::time_point fixedTime() {
  // Milliseconds since the Unix epoch; the trailing 123 becomes the .123 fraction of every
  // timestamp below.
  return system_clock::time_point(std::chrono::milliseconds(1797140481123LL));
}

// The same messages through a log of each format.
std::string writeAll(LogFormat format, bool journal) {
  // Lines go to a string stream instead of standard error, so each format's output can be compared
  // whole.
  std::ostringstream out;
  Log log("rtstatd", out);
  // A fixed clock makes every timestamp the same and the expected text exact.
  log.setClock(fixedTime);
  log.setFormat(format);
  log.setJournal(journal);
  log.info("event channel RtStatEvents: joined");
  // The location has the form "file:line". Text puts it before the message; JSON splits it into a
  // file field and a numeric line field, 15.
  log.at(LogLevel::Error, "feed.jsonl:15", "invalid JSON");
  // The embedded newline is written as backslash-n in both formats, which keeps the message on one
  // line.
  log.warning("two\nlines");
  // Text shows the context string before the message. JSON drops it and writes the request and
  // peer fields after message, in the order given.
  log.write(LogLevel::Warning, "POST /api/v1/feed from 127.0.0.1",
            {{"request", "POST /api/v1/feed"}, {"peer", "127.0.0.1"}}, "1 of 2 lines refused");
  // Trace levels map to log levels: 2 becomes debug and 4 becomes warning. The second argument,
  // 16, appears in neither format.
  rtstat::live::LogTraceSink trace(log);
  trace.write(2, 16, "detail \"quoted\"");
  // The byte 0xff is not UTF-8. Text writes it as \xff, and JSON writes the replacement character
  // U+FFFD.
  trace.write(4, 16, "beyond \xff range");
  return out.str();
}

// In journal mode the timestamp is dropped and each line starts with its syslog priority: <3>
// error, <4> warning, <6> info, <7> debug.
TEST(Log, EachFormatWritesEveryLevelOneLineAMessage) {
  struct Case {
    LogFormat format;
    bool journal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {LogFormat::Text, false,
       "2026-12-13T05:41:21.123Z info rtstatd: event channel RtStatEvents: joined\n"
       "2026-12-13T05:41:21.123Z error rtstatd: feed.jsonl:15: invalid JSON\n"
       "2026-12-13T05:41:21.123Z warning rtstatd: two\\nlines\n"
       "2026-12-13T05:41:21.123Z warning rtstatd: POST /api/v1/feed from 127.0.0.1: 1 of 2 "
       "lines refused\n"
       "2026-12-13T05:41:21.123Z debug rtstatd: trace 2: detail \"quoted\"\n"
       "2026-12-13T05:41:21.123Z warning rtstatd: trace 4: beyond \\xff range\n"},
      {LogFormat::Text, true,
       "<6>info rtstatd: event channel RtStatEvents: joined\n"
       "<3>error rtstatd: feed.jsonl:15: invalid JSON\n"
       "<4>warning rtstatd: two\\nlines\n"
       "<4>warning rtstatd: POST /api/v1/feed from 127.0.0.1: 1 of 2 lines refused\n"
       "<7>debug rtstatd: trace 2: detail \"quoted\"\n"
       "<4>warning rtstatd: trace 4: beyond \\xff range\n"},
      {LogFormat::Json, false,
       R"({"time":"2026-12-13T05:41:21.123Z","level":"info","program":"rtstatd","message":"event channel RtStatEvents: joined"})"
       "\n"
       R"({"time":"2026-12-13T05:41:21.123Z","level":"error","program":"rtstatd","message":"invalid JSON","file":"feed.jsonl","line":15})"
       "\n"
       R"({"time":"2026-12-13T05:41:21.123Z","level":"warning","program":"rtstatd","message":"two\nlines"})"
       "\n"
       R"({"time":"2026-12-13T05:41:21.123Z","level":"warning","program":"rtstatd","message":"1 of 2 lines refused","request":"POST /api/v1/feed","peer":"127.0.0.1"})"
       "\n"
       R"({"time":"2026-12-13T05:41:21.123Z","level":"debug","program":"rtstatd","message":"trace 2: detail \"quoted\""})"
       "\n"
       R"({"time":"2026-12-13T05:41:21.123Z","level":"warning","program":"rtstatd","message":"trace 4: beyond )"
       "\xef\xbf\xbd"
       R"( range"})"
       "\n"},
      {LogFormat::Json, true,
       R"(<6>{"level":"info","program":"rtstatd","message":"event channel RtStatEvents: joined"})"
       "\n"
       R"(<3>{"level":"error","program":"rtstatd","message":"invalid JSON","file":"feed.jsonl","line":15})"
       "\n"
       R"(<4>{"level":"warning","program":"rtstatd","message":"two\nlines"})"
       "\n"
       R"(<4>{"level":"warning","program":"rtstatd","message":"1 of 2 lines refused","request":"POST /api/v1/feed","peer":"127.0.0.1"})"
       "\n"
       R"(<7>{"level":"debug","program":"rtstatd","message":"trace 2: detail \"quoted\""})"
       "\n"
       R"(<4>{"level":"warning","program":"rtstatd","message":"trace 4: beyond )"
       "\xef\xbf\xbd"
       R"( range"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format == LogFormat::Json ? "json" : "text") +
                 (c.journal ? ", journal" : ""));
    EXPECT_EQ(writeAll(c.format, c.journal), c.expected);
  }
}

// Bytes of input lines, names and configuration files in a message: a text
// line never carries a control character or raw binary, so that none can
// move a terminal's cursor, clear it, or forge a line of its own.
TEST(Log, TextLinesEscapeControlCharactersAndBytesThatAreNotUtf8) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"no\x1b[2Jsuch\r2026-12-13T05:41:21.123Z info rtstatd: fine",
       "no\\x1b[2Jsuch\\r2026-12-13T05:41:21.123Z info rtstatd: fine"},
      {"server a\nb", "server a\\nb"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"tab\tbell\x07" "del\x7f", "tab\\tbell\\x07del\\x7f"},
      {"csi \xc2\x9b" "2J", "csi \\u009b2J"},  // U+009B, a C1 control
      {"junk \xff\xfe\xc3", "junk \\xff\\xfe\\xc3"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
      {"UTF-8 stays: \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94 back\\slash",
       "UTF-8 stays: \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94 back\\slash"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Log log("rtstatd", out);
    log.setClock(fixedTime);
    // The location is escaped too: ESC in "conf\x1b:3" appears as \x1b.
    log.at(LogLevel::Error, "conf\x1b:3", c.message);
    // plain writes only the program name and the message, with no time or level.
    log.plain(c.message);
    EXPECT_EQ(out.str(), "2026-12-13T05:41:21.123Z error rtstatd: conf\\x1b:3: " + c.shown +
                             "\nrtstatd: " + c.shown + "\n");
    // JSON escapes them itself: the message stays what it was.
    std::ostringstream json;
    Log jsonLog("rtstatd", json);
    jsonLog.setFormat(LogFormat::Json);
    // JSON output is not compared exactly. The loop checks that no byte before the final newline
    // is below 0x20, so every control character was escaped.
    jsonLog.error(c.message);
    const std::string written = json.str();
    ASSERT_EQ(written.back(), '\n');
    for (size_t i = 0; i + 1 < written.size(); ++i) {
      EXPECT_GE(static_cast<unsigned char>(written[i]), 0x20) << written;
    }
  }
}

TEST(Log, LinesBelowTheLevelAreDropped) {
  std::ostringstream out;
  Log log("rtstatd", out);
  log.setClock(fixedTime);
  // At Warning, debug and info lines are dropped; lowering the level to Debug lets d2 through at
  // once.
  log.setLevel(LogLevel::Warning);
  log.debug("d");
  log.info("i");
  log.warning("w");
  log.error("e");
  log.setLevel(LogLevel::Debug);
  log.debug("d2");
  EXPECT_EQ(out.str(),
            "2026-12-13T05:41:21.123Z warning rtstatd: w\n"
            "2026-12-13T05:41:21.123Z error rtstatd: e\n"
            "2026-12-13T05:41:21.123Z debug rtstatd: d2\n");
  LogLevel level = LogLevel::Info;
  // An empty string means success, and the level is set; an unknown name returns the message
  // shown.
  EXPECT_EQ(rtstat::live::takeLogLevel("debug", level), "");
  EXPECT_EQ(level, LogLevel::Debug);
  EXPECT_EQ(rtstat::live::takeLogLevel("verbose", level),
            "--log-level takes error, warning, info or debug, got \"verbose\"");
}

TEST(Log, TimesAreUtcWithMillisecondsAndFormatsAreNamed) {
  EXPECT_EQ(rtstat::live::rfc3339(fixedTime()), "2026-12-13T05:41:21.123Z");
  EXPECT_EQ(rtstat::live::rfc3339(system_clock::time_point(std::chrono::milliseconds(5))),
            "1970-01-01T00:00:00.005Z");
  // One millisecond before the epoch gives .999 of the day before, so the split into seconds
  // rounds toward the past rather than toward zero.
  EXPECT_EQ(rtstat::live::rfc3339(system_clock::time_point(std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999Z");

  LogFormat format = LogFormat::Text;
  EXPECT_EQ(rtstat::live::takeLogFormat("json", format), "");
  EXPECT_EQ(format, LogFormat::Json);
  EXPECT_EQ(rtstat::live::takeLogFormat("text", format), "");
  EXPECT_EQ(format, LogFormat::Text);
  // Format names must match case for case, so "JSON" is refused.
  EXPECT_EQ(rtstat::live::takeLogFormat("JSON", format),
            "--log-format takes text or json, got \"JSON\"");
}

// JOURNAL_STREAM counts only when it names the very file standard error is
// open on: a child sent elsewhere inherits the variable.
TEST(Log, TheJournalIsRecognisedByItsDeviceAndInode) {
  // A temporary file gives a real descriptor with a device and an inode to match against.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  struct stat st {};
  ASSERT_EQ(::fstat(fileno(file), &st), 0);
  // The variable's form is device:inode, both in decimal.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Same device with the inode one higher names a different file, so it does not match.
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(rtstat::live::isJournalStream(fileno(file), mine.c_str()));
  EXPECT_FALSE(rtstat::live::isJournalStream(fileno(file), other.c_str()));
  // An unset variable (null), an empty one, or one with trailing characters does not name the
  // journal.
  EXPECT_FALSE(rtstat::live::isJournalStream(fileno(file), nullptr));
  EXPECT_FALSE(rtstat::live::isJournalStream(fileno(file), ""));
  EXPECT_FALSE(rtstat::live::isJournalStream(fileno(file), (mine + "x").c_str()));
  std::fclose(file);
}

TEST(Log, LinesOfSeveralThreadsNeverInterleave) {
  std::ostringstream out;
  Log log("w", out);
  log.setClock(fixedTime);
  const std::string text(200, 'x');
  std::vector<std::thread> threads;
  // Four threads write 200 identical lines each. After all are joined, every one of the 800 lines
  // must be whole and unchanged.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.info(text);
    });
  }
  for (std::thread& t : threads) t.join();
  std::istringstream in(out.str());
  std::string line;
  int lines = 0;
  // ASSERT stops at the first line that two writes broke or merged.
  while (std::getline(in, line)) {
    ASSERT_EQ(line, "2026-12-13T05:41:21.123Z info w: " + text);
    ++lines;
  }
  EXPECT_EQ(lines, 800);
}

}  // namespace
