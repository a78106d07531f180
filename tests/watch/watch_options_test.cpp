// rtstat-watch's command line, from its option table: the values taken,
// the rules between options, and the usage errors word for word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch/WatchOptions.h"

namespace {

using quilmlive::ParsedArgs;
using quilmwatch::WatchOptions;

ParsedArgs parse(std::vector<std::string> args, WatchOptions& options) {
  args.insert(args.begin(), "rtstat-watch");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return quilmwatch::parseWatchOptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(WatchOptions, ValuesDefaultsAndOrbOptionsAreTaken) {
  WatchOptions o;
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
  EXPECT_EQ(plain.servers, std::vector<std::string>{"RtStat"});  // the default server
  WatchOptions channelOnly;
  ASSERT_EQ(parse({"--channel", "Top"}, channelOnly).action, ParsedArgs::RUN);
  EXPECT_TRUE(channelOnly.servers.empty());
  EXPECT_EQ(channelOnly.channel, "Top");
  WatchOptions recording;
  ASSERT_EQ(parse({"--recording", "r.bin", "--json"}, recording).action, ParsedArgs::RUN);
  EXPECT_TRUE(recording.servers.empty());
}

TEST(WatchOptions, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    WatchOptions o;
    const ParsedArgs p = parse(c.args, o);
    EXPECT_EQ(p.action, ParsedArgs::USAGE_ERROR);
    EXPECT_EQ(p.error, c.error);
  }
}

}  // namespace
