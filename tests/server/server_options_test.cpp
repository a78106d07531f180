// rtstatd's command line, from its option table: the values taken, the
// usage errors (word for word: operators and scripts read them), and the
// options that go to the ORB; its configuration file under the command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "server/HaLease.h"
#include "server/ServerOptions.h"

namespace {

using rtstat::live::ParsedArgs;
using rtstat::server::ServerOptions;

ParsedArgs parse(std::vector<std::string> args, ServerOptions& options) {
  args.insert(args.begin(), "rtstatd");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return rtstat::server::parseServerOptions(static_cast<int>(argv.size()), argv.data(), options);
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

  ServerOptions http;
  ASSERT_EQ(parse({"--http", "[::1]:0", "--http-token-file", "t", "--metrics-per-ne", "20"}, http).action,
            ParsedArgs::RUN);
  EXPECT_EQ(http.http, "[::1]:0");
  EXPECT_EQ(http.httpTokenFile, "t");
  EXPECT_EQ(http.metricsPerNe, 20);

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
      {{"--store", ""}, ParsedArgs::USAGE_ERROR, "--store needs a file or a URI"},
      {{"--store", "a.db", "--ha-node", "n1"}, ParsedArgs::USAGE_ERROR,
       "--ha-node needs a PostgreSQL --store (postgresql://... or postgres://...)"},
      {{"--store", "postgres://h/db", "--ha-node", std::string(64, 'n')}, ParsedArgs::USAGE_ERROR,
       "--ha-node takes a name of 1 to 63 bytes without control characters, got \"" +
           std::string(64, 'n') + "\""},
      {{"--store", "postgresql://h/db", "--ha-node", "n1", "--ha-lease", "2"},
       ParsedArgs::USAGE_ERROR,
       "--ha-lease and --ha-renew: the lease time (2000 ms) must be at least twice the renewal "
       "interval plus the margin (2333 ms), so that one late renewal does not stop the active "
       "node"},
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
      {{"--http", "localhost:9100"},
       ParsedArgs::USAGE_ERROR,
       "--http localhost:9100: give ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0"},
      {{"--http", "127.0.0.1:0", "--metrics-per-ne", "10001"},
       ParsedArgs::USAGE_ERROR,
       "--metrics-per-ne takes a number from 0 to 10000, got \"10001\""},
      {{"--http-token-file", "t"}, ParsedArgs::USAGE_ERROR, "--http-token-file needs --http"},
      {{"--metrics-per-ne", "3"}, ParsedArgs::USAGE_ERROR, "--metrics-per-ne needs --http"},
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
  const std::string usage = rtstat::server::serverUsage();
  EXPECT_NE(usage.find("  --store FILE|URI\n                  keep the current alarm table in this "
                       "SQLite file (created when\n                  missing, loaded at start)"),
            std::string::npos)
      << usage;
  EXPECT_EQ(usage.rfind("usage: rtstatd [--config FILE] [--naming URI]", 0), 0u);
  // A label longer than the column puts its help on the next line.
  EXPECT_NE(usage.find("  --log-format FORMAT\n                  standard error's lines"),
            std::string::npos)
      << usage;
}

// A configuration file in a directory of the test's own.
class ServerConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rtstat-config.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
  std::string write(const std::string& text) {
    const std::string path = m_dir + "/rtstatd.conf";
    std::ofstream(path) << text;
    return path;
  }
  std::string m_dir;
};

TEST_F(ServerConfig, TheFileSetsOptionsAndTheCommandLineWins) {
  const std::string conf = write(
      "# rtstatd\n"
      "\n"
      "naming = corbaname::127.0.0.1:5#ctx\n"  // '#' inside a value is no comment
      "   name=Edge   \r\n"
      "  # indented comment\n"
      "no-channel = true\n"
      "store = /var/lib/rtstat/alarms.db\n"
      "trace = 3\n"
      "log-format = json\n"
      "http = [::1]:9464\n"
      "http-token-file = /etc/rtstat/feed.token\n"
      "metrics-per-ne = 20\n"
      "audit-every = 120\n"
      "audit-repair = true\n"
      "feed = /etc/rtstat/feed.jsonl\n");
  ServerOptions o;
  ParsedArgs p = parse({"--config", conf}, o);
  ASSERT_EQ(p.action, ParsedArgs::RUN) << p.error;
  EXPECT_EQ(o.naming, "corbaname::127.0.0.1:5#ctx");
  EXPECT_EQ(o.name, "Edge");
  EXPECT_TRUE(o.noChannel);
  EXPECT_EQ(o.store, "/var/lib/rtstat/alarms.db");
  EXPECT_EQ(o.traceLevel, 3);
  EXPECT_EQ(o.logFormat, rtstat::live::LogFormat::Json);
  EXPECT_EQ(o.feed, "/etc/rtstat/feed.jsonl");
  EXPECT_EQ(o.http, "[::1]:9464");
  EXPECT_EQ(o.httpTokenFile, "/etc/rtstat/feed.token");
  EXPECT_EQ(o.metricsPerNe, 20);
  EXPECT_DOUBLE_EQ(o.auditEvery, 120);
  EXPECT_TRUE(o.auditRepair);

  // The command line replaces what it gives, the feed included, wherever
  // --config stands; "false" leaves a flag as it is.
  ServerOptions over;
  p = parse({"--name", "Core", "--config", conf, "--log-format", "text", "-", "-ORBtraceLevel", "5"},
            over);
  ASSERT_EQ(p.action, ParsedArgs::RUN) << p.error;
  EXPECT_EQ(over.name, "Core");
  EXPECT_EQ(over.logFormat, rtstat::live::LogFormat::Text);
  EXPECT_EQ(over.feed, "-");
  EXPECT_EQ(over.store, "/var/lib/rtstat/alarms.db");
  EXPECT_EQ(over.orbArgs, (std::vector<std::string>{"-ORBtraceLevel", "5"}));
  // An HA node's keys.
  ServerOptions node;
  ASSERT_EQ(parse({"--config", write("store = postgresql://db1/rtstat\nha-node = nms-a\n"
                                     "ha-lease = 6\nha-renew = 2\n")},
                  node)
                .action,
            ParsedArgs::RUN);
  EXPECT_EQ(node.haNode, "nms-a");
  EXPECT_EQ(rtstat::server::leaseTimingOf(node).leaseTime.count(), 6000);
  EXPECT_EQ(rtstat::server::leaseTimingOf(node).renewInterval.count(), 2000);
  ServerOptions off;
  ASSERT_EQ(parse({"--config", write("no-channel = false\n")}, off).action, ParsedArgs::RUN);
  EXPECT_FALSE(off.noChannel);
}

TEST_F(ServerConfig, AnUnknownKeyOrABadValueIsFileLineMessage) {
  struct Case {
    std::string text;
    std::vector<std::string> args;  // after --config FILE
    std::string error;              // after "FILE:"
  };
  const std::vector<Case> cases = {
      {"name = A\nbogus = 1\n", {}, "2: unknown key \"bogus\""},
      {"--naming = x\n", {}, "1: unknown key \"--naming\""},
      {"config = other.conf\n", {}, "1: unknown key \"config\""},
      {"help = true\n", {}, "1: unknown key \"help\""},
      {"# a\nnaming\n", {}, "2: expected KEY = VALUE, got \"naming\""},
      {" = 5\n", {}, "1: a setting needs a key before '='"},
      {"trace = 7\n", {}, "1: --trace takes a level from 2 to 5, got \"7\""},
      {"no-channel = yes\n", {}, "1: no-channel is a flag: true or false, got \"yes\""},
      {"store =\n", {}, "1: --store needs a file or a URI"},
      {"feed =\n", {}, "1: feed needs a value"},
      {"feed = a\nfeed = b\n", {}, "2: feed is given twice, first on line 1"},
      // A key once: a flag's later "false" never leaves it set unnoticed.
      {"no-channel = true\nno-channel = false\n", {}, "2: no-channel is given twice, first on line 1"},
      {"name = A\n# b\nname = A\n", {}, "3: name is given twice, first on line 1"},
      {"name = A\nname = B\n", {"--name", "C"}, "2: name is given twice, first on line 1"},
      {"log-format = xml\n", {}, "1: --log-format takes text or json, got \"xml\""},
      {"http = localhost:80\n",
       {},
       "1: --http localhost:80: give ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0"},
      {"http = 127.0.0.1:0\nmetrics-per-ne = many\n",
       {},
       "2: --metrics-per-ne takes a number from 0 to 10000, got \"many\""},
      // A value the command line replaces is still checked.
      {"name = a.b\n",
       {"--name", "ok"},
       "1: --name takes a non-empty name without '.' or '/', got \"a.b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string conf = write(c.text);
    std::vector<std::string> args = {"--config", conf};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerOptions o;
    const ParsedArgs p = parse(args, o);
    EXPECT_EQ(p.action, ParsedArgs::USAGE_ERROR);
    EXPECT_EQ(p.error, conf + ":" + c.error);
  }
  // The file itself.
  ServerOptions o;
  ParsedArgs p = parse({"--config", m_dir + "/missing.conf"}, o);
  EXPECT_EQ(p.error, m_dir + "/missing.conf: cannot read the configuration file: No such file or directory");
  p = parse({"--config", m_dir}, o);
  EXPECT_EQ(p.error, m_dir + ": cannot read the configuration file: not a regular file (a directory)");
  // A FIFO without a writer is refused, not waited on.
  const std::string fifo = m_dir + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  p = parse({"--config", fifo}, o);
  EXPECT_EQ(p.error, fifo + ": cannot read the configuration file: not a regular file (a FIFO)");
  p = parse({"--config", "a.conf", "--config", "b.conf"}, o);
  EXPECT_EQ(p.error, "only one --config may be given");
  p = parse({"--config"}, o);
  EXPECT_EQ(p.error, "--config needs a file");
  // --help answers before the file is read.
  EXPECT_EQ(parse({"--config", m_dir + "/missing.conf", "--help"}, o).action, ParsedArgs::HELP);
}

}  // namespace
