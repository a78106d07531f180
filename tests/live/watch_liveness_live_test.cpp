// A dead server is never shown as live. rtstatd runs under a watch whose
// panel is in tmux, whose page is open in headless chromium and whose
// metrics are scraped: while the server publishes nothing it stays up
// ("quiet"); killed with SIGKILL, within 10 seconds the panel, the page and
// the metric say that it is unreachable and its figures are stale; started
// again, all three say up. Then the watch itself goes away: the page says
// that it lost its stream and dims its figures, and says when it
// reconnected to a new watch on the same address.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "support/HeadlessBrowser.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/Tmux.h"

namespace {

using nlohmann::json;
using rtstat_live::alarm;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::HeadlessBrowser;
using rtstat_test::LiveServices;
using rtstat_test::readFile;
using rtstat_test::runProgram;
using rtstat_test::Tmux;
using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The value of rtstat_watch_server_up{server="RtStat"} ("" when absent or
// the watch does not answer).
std::string serverUp(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  auto res = client.Get("/metrics");
  if (!res) return "";
  const std::string key = "rtstat_watch_server_up{server=\"RtStat\"} ";
  const size_t at = res->body.find(key);
  if (at == std::string::npos) return "";
  return res->body.substr(at + key.size(), res->body.find('\n', at) - at - key.size());
}

bool waitUntil(const std::function<bool()>& check, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!check()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

const char kState[] = "document.querySelector('[data-server=\"RtStat\"]').dataset.state";
const char kBadge[] = "document.getElementById('conn').textContent";

TEST(WatchLiveness, AKilledServerIsUnreachableEverywhereWithinTenSecondsAndUpAfterItsRestart) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  if (runProgram({"tmux", "-V"}, 10000) != 0) GTEST_SKIP() << "no tmux";
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  const std::string dir = services.dir();
  const std::string store = dir + "/alarms.db";
  std::ofstream(dir + "/first.jsonl") << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".s1", 1)
                                      << "," << alarm(2, 2, ".s1", 2) << "," << alarm(3, 3, "", 3)
                                      << "]}\n{\"op\":\"start\"}\n";
  std::ofstream(dir + "/second.jsonl") << "{\"op\":\"start\"}\n";
  auto serverArgs = [&](const std::string& feed) {
    return std::vector<std::string>{bin("rtstatd"), "--naming", services.namingUri(), "--store",
                                    store, dir + "/" + feed};
  };
  auto server = std::make_unique<Child>(serverArgs("first.jsonl"), dir + "/first.out",
                                        dir + "/first.err");
  ASSERT_FALSE(waitForLine(dir + "/first.out", "fed", 30000).is_null())
      << readFile(dir + "/first.err");

  const int port = rtstat_test::freeLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Tmux tmux(dir, 140, 24,
            "exec " + bin("rtstat-watch") + " --naming " + services.namingUri() +
                " --server RtStat --http 127.0.0.1:" + std::to_string(port) + " 2>" + dir +
                "/watch.err");
  ASSERT_TRUE(tmux.ok()) << readFile(dir + "/tmux.err");
  auto screenHas = [](const std::string& text) {
    return [text](const std::vector<std::string>& s) {
      return joined(s).find(text) != std::string::npos;
    };
  };
  std::vector<std::string> s = tmux.waitFor(screenHas("RtStat up, last event"), 20000);
  ASSERT_TRUE(screenHas("RtStat up, last event")(s)) << joined(s) << readFile(dir + "/watch.err");
  HeadlessBrowser browser(url, dir + "/profile");
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#nes tbody tr').length === 3", 20000))
      << browser.lastError();

  // Nothing to publish for more than two cycles: quiet, and still up.
  s = tmux.waitFor(screenHas("RtStat quiet, last event"), 20000);
  EXPECT_TRUE(screenHas("RtStat quiet, last event")(s)) << joined(s);
  EXPECT_TRUE(screenHas("   live")(s)) << joined(s);
  EXPECT_TRUE(browser.waitFor(std::string(kState) + " === 'quiet'", 10000))
      << browser.evaluate(kState).dump();
  EXPECT_EQ(browser.evaluate(kBadge), "live");
  EXPECT_EQ(serverUp(port), "1");

  // Killed: unreachable everywhere within 10 seconds.
  const auto killed = Clock::now();
  ::kill(server->pid(), SIGKILL);
  server.reset();
  s = tmux.waitFor(screenHas("RtStat UNREACHABLE since"), 10000);
  EXPECT_TRUE(screenHas("RtStat UNREACHABLE since")(s)) << joined(s);
  EXPECT_TRUE(screenHas("STALE: RtStat is unreachable")(s)) << joined(s);
  EXPECT_TRUE(screenHas(", data as of ")(s)) << joined(s);
  const int left = 10000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                Clock::now() - killed)
                                                .count());
  EXPECT_TRUE(browser.waitFor(std::string(kState) + " === 'unreachable'", std::max(left, 0)))
      << browser.evaluate(kState).dump();
  EXPECT_TRUE(waitUntil([&] { return serverUp(port) == "0"; }, 1000)) << serverUp(port);
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(11));
  EXPECT_EQ(browser.evaluate(kBadge), "stale: RtStat unreachable");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#nes tbody tr.stale').length"), 3)
      << "its figures are dimmed";
  EXPECT_NE(browser.evaluate("document.getElementById('stale').textContent")
                .get<std::string>()
                .find("Figures of RtStat are stale: data as of "),
            std::string::npos);

  // Started again: up everywhere.
  server = std::make_unique<Child>(serverArgs("second.jsonl"), dir + "/second.out",
                                   dir + "/second.err");
  s = tmux.waitFor(screenHas("   live"), 20000);
  EXPECT_TRUE(screenHas("   live")(s)) << joined(s) << readFile(dir + "/second.err");
  EXPECT_FALSE(screenHas("UNREACHABLE")(s)) << joined(s);
  EXPECT_TRUE(browser.waitFor(std::string(kBadge) + " === 'live'", 10000))
      << browser.evaluate(kBadge).dump();
  EXPECT_NE(browser.evaluate(kState), "unreachable");
  EXPECT_TRUE(waitUntil([&] { return serverUp(port) == "1"; }, 5000)) << serverUp(port);
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#nes tbody tr.stale').length"), 0);

  // The watch goes away: the page says so and dims everything; a new watch
  // on the same address brings it back.
  tmux.stopCommand();
  EXPECT_TRUE(browser.waitFor("document.body.classList.contains('lost')", 10000));
  EXPECT_NE(browser.evaluate(kBadge).get<std::string>().find("no connection to the watch since "),
            std::string::npos);
  EXPECT_NE(browser.evaluate("document.getElementById('banner').textContent")
                .get<std::string>()
                .find("Lost the connection to the watch at "),
            std::string::npos);
  Child again({bin("rtstat-watch"), "--naming", services.namingUri(), "--server", "RtStat",
               "--json", "--http", "127.0.0.1:" + std::to_string(port)},
              dir + "/again.out", dir + "/again.err");
  EXPECT_TRUE(browser.waitFor("!document.body.classList.contains('lost')", 20000))
      << readFile(dir + "/again.err");
  EXPECT_NE(browser.evaluate("document.getElementById('banner').textContent")
                .get<std::string>()
                .find("Reconnected to the watch at "),
            std::string::npos);
  for (const std::string& line : browser.console()) {
    // The browser reports the stream's and the summary's failed loads while
    // the watch is away: that is the point of this part.
    if (line.find("ERR_CONNECTION_REFUSED") == std::string::npos &&
        line.find("Failed to fetch") == std::string::npos) {
      ADD_FAILURE() << "page console: " << line;
    }
  }
  EXPECT_EQ(again.stop(10000), 0) << readFile(dir + "/again.err");
  EXPECT_EQ(server->stop(20000), 0) << readFile(dir + "/second.err");
}

}  // namespace
