// The watch's web view over HTTPS with users, in a real browser: the watch
// serves --http with a web configuration (a certificate of a test CA, one
// user), headless chromium trusts that certificate by its key's hash and
// sends the user's credentials, loads the page and receives its event
// stream: alarms posted after the load show without a reload, also after a
// SIGHUP has made the watch read its web configuration again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/HeadlessBrowser.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/TestCerts.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_live::waitForText;
using rtstat_test::Child;
using rtstat_test::HeadlessBrowser;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

// A feed the test keeps open: the server sees no end until it is closed.
class Feed {
 public:
  explicit Feed(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    m_fd = ::open(path.c_str(), O_RDWR);  // does not wait for the reader
  }
  ~Feed() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool write(const std::string& lines) {
    return m_fd >= 0 &&
           ::write(m_fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  }

 private:
  int m_fd = -1;
};

// The base64 SHA-256 of a certificate's public key, as chromium's
// --ignore-certificate-errors-spki-list takes it; "" when openssl failed.
std::string spkiHash(const std::string& certPath) {
  const std::string command = "openssl x509 -pubkey -noout -in '" + certPath +
                              "' | openssl pkey -pubin -outform der"
                              " | openssl dgst -sha256 -binary | openssl base64 -A";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return "";
  char buffer[128] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  return ::pclose(out) == 0 ? std::string(buffer, n) : "";
}

const char kTotals[] =
    "JSON.stringify([...document.querySelectorAll('.total .num')].map(e => Number(e.textContent)))";

TEST(WatchWebTls, TheBrowserLoadsTheViewOverHttpsWithAUserAndFollowsItsStream) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  rtstat_test::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  const std::string dir = services.dir();
  const std::string hash = spkiHash(certs.path("server.pem"));
  ASSERT_FALSE(hash.empty());
  std::ofstream(dir + "/web.yml") << "tls_server_config:\n  cert_file: " << certs.path("server.pem")
                                  << "\n  key_file: " << certs.path("server.key")
                                  << "\nbasic_auth_users:\n  viewer: "
                                  << rtstat_test::bcryptHash("secret") << "\n";

  Feed feed(dir + "/feed");
  Child server({bin("rtstatd"), "--naming", services.namingUri(), "-"}, dir + "/rtstatd.out",
               dir + "/rtstatd.err", dir + "/feed");
  std::ostringstream start;
  start << "{\"op\":\"table\",\"set\":[";
  for (int i = 1; i <= 20; ++i) {
    start << (i > 1 ? "," : "") << alarm(i, i % 6, ".s" + std::to_string(i % 3), 1 + i % 4);
  }
  start << "]}\n{\"op\":\"start\"}\n";
  ASSERT_TRUE(feed.write(start.str()));
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "ready", 20000).is_null())
      << readFile(dir + "/rtstatd.err");

  Child watch({bin("rtstat-watch"), "--naming", services.namingUri(), "--json", "--http",
               "127.0.0.1:0", "--web-config", dir + "/web.yml"},
              dir + "/watch.out", dir + "/watch.err");
  ASSERT_TRUE(waitForText(dir + "/watch.err", "/\n", 20000)) << readFile(dir + "/watch.err");
  const std::string err = readFile(dir + "/watch.err");
  const size_t at = err.find("web view on https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string url = err.substr(at + 12, err.find('\n', at) - at - 12);
  ASSERT_FALSE(waitForLine(dir + "/watch.out", "view", 20000).is_null());

  HeadlessBrowser browser("about:blank", dir + "/profile", 1280, 1000,
                          {"--ignore-certificate-errors-spki-list=" + hash});
  ASSERT_TRUE(browser.ok()) << browser.error();
  browser.command("Network.enable", json::object());
  // viewer:secret
  browser.command("Network.setExtraHTTPHeaders",
                  json{{"headers", {{"Authorization", "Basic dmlld2VyOnNlY3JldA=="}}}});
  browser.command("Page.navigate", json{{"url", url}});
  ASSERT_TRUE(browser.waitFor("document.querySelector('#conn') !== null && "
                              "document.querySelector('#conn').textContent === 'live' && "
                              "document.querySelectorAll('#nes tbody tr').length === 6",
                              20000))
      << browser.lastError() << "\n" << browser.evaluate("document.body.innerText").dump();
  EXPECT_EQ(browser.evaluate("location.protocol"), "https:");

  // Alarms posted now reach the page over its stream, without a reload.
  ASSERT_EQ(browser.evaluate("window.loadedOnce = 'yes'"), "yes");
  const std::string before = browser.evaluate(kTotals).get<std::string>();
  std::ostringstream more;
  more << "{\"op\":\"post\",\"alarms\":[";
  for (int i = 0; i < 5; ++i) more << (i > 0 ? "," : "") << alarm(100 + i, 10 + i, ".s9", 1);
  more << "]}\n";
  ASSERT_TRUE(feed.write(more.str()));
  EXPECT_TRUE(browser.waitFor("document.querySelectorAll('#nes tbody tr').length === 11", 20000))
      << browser.evaluate("document.body.innerText").dump();
  EXPECT_NE(browser.evaluate(kTotals).get<std::string>(), before);
  EXPECT_EQ(browser.evaluate("window.loadedOnce"), "yes") << "the page was not reloaded";

  // SIGHUP reads the configuration again; the page's stream goes on.
  watch.signal(SIGHUP);
  EXPECT_TRUE(waitForText(dir + "/watch.err", "info rtstat-watch: web configuration reloaded\n",
                          10000))
      << readFile(dir + "/watch.err");
  EXPECT_NE(readFile(dir + "/watch.err").find("SIGHUP: reading the web configuration " + dir +
                                              "/web.yml"),
            std::string::npos);
  ASSERT_TRUE(feed.write("{\"op\":\"post\",\"alarms\":[" + alarm(200, 20, ".s1", 2) + "]}\n"));
  EXPECT_TRUE(browser.waitFor("document.querySelectorAll('#nes tbody tr').length === 12", 20000))
      << browser.evaluate("document.body.innerText").dump();
  EXPECT_EQ(browser.evaluate("window.loadedOnce"), "yes") << "the page was not reloaded";
  for (const std::string& line : browser.console()) ADD_FAILURE() << "page console: " << line;

  // Every request of the page carried the credentials: none was refused.
  EXPECT_EQ(readFile(dir + "/watch.err").find("refused"), std::string::npos)
      << readFile(dir + "/watch.err");
  EXPECT_EQ(watch.stop(10000), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
