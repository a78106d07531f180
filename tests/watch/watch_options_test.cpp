// rtstat-watch's command line, from its option table: the values taken,
// the rules between options, and the usage errors word for word.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "watch/WatchOptions.h"

namespace {

using rtstat::live::ParsedArgs;
using rtstat::watch::WatchOptions;

// Puts the program name in front as argv[0] and passes pointers into args, which lives until
// parseWatchOptions returns.
ParsedArgs parse(std::vector<std::string> args, WatchOptions& options) {
  args.insert(args.begin(), "rtstat-watch");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return rtstat::watch::parseWatchOptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(WatchOptions, ValuesDefaultsAndOrbOptionsAreTaken) {
  WatchOptions o;
  // The -ORB option and its value are passed through to orbArgs, even between --server options,
  // while each --server adds to the list.
  ASSERT_EQ(parse({"--server", "A", "-ORBtraceLevel", "5", "--server", "B", "--json",
                   "--until-quiet", "2.5"},
                  o)
                .action,
            ParsedArgs::RUN);
  EXPECT_EQ(o.servers, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(o.json);
  EXPECT_DOUBLE_EQ(o.untilQuiet, 2.5);
  EXPECT_EQ(o.orbArgs, (std::vector<std::string>{"-ORBtraceLevel", "5"}));

  WatchOptions plain;
  ASSERT_EQ(parse({}, plain).action, ParsedArgs::RUN);
  // With no options the server list is RtStat; --channel alone, or --recording, leaves it empty
  // instead.
  EXPECT_EQ(plain.servers, std::vector<std::string>{"RtStat"});  // the default server
  WatchOptions channelOnly;
  ASSERT_EQ(parse({"--channel", "Top"}, channelOnly).action, ParsedArgs::RUN);
  EXPECT_TRUE(channelOnly.servers.empty());
  EXPECT_EQ(channelOnly.channel, "Top");
  WatchOptions web;
  ASSERT_EQ(parse({"--http", "[::1]:0", "--level-names", "critical,major"}, web).action,
            ParsedArgs::RUN);
  // The brackets around an IPv6 address are removed from the host, and port 0 is accepted.
  EXPECT_EQ(web.httpHost, "::1");
  EXPECT_EQ(web.httpPort, 0);
  EXPECT_EQ(web.levelNames, (std::vector<std::string>{"critical", "major"}));
  WatchOptions recording;
  ASSERT_EQ(parse({"--recording", "r.bin", "--json"}, recording).action, ParsedArgs::RUN);
  EXPECT_TRUE(recording.servers.empty());
}

TEST(WatchOptions, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An empty value counts as missing, a negative number of seconds is refused, a port above 65535
  // is refused, and an IPv6 address without brackets is refused, since its last colon cannot be
  // told from the port separator.
  const std::vector<Case> cases = {
      {{"feed.jsonl"}, "unknown argument feed.jsonl"},
      {{"--naming"}, "--naming needs a value"},
      {{"--naming", ""}, "--naming needs a value"},
      {{"--server", "a/b"}, "--server a/b: a name has no dot and no slash"},
      {{"--channel", "a.b"}, "--channel a.b: a name has no dot and no slash"},
      {{"--until-quiet", "soon"}, "--until-quiet needs a number of seconds, not soon"},
      {{"--until-quiet", "-1"}, "--until-quiet needs a number of seconds, not -1"},
      {{"--verify-every", "x"}, "--verify-every needs a number of seconds, not x"},
      {{"--recording", "r.bin", "--verify-every", "5"}, "--recording takes no service options"},
      {{"--recording", "r.bin", "--server", "A"}, "--recording takes no service options"},
      {{"--channel", "Top", "--once"}, "--once needs a --server to ask"},
      {{"--http", "8080"}, "--http 8080: give ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0"},
      {{"--http", "127.0.0.1:99999"},
       "--http 127.0.0.1:99999: give ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0"},
      {{"--http", "::1:80"}, "--http ::1:80: give ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0"},
      {{"--http", "127.0.0.1:0", "--once"}, "--once prints one view and serves nothing: no --http"},
      {{"--recording", "r.bin", "--http", "127.0.0.1:0"}, "--recording takes no service options"},
      {{"--level-names", "critical,,minor"},
       "--level-names critical,,minor: names are 1 to 16 printable characters without spaces, "
       "separated by commas"},
  };
  // Every case must stop at USAGE_ERROR with the exact message, and the arguments are printed as
  // the trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    WatchOptions o;
    const ParsedArgs p = parse(c.args, o);
    EXPECT_EQ(p.action, ParsedArgs::USAGE_ERROR);
    EXPECT_EQ(p.error, c.error);
  }
}

// A repeatable option is one line each in the file; the command line's
// --server replaces all of the file's, and the rules between options hold
// for the settings of both.
TEST(WatchOptions, TheConfigFileRepeatsKeysAndTheCommandLineReplacesThem) {
  // mkstemp replaces the XXXXXX with a unique suffix and creates the file; the descriptor is
  // closed because the file is written again by path.
  char path[] = "/tmp/rtstat-watch-conf.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary ofstream is flushed and closed at the end of this statement, so the parse below
  // reads the whole file.
  std::ofstream(path) << "server = A\nserver = B\njson = true\nuntil-quiet = 2.5\nverify-every = 30\n";

  WatchOptions fromFile;
  ParsedArgs p = parse({"--config", path}, fromFile);
  ASSERT_EQ(p.action, ParsedArgs::RUN) << p.error;
  EXPECT_EQ(fromFile.servers, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(fromFile.json);
  EXPECT_DOUBLE_EQ(fromFile.untilQuiet, 2.5);
  EXPECT_DOUBLE_EQ(fromFile.verifyEvery, 30);

  WatchOptions over;
  // The command line's --server C replaces the file's A and B instead of being added to them.
  p = parse({"--config", path, "--server", "C"}, over);
  ASSERT_EQ(p.action, ParsedArgs::RUN) << p.error;
  EXPECT_EQ(over.servers, std::vector<std::string>{"C"});

  WatchOptions clash;
  // The clash comes from the file's server and verify-every settings alone: the rules between
  // options also cover values taken from the file.
  p = parse({"--config", path, "--recording", "r.bin"}, clash);
  EXPECT_EQ(p.error, "--recording takes no service options");

  // The help gives every option at least two blanks before its text (what
  // help2man reads as the end of the option), on the next line if need be.
  EXPECT_NE(
      rtstat::watch::watchUsage().find("  --log-format FORMAT\n                      standard"),
      std::string::npos)
      << rtstat::watch::watchUsage();

  // Opening the path again truncates it; a config error is reported as path:line followed by the
  // key's message.
  std::ofstream(path) << "naming =\n";
  WatchOptions empty;
  EXPECT_EQ(parse({"--config", path}, empty).error, std::string(path) + ":1: naming needs a value");
  std::remove(path);
}

}  // namespace
