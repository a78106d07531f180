// rtstatd with --web-config, as operators meet it: HTTPS with the test CA
// and a user's credentials, 401 without them (counted in
// rtstat_http_auth_failures_total and logged with the peer, never the
// password); the feed's bearer token still needed on top; a renewed
// certificate written over the old one served to the next connection
// without a restart; a real Prometheus scraping over HTTPS with its CA
// and basic auth; and the watch's web view behind the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/RawHttp.h"
#include "support/TestCerts.h"

namespace {

using nlohmann::json;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

class WebConfigLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
    dir = services.dir();
    ASSERT_TRUE(certs.ok()) << certs.error();
  }
  // curl's status for url ("000": no answer), its exit status in exit and
  // its standard error (-v) in err.
  std::string curl(std::vector<std::string> args, const std::string& url, int* exit = nullptr,
                   std::string* err = nullptr) {
    std::vector<std::string> argv = {"curl",        "-s", "-q", "--noproxy",        "*",
                                     "--max-time",  "10", "-o", dir + "/curl.body", "-w",
                                     "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    const int status = rtstat_test::runProgram(argv, 20000, dir + "/curl.out", dir + "/curl.err");
    if (exit != nullptr) *exit = status;
    if (err != nullptr) *err = readFile(dir + "/curl.err");
    return readFile(dir + "/curl.out");
  }
  LiveServices services;
  std::string dir;
  rtstat_test::TestCerts certs;
};

TEST_F(WebConfigLive, HttpsWithUsersTheTokenOnTopAndACertificateRenewedInPlace) {
  // The certificate in force is a copy that the test renews in place.
  ASSERT_EQ(std::system(("cp " + certs.path("server.pem") + " " + dir + "/tls.pem && cp " +
                         certs.path("server.key") + " " + dir + "/tls.key")
                            .c_str()),
            0);
  std::ofstream(dir + "/web.yml")
      << "tls_server_config:\n  cert_file: tls.pem\n  key_file: tls.key\n"
      << "basic_auth_users:\n  prom: " << rtstat_test::bcryptHash("s3cret") << "\n";
  std::ofstream(dir + "/token") << "feed-token\n";
  ASSERT_EQ(::chmod((dir + "/token").c_str(), 0600), 0);
  Child server({bin("rtstatd"), "--naming", services.namingUri(), "--http", "127.0.0.1:0",
                "--web-config", dir + "/web.yml", "--http-token-file", dir + "/token", "/dev/null"},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/rtstatd.err");
  const std::string base = "https://" + ready["http"].get<std::string>();
  const std::string ca = certs.path("ca.pem");

  EXPECT_EQ(curl({"--cacert", ca, "-u", "prom:s3cret"}, base + "/healthz"), "200")
      << readFile(dir + "/curl.body");
  EXPECT_EQ(curl({"--cacert", ca}, base + "/api/v1/nes"), "401");
  EXPECT_EQ(curl({"--cacert", ca, "-u", "prom:wrong-guess"}, base + "/healthz"), "401");
  int exit = 0;
  EXPECT_EQ(
      curl({"--cacert", certs.path("other-ca.pem"), "-u", "prom:s3cret"}, base + "/healthz", &exit),
      "000");
  EXPECT_EQ(exit, 60);  // curl: the server's certificate cannot be verified
  // The feed: the user's credentials and the bearer token, each in its
  // Authorization header.
  const std::string basic = "Authorization: Basic cHJvbTpzM2NyZXQ=";  // prom:s3cret
  const std::vector<std::string> feed = {
      "--cacert",          ca, "-H", "Content-Type: application/x-ndjson", "--data-binary",
      "{\"op\":\"start\"}"};
  std::vector<std::string> basicOnly = feed;
  basicOnly.insert(basicOnly.end(), {"-H", basic});
  EXPECT_EQ(curl(basicOnly, base + "/api/v1/feed"), "401");
  std::vector<std::string> both = basicOnly;
  both.insert(both.end(), {"-H", "Authorization: Bearer feed-token"});
  EXPECT_EQ(curl(both, base + "/api/v1/feed"), "200") << readFile(dir + "/curl.body");

  const std::string metrics = [&] {
    curl({"--cacert", ca, "-u", "prom:s3cret"}, base + "/metrics");
    return readFile(dir + "/curl.body");
  }();
  EXPECT_NE(metrics.find("rtstat_http_auth_failures_total 2"), std::string::npos) << metrics;
  const std::string log = readFile(dir + "/rtstatd.err");
  EXPECT_NE(log.find("HTTP request from 127.0.0.1 refused: no credentials"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong-guess"), std::string::npos);

  // Renewed in place: the next connection is served the new certificate.
  ASSERT_EQ(std::system(("cp " + certs.path("server2.pem") + " " + dir + "/tls.pem.new && cp " +
                         certs.path("server2.key") + " " + dir + "/tls.key.new && mv " + dir +
                         "/tls.key.new " + dir + "/tls.key && mv " + dir + "/tls.pem.new " + dir +
                         "/tls.pem")
                            .c_str()),
            0);
  std::string err;
  bool renewed = false;
  for (int i = 0; i < 40 && !renewed; ++i) {
    curl({"-v", "--cacert", ca, "-u", "prom:s3cret"}, base + "/healthz", nullptr, &err);
    renewed = err.find("CN=server2") != std::string::npos;
    if (!renewed) rtstat_live::sleepMs(250);
  }
  EXPECT_TRUE(renewed) << err << readFile(dir + "/rtstatd.err");

  // Prometheus scrapes over HTTPS with the CA and the user.
  const int promPort = rtstat_test::freeLoopbackPort();
  std::ofstream(dir + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: rtstatd\n    scheme: https\n"
      << "    tls_config:\n      ca_file: " << ca << "\n"
      << "    basic_auth:\n      username: prom\n      password: s3cret\n"
      << "    static_configs:\n      - targets: ['" << ready["http"].get<std::string>() << "']\n";
  Child prometheus(
      {"prometheus", "--config.file=" + dir + "/prometheus.yml",
       "--storage.tsdb.path=" + dir + "/prometheus-data",
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort),
       "--web.console.templates=" + dir, "--web.console.libraries=" + dir, "--log.level=warn"},
      dir + "/prometheus.out", dir + "/prometheus.err");
  ASSERT_TRUE(prometheus.started()) << "prometheus is not installed: run scripts/setup.sh";
  std::string up;
  for (int i = 0; i < 120; ++i) {
    up = rtstat_test::httpGet(
             promPort,
             "/api/v1/query?query=" +
                 rtstat_test::urlEncoded("up{job=\"rtstatd\"} == 1 and on() rtstat_channel_joined"))
             .body;
    if (up.find("\"result\":[{") != std::string::npos) break;
    rtstat_live::sleepMs(500);
  }
  EXPECT_NE(up.find("\"result\":[{"), std::string::npos) << up << readFile(dir + "/prometheus.err");

  EXPECT_EQ(prometheus.stop(20000), 0) << readFile(dir + "/prometheus.err");

  // The watch's web view takes the same file.
  Child watch({bin("rtstat-watch"), "--naming", services.namingUri(), "--json", "--http",
               "127.0.0.1:0", "--web-config", dir + "/web.yml"},
              dir + "/watch.out", dir + "/watch.err");
  ASSERT_TRUE(rtstat_live::waitForText(dir + "/watch.err", "web view on https://127.0.0.1:", 20000))
      << readFile(dir + "/watch.err");
  rtstat_live::sleepMs(100);
  const std::string said = readFile(dir + "/watch.err");
  const size_t at = said.find("web view on ") + 12;
  const std::string view = said.substr(at, said.find('\n', at) - at);
  EXPECT_EQ(curl({"--cacert", ca, "-u", "prom:s3cret"}, view + "api/v1/summary"), "200");
  EXPECT_EQ(curl({"--cacert", ca}, view + "api/v1/summary"), "401");
  EXPECT_EQ(watch.stop(20000), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
