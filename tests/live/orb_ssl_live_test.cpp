// rtstatd offering its service over the ORB's SSL transport alone, on
// loopback: a watch with a certificate of the CA gets the server's full
// query as its view; a watch without the transport, or trusting another CA,
// cannot query it and says so; files that cannot be used end either program
// with status 2 and the file's name before any service is asked. Neither
// program mentions the transport when it is not asked for, and a reload of
// the server takes its SSL endpoint for no change.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/TestCerts.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::asView;
using rtstat_live::bin;
using rtstat_live::expectOnceShows;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;
using rtstat_test::runProgram;

class OrbSslLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
    ASSERT_TRUE(certs.ok()) << certs.error();
  }
  std::vector<std::string> withNaming(std::vector<std::string> args) {
    args.push_back("--naming");
    args.push_back(services.namingUri());
    return args;
  }
  // The three --orb-ssl options with NAME.pem, NAME.key and CA.pem.
  std::vector<std::string> ssl(const std::string& name, const std::string& ca = "ca") {
    return {"--orb-ssl-cert", certs.path(name + ".pem"), "--orb-ssl-key",
            certs.path(name + ".key"), "--orb-ssl-ca", certs.path(ca + ".pem")};
  }
  static std::vector<std::string> joined(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  LiveServices services{{}};
  rtstat_test::TestCerts certs;
};

TEST_F(OrbSslLive, OnlyAWatchTrustingTheCaQueriesTheServer) {
  const std::string dir = services.dir();
  std::ostringstream feed;
  feed << "{\"op\":\"table\",\"set\":[";
  for (int i = 1; i <= 12; ++i) {
    feed << (i > 1 ? "," : "") << alarm(i, i % 4, ".shelf" + std::to_string(i % 3), 1 + i % 4);
  }
  feed << "]}\n{\"op\":\"start\"}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  std::ofstream(dir + "/feed.jsonl") << feed.str();

  Child server(
      withNaming(joined({bin("rtstatd"), "--no-channel", dir + "/feed.jsonl"}, ssl("server"))),
      dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "fed", 20000).is_null())
      << readFile(dir + "/rtstatd.err");
  const json expected = asView(waitForLine(dir + "/rtstatd.out", "getNEStatus", 0)["statuses"]);
  ASSERT_FALSE(expected.empty());

  expectOnceShows(withNaming(joined({"--server", "RtStat"}, ssl("client"))), dir, expected);

  // Without the transport the reference offers no port this watch can use;
  // trusting another CA, the server's certificate is refused.
  struct Case {
    const char* what;
    std::vector<std::string> ssl;
    std::string hint;
  };
  const Case cases[] = {
      {"no SSL", {}, "or it takes calls over the ORB's SSL transport alone: give --orb-ssl-cert"},
      {"another CA", ssl("client", "other-ca"),
       "its certificate is not of --orb-ssl-ca " + certs.path("other-ca.pem")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string err = dir + "/refused.err";
    const int status = runProgram(
        withNaming(joined({bin("rtstat-watch"), "--json", "--once", "--server", "RtStat"}, c.ssl)),
        20000, dir + "/refused.out", err);
    EXPECT_EQ(status, 2) << readFile(err);
    EXPECT_NE(readFile(err).find("server \"RtStat\" does not answer"), std::string::npos)
        << readFile(err);
    EXPECT_NE(readFile(err).find(c.hint), std::string::npos) << readFile(err);
    // Linked, not asked for, the transport stays silent: the error alone.
    EXPECT_EQ(readFile(err).find(" warning "), std::string::npos) << readFile(err);
    EXPECT_EQ(readFile(dir + "/refused.out"), "");
  }

  // The SSL endpoint is no -ORB option of the command line: a reload finds
  // nothing changed.
  server.signal(SIGHUP);
  EXPECT_TRUE(rtstat_live::waitForText(dir + "/rtstatd.err", "reloaded: nothing changed", 10000))
      << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(readFile(dir + "/rtstatd.err").find(" warning "), std::string::npos)
      << readFile(dir + "/rtstatd.err");
}

TEST_F(OrbSslLive, FilesThatCannotBeUsedEndEitherProgramWithStatusTwo) {
  const std::string d = certs.dir() + "/";
  struct Case {
    std::string program;
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rtstatd",
       {"--orb-ssl-cert", d + "missing.pem", "--orb-ssl-key", d + "server.key", "--orb-ssl-ca",
        d + "ca.pem"},
       "--orb-ssl-cert " + d + "missing.pem: No such file or directory"},
      {"rtstatd",
       {"--orb-ssl-cert", d + "server.pem", "--orb-ssl-key", d + "stray.key", "--orb-ssl-ca",
        d + "ca.pem"},
       "--orb-ssl-key " + d + "stray.key is not the key of the certificate"},
      {"rtstatd", joined(ssl("server"), {"--orb-ssl-endpoint", "localhost:4000"}),
       "--orb-ssl-endpoint localhost:4000: expected an IPv4 address"},
      {"rtstatd", {"--orb-ssl-cert", d + "server.pem"},
       "--orb-ssl-cert needs --orb-ssl-key and --orb-ssl-ca"},
      {"rtstatd", {"--orb-ssl-endpoint", "127.0.0.1:0"}, "--orb-ssl-endpoint needs --orb-ssl-cert"},
      {"rtstat-watch",
       {"--orb-ssl-cert", d + "client.pem", "--orb-ssl-key", d + "client.key", "--orb-ssl-ca",
        d + "ca.key"},
       "--orb-ssl-ca " + d + "ca.key: holds no PEM certificate"},
      {"rtstat-watch", {"--orb-ssl-ca", d + "ca.pem"},
       "--orb-ssl-ca needs --orb-ssl-cert and --orb-ssl-key"},
  };
  const std::string err = services.dir() + "/bad.err";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.error);
    std::vector<std::string> argv = withNaming({bin(c.program)});
    if (c.program == "rtstat-watch") argv.push_back("--once");
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(runProgram(argv, 20000, "", err), 2);
    EXPECT_NE(readFile(err).find(c.error), std::string::npos) << readFile(err);
  }
}

}  // namespace
