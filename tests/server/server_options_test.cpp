// rtstatd's command line, from its option table: the values taken, the
// usage errors (word for word: operators and scripts read them), and the
// options that go to the ORB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ServerOptions.h"

namespace {

using quilmlive::ParsedArgs;
using quilmserver::ServerOptions;

ParsedArgs parse(std::vector<std::string> args, ServerOptions& options) {
  args.insert(args.begin(), "rtstatd");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return quilmserver::parseServerOptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(ServerOptions, ValuesAndOrbOptionsAreTaken) {
  ServerOptions o;
  const ParsedArgs p = parse(
      {"--naming", "corbaloc::127.0.0.1:5/NameService", "-ORBtraceLevel", "5", "--name", "Edge",
       "--no-channel", "--store", "a.db", "--trace", "3", "--root", "/tmp/r", "--audit-every",
       "0.5", "--audit-repair", "feed.jsonl"},
      o);
  EXPECT_EQ(p.action, ParsedArgs::RUN) << p.error;
  EXPECT_EQ(o.naming, "corbaloc::127.0.0.1:5/NameService");
  EXPECT_EQ(o.name, "Edge");
  EXPECT_EQ(o.channel, "RtStatEvents");
  EXPECT_TRUE(o.noChannel);
  EXPECT_EQ(o.store, "a.db");
  EXPECT_EQ(o.traceLevel, 3);
  EXPECT_EQ(o.root, "/tmp/r");
  EXPECT_EQ(o.feed, "feed.jsonl");
  EXPECT_EQ(o.auditEvery, 0.5);
  EXPECT_TRUE(o.auditRepair);
  EXPECT_EQ(o.orbArgs, (std::vector<std::string>{"-ORBtraceLevel", "5"}));

  ServerOptions stdinFeed;
  EXPECT_EQ(parse({"-"}, stdinFeed).action, ParsedArgs::RUN);
  EXPECT_EQ(stdinFeed.feed, "-");
  EXPECT_EQ(stdinFeed.auditEvery, 600);
  EXPECT_FALSE(stdinFeed.auditRepair);
}

TEST(ServerOptions, UsageErrorsAndRequestsSayWhatTheyAre) {
  struct Case {
    std::vector<std::string> args;
    ParsedArgs::Action action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, ParsedArgs::USAGE_ERROR, "unknown option --bogus"},
      {{"--store"}, ParsedArgs::USAGE_ERROR, "--store needs a value"},
      {{"--store", ""}, ParsedArgs::USAGE_ERROR, "--store needs a file"},
      {{"--naming", ""}, ParsedArgs::USAGE_ERROR, "--naming needs a URI"},
      {{"--name", "a.b"},
       ParsedArgs::USAGE_ERROR,
       "--name takes a non-empty name without '.' or '/', got \"a.b\""},
      {{"--channel", ""},
       ParsedArgs::USAGE_ERROR,
       "--channel takes a non-empty name without '.' or '/', got \"\""},
      {{"--trace", "7"}, ParsedArgs::USAGE_ERROR, "--trace takes a level from 2 to 5, got \"7\""},
      {{"--root", ""}, ParsedArgs::USAGE_ERROR, "--root needs a directory"},
      {{"a.jsonl", "b.jsonl"}, ParsedArgs::USAGE_ERROR, "only one FEED may be given"},
      {{"--audit-every", "-1"}, ParsedArgs::USAGE_ERROR,
       "--audit-every needs a number of seconds, not -1"},
      {{"--audit-every", "10m"}, ParsedArgs::USAGE_ERROR,
       "--audit-every needs a number of seconds, not 10m"},
      {{"--bogus", "--help"}, ParsedArgs::USAGE_ERROR, "unknown option --bogus"},
      {{"feed", "-h"}, ParsedArgs::HELP, ""},
      {{"--version", "--bogus"}, ParsedArgs::VERSION, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServerOptions o;
    const ParsedArgs p = parse(c.args, o);
    EXPECT_EQ(p.action, c.action);
    EXPECT_EQ(p.error, c.error);
  }
  // The help lists every option of the table, between its two paragraphs.
  const std::string usage = quilmserver::serverUsage();
  EXPECT_NE(usage.find("  --store FILE    keep the current alarm table in this SQLite file "
                       "(created when\n                  missing, loaded at start)\n"),
            std::string::npos)
      << usage;
  EXPECT_EQ(usage.rfind("usage: rtstatd [--naming URI]", 0), 0u);
}

}  // namespace
