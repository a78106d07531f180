// The examples of docs/operations.md work as written: every ```sh block of
// the guide is run by sh -e, in order, against an rtstatd with a token file
// that played a small feed, with RTSTAT and RTSTAT_TOKEN_FILE set as the
// guide says. The curl examples end well without an error answer; the
// recipes for root (the token, the rules file beside the guide's
// prometheus.yml, checked by promtool) run on a scratch copy of /etc.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/DocBlocks.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/RawHttp.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::codeBlocks;
using rtstat_test::readFile;
using rtstat_test::replaceAll;

TEST(OperationsDocLive, EveryShellExampleRunsAsWritten) {
  rtstat_test::LiveServices services;
  ASSERT_TRUE(services.ok()) << services.error();
  const std::string dir = services.dir();
  const std::string source = std::getenv("RTSTAT_SOURCE_DIR");
  const std::string guide = readFile(source + "/docs/operations.md");
  const std::vector<std::string> blocks = codeBlocks(guide, "```sh");
  ASSERT_GE(blocks.size(), 6u);
  // The recipes' system paths, in the scratch directory: /etc, and the
  // installed guides (whose rules file is the source tree's).
  const auto scratch = [&](const std::string& text) {
    return replaceAll(replaceAll(text, "/etc/", dir + "/etc/"), "/usr/local/share/doc/rtstat/",
                      source + "/docs/");
  };
  std::string prometheusYml;
  for (const std::string& block : codeBlocks(guide, "```yaml")) {
    if (block.rfind("# prometheus.yml\n", 0) == 0) prometheusYml = block;
  }
  ASSERT_FALSE(prometheusYml.empty()) << "no prometheus.yml example";
  ASSERT_EQ(rtstat_test::runProgram({"mkdir", "-p", dir + "/etc/prometheus"}, 10000, "/dev/null", "/dev/null"), 0);
  std::ofstream(dir + "/etc/prometheus/prometheus.yml") << scratch(prometheusYml);

  const std::string token = dir + "/feed.token";
  std::ofstream(token) << "doc-example-token\n";
  ::chmod(token.c_str(), 0600);
  std::ofstream(dir + "/feed.jsonl") << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".shelf1", 2) << ","
                                     << alarm(2, 1, "", 4, 0, 1) << "," << alarm(3, 3, "", 1) << "]}\n"
                                     << "{\"op\":\"start\"}\n";
  Child server({bin("rtstatd"), "--naming", services.namingUri(), "--http", "127.0.0.1:0",
                "--http-token-file", token, dir + "/feed.jsonl"},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "fed", 20000).is_null()) << readFile(dir + "/rtstatd.err");
  const std::string address = waitForLine(dir + "/rtstatd.out", "ready", 0)["http"];

  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(blocks[i]);
    const std::string script = dir + "/example" + std::to_string(i) + ".sh";
    std::ofstream(script) << "cd '" << dir << "'\n" << scratch(blocks[i]);
    const std::string out = dir + "/example" + std::to_string(i) + ".out";
    const int status = rtstat_test::runProgram(
        // No proxy and no ~/.curlrc of the user's may send the requests elsewhere.
        {"env", "RTSTAT=http://" + address, "RTSTAT_TOKEN_FILE=" + token, "no_proxy=*",
         "NO_PROXY=*", "CURL_HOME=" + dir, "sh", "-e", script},
        30000, out, dir + "/example.err");
    const std::string answer = readFile(out);
    EXPECT_EQ(status, 0) << readFile(dir + "/example.err") << answer;
    if (blocks[i].find("$RTSTAT") == std::string::npos) continue;
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(answer.find("\"error\":"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"errors\":[{"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("33760"), std::string::npos) << answer;
  }
  // The token recipe made a private token of one line, as rtstatd wants it.
  struct stat made {};
  ASSERT_EQ(::stat((dir + "/etc/rtstat/feed.token").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 077, 0u);
  EXPECT_GE(made.st_size, 32);
  // The rules were copied where the configuration names them.
  EXPECT_EQ(readFile(dir + "/etc/prometheus/rtstat-rules.yml"),
            readFile(source + "/docs/prometheus/rtstat-rules.yml"));
  // The feed example's line was played.
  const int port = rtstat_test::portOf(address);
  EXPECT_EQ(rtstat_test::httpGet(port, "/api/v1/node?fdn=ne7").status, 200);
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
