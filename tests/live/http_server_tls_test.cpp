// The HTTP server with a web configuration, as curl meets it: HTTPS with
// the test CA; a user's credentials before any route (401 with the Basic
// challenge otherwise, each refusal reported without the credentials),
// /healthz left open when asked; a certificate of another CA refused by
// curl; a client certificate required and verified; the configured headers
// on every answer.
#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/HttpServer.h"
#include "live/WebSecurity.h"
#include "support/LiveServices.h"
#include "support/TestCerts.h"

namespace {

using rtstat::live::HttpServer;
using rtstat::live::WebSecurity;

// The basic_auth_users entry gets this hash, while curl's -u sends the plain password, so a 200
// shows the server matched one against the other.
std::string bcrypt(const std::string& password) { return rtstat_test::bcryptHash(password); }

// What one run of curl left behind: its exit status, the status code it wrote, and the response
// headers it dumped.
struct Curl {
  int exit = -1;
  std::string status;  // "200", "401", or "000" when no answer came
  std::string head;
};

class HttpServerTls : public rtstat_test::TestCertsSuite {
 protected:
  // Writes the configuration into the certificate directory beside the files it names, loads it,
  // and starts a server on a free loopback port. An ASSERT failure here only returns from this
  // helper, which is why each test wraps the call in ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& config, bool openHealth) {
    const std::string path = certs->path("web.yml");
    std::ofstream(path) << config;
    auto web = std::make_shared<WebSecurity>();
    std::string error;
    ASSERT_TRUE(web->load(path, error)) << error;
    // Both routes and the security are set before start is called; /healthz is the route that
    // openHealth may leave without credentials.
    server = std::make_unique<HttpServer>();
    server->route({"GET", "/fast", "fast", [](const httplib::Request&, httplib::Response& res) {
                     res.set_content("fast", "text/plain");
                   }});
    server->route(
        {"GET", "/healthz", "health", [](const httplib::Request&, httplib::Response& res) {
           res.set_content("ok", "text/plain");
         }});
    HttpServer::Security security;
    security.web = web;
    security.openHealth = openHealth;
    security.refused = [this](const std::string& peer, const char* why) {
      std::lock_guard<std::mutex> lock(mutex);
      refusals.push_back(peer + " " + why);
    };
    server->secure(security);
    // Port 0 lets the system choose a port; curl reads the chosen one back through port().
    ASSERT_TRUE(server->start("127.0.0.1", 0, error)) << error;
  }
  // Runs curl against the server. -w writes only the status code to the output file, -o discards
  // the body, -D saves the headers, and --noproxy with -q keeps proxies and the user's curlrc out
  // of the request.
  Curl curl(const std::vector<std::string>& args, const std::string& path) {
    const std::string out = certs->path("curl.out");
    std::vector<std::string> argv = {"curl",        "-s",        "--noproxy",
                                     "*",           "-q",        "--max-time",
                                     "10",          "-D",        certs->path("curl.head"),
                                     "-o",          "/dev/null", "-w",
                                     "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(server->port()) + path);
    Curl c;
    c.exit = rtstat_test::runProgram(argv, 20000, out, certs->path("curl.err"));
    c.status = rtstat_test::readFile(out);
    c.head = rtstat_test::readFile(certs->path("curl.head"));
    return c;
  }
  std::unique_ptr<HttpServer> server;
  std::mutex mutex;
  std::vector<std::string> refusals;
};

// One server, with a user, an extra header and /healthz left open, serves every case in turn.
TEST_F(HttpServerTls, CredentialsAreCheckedOverTlsBeforeAnyRoute) {
  ASSERT_NO_FATAL_FAILURE(
      start("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
            "basic_auth_users:\n  alice: " +
                bcrypt("wonderland") +
                "\n"
                "http_server_config:\n  headers:\n    X-Frame-Options: DENY\n",
            true));
  const std::string ca = certs->path("ca.pem");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    int exit;
    std::string status;
  };
  // The no-such-path case expects 401, not 404, because credentials are checked before a route is
  // looked up. The other-CA case gets status 000 because the TLS handshake fails before any HTTP
  // answer.
  const std::vector<Case> cases = {
      {"the CA and credentials", {"--cacert", ca, "-u", "alice:wonderland"}, "/fast", 0, "200"},
      {"no credentials", {"--cacert", ca}, "/fast", 0, "401"},
      {"a wrong password", {"--cacert", ca, "-u", "alice:looking-glass"}, "/fast", 0, "401"},
      {"no credentials, no such path", {"--cacert", ca}, "/nowhere", 0, "401"},
      {"health left open", {"--cacert", ca}, "/healthz", 0, "200"},
      // curl: 60, the peer's certificate cannot be verified.
      {"another CA",
       {"--cacert", certs->path("other-ca.pem"), "-u", "alice:wonderland"},
       "/fast",
       60,
       "000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Curl got = curl(c.args, c.path);
    EXPECT_EQ(got.exit, c.exit) << rtstat_test::readFile(certs->path("curl.err"));
    EXPECT_EQ(got.status, c.status);
    if (c.status == "401") {
      EXPECT_NE(got.head.find("WWW-Authenticate: Basic"), std::string::npos) << got.head;
    }
    // Exit 0 means an HTTP answer arrived, 401s included, so the configured header must be on
    // refusals too.
    if (c.exit == 0) {
      EXPECT_NE(got.head.find("X-Frame-Options: DENY"), std::string::npos) << got.head;
    }
  }
  // There are three refusals for the three 401 cases, in order. Neither the open /healthz nor the
  // failed handshake adds one, and no entry carries the password.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(refusals,
            (std::vector<std::string>{"127.0.0.1 no credentials", "127.0.0.1 wrong credentials",
                                      "127.0.0.1 no credentials"}));
}

// This configuration has no users, so only the client certificate is asked for.
TEST_F(HttpServerTls, AClientCertificateIsRequiredAndVerified) {
  ASSERT_NO_FATAL_FAILURE(
      start("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
            "  client_auth_type: RequireAndVerifyClientCert\n"
            "  client_ca_file: ca.pem\n",
            false));
  const std::string ca = certs->path("ca.pem");
  EXPECT_EQ(curl({"--cacert", ca, "--cert", certs->path("client.pem"), "--key",
                  certs->path("client.key")},
                 "/fast")
                .status,
            "200");
  // Without a client certificate the handshake fails, so curl ends with a nonzero exit instead of
  // an HTTP status.
  EXPECT_NE(curl({"--cacert", ca}, "/fast").exit, 0);
  EXPECT_NE(curl({"--cacert", ca, "--cert", certs->path("other-client.pem"), "--key",
                  certs->path("other-client.key")},
                 "/fast")
                .exit,
            0);
  // The server goes on serving after the refusals.
  EXPECT_EQ(curl({"--cacert", ca, "--cert", certs->path("client.pem"), "--key",
                  certs->path("client.key")},
                 "/healthz")
                .status,
            "200");
}

}  // namespace
