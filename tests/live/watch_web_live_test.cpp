// The watch's web view in a real browser: rtstatd plays a feed that the
// test keeps open (a FIFO), the watch serves --http on a free loopback
// port, and headless chromium loads the page. The page must show every NE
// in the panel's order and the totals per level that the server's own full
// query gives, filter and open one NE, and show the numbers of alarms
// posted later without being reloaded.
//
// With RTSTAT_SCREENSHOT_DIR set, the page is also saved there as
// watch-web.png (the screenshot in docs/watch.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/HeadlessBrowser.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "watch/WatchView.h"

namespace {

using nlohmann::json;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_live::waitForLines;
using rtstat_live::waitForText;
using rtstat_test::Child;
using rtstat_test::HeadlessBrowser;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

const int kNes = 300;

// An alarm of the feed; restored ones have status 2, confirmed ones 3.
std::string alarm(long id, int ne, const std::string& tail, int level, bool confirm, bool restore,
                  const std::string& link = "") {
  const std::string n = "ne" + std::to_string(ne);
  json a{{"listId", id}, {"ne", n},         {"fdn", n + tail},
         {"level", level}, {"confirm", confirm ? 1 : 0}, {"restore", restore ? 1 : 0}};
  if (!link.empty()) a["link"] = link;
  return a.dump();
}

// What the page must show, from the statuses of the server's full query.
struct Expected {
  std::vector<std::string> order;  // the NEs, most severe first
  std::vector<long> totals;        // per level
  std::vector<rtstat::watch::ViewStatus> statuses;
};

Expected expectedFrom(const json& statuses) {
  Expected e;
  for (const json& s : statuses) {
    rtstat::watch::ViewStatus v;
    v.type = s["type"];
    v.fdn = s["fdn"];
    for (const json& c : s["cells"]) v.cells.push_back({c[0], c[1], c[2]});
    if (!v.cells.empty()) e.statuses.push_back(v);
  }
  std::sort(e.statuses.begin(), e.statuses.end(),
            [](const rtstat::watch::ViewStatus& a, const rtstat::watch::ViewStatus& b) {
              return std::tie(a.fdn, a.type) < std::tie(b.fdn, b.type);
            });
  const rtstat::watch::PanelSummary summary = rtstat::watch::summarize(e.statuses);
  for (const rtstat::watch::NeSummary& r : summary.rows) e.order.push_back(r.fdn);
  for (int l = 1; l <= summary.levels; ++l) {
    auto it = summary.totals.find(l);
    e.totals.push_back(it == summary.totals.end() ? 0 : it->second);
  }
  return e;
}

class Feed {
 public:
  explicit Feed(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    // Read and write: opening does not wait for the reader, and the server
    // sees no end of its feed until the test closes it.
    m_fd = ::open(path.c_str(), O_RDWR);
  }
  ~Feed() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  // The lines must fit the pipe (64 KiB) while the server is not reading.
  bool write(const std::string& lines) {
    return ::write(m_fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  }

 private:
  int m_fd = -1;
};

const char kRows[] = "[...document.querySelectorAll('#nes tbody tr')].map(r => r.dataset.fdn)";
const char kTotals[] = "[...document.querySelectorAll('.total .num')].map(e => Number(e.textContent))";

TEST(WatchWeb, TheBrowserShowsEveryNeTheTotalsAndLaterAlarmsWithoutAReload) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  const std::string dir = services.dir();

  Feed feed(dir + "/feed");
  ASSERT_TRUE(feed.ok());
  Child server({bin("rtstatd"), "--naming", services.namingUri(), "-"}, dir + "/rtstatd.out",
               dir + "/rtstatd.err", dir + "/feed");
  std::ostringstream start;
  start << "{\"op\":\"table\",\"set\":[";
  long id = 1;
  for (int i = 0; i < kNes; ++i) {
    start << (i > 0 ? "," : "")
          << alarm(id++, i, ".s1.b" + std::to_string(i % 7), 1 + i % 4, i % 5 == 0, i % 11 == 0 && i % 5 != 0);
    if (i % 3 == 0) {
      start << "," << alarm(id++, i, ".s1.b" + std::to_string(i % 7), 2, false, false,
                            "ne" + std::to_string(i) + "/link" + std::to_string(i));
    }
  }
  start << "]}\n{\"op\":\"start\"}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  ASSERT_TRUE(feed.write(start.str()));
  const json first = waitForLine(dir + "/rtstatd.out", "getNEStatus", 30000);
  ASSERT_FALSE(first.is_null()) << readFile(dir + "/rtstatd.err");
  const Expected before = expectedFrom(first["statuses"]);
  ASSERT_EQ(before.order.size(), static_cast<size_t>(kNes));

  Child watch({bin("rtstat-watch"), "--naming", services.namingUri(), "--json", "--http",
               "127.0.0.1:0", "--level-names", "critical,major,minor,warning", "--verify-every",
               "1"},
              dir + "/watch.out", dir + "/watch.err");
  ASSERT_TRUE(waitForText(dir + "/watch.err", "/\n", 20000)) << readFile(dir + "/watch.err");
  const std::string err = readFile(dir + "/watch.err");
  const size_t at = err.find("web view on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string url = err.substr(at + 12, err.find('\n', at) - at - 12);
  ASSERT_FALSE(waitForLine(dir + "/watch.out", "view", 20000).is_null());

  HeadlessBrowser browser(url + "?size=1000", dir + "/profile");
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#nes tbody tr').length === " +
                                  std::to_string(kNes),
                              20000))
      << browser.lastError() << "\n" << browser.evaluate("document.body.innerText").dump();
  EXPECT_EQ(browser.evaluate(kRows), json(before.order)) << "every NE, in the panel's order";
  EXPECT_EQ(browser.evaluate(kTotals), json(before.totals));
  EXPECT_EQ(browser.evaluate("document.querySelector('#total-1 .name').textContent"), "critical (L1)");
  EXPECT_EQ(browser.evaluate("document.querySelector('#conn').textContent"), "live");
  EXPECT_EQ(browser.evaluate("document.querySelector('[data-server]').dataset.server"), "RtStat");

  // Sorted by a column's header, again to reverse; "top" is the first order.
  std::vector<std::string> byName = before.order;
  std::sort(byName.begin(), byName.end());
  const char kClick[] = "document.querySelector('#nes th[data-sort=\"%s\"]').click()";
  const auto click = [&](const std::string& column) {
    char js[128];
    std::snprintf(js, sizeof js, kClick, column.c_str());
    browser.evaluate(js);
  };
  click("fdn");
  EXPECT_EQ(browser.evaluate(kRows), json(byName));
  click("fdn");
  EXPECT_EQ(browser.evaluate(kRows), json(std::vector<std::string>(byName.rbegin(), byName.rend())));
  click("1/1");
  const json byRaisedCritical = browser.evaluate(
      "[...document.querySelectorAll('#nes tbody tr td[data-status=\"1\"][data-level=\"1\"]')]"
      ".map(td => td.textContent === '.' ? 0 : Number(td.textContent))");
  ASSERT_EQ(byRaisedCritical.size(), static_cast<size_t>(kNes));
  EXPECT_TRUE(std::is_sorted(byRaisedCritical.rbegin(), byRaisedCritical.rend()))
      << byRaisedCritical.dump();
  EXPECT_NE(browser.evaluate("location.search").get<std::string>().find("sort=1%2F1"),
            std::string::npos);
  click("top");
  EXPECT_EQ(browser.evaluate(kRows), json(before.order));

  // The filter box, then the detail view of one NE: its object and its link.
  browser.evaluate(
      "(() => { const f = document.getElementById('filter'); f.value = 'ne12';"
      " f.dispatchEvent(new Event('input')); })()");
  std::vector<std::string> matching;
  for (const std::string& ne : before.order) {
    if (ne.find("ne12") != std::string::npos) matching.push_back(ne);
  }
  EXPECT_EQ(browser.evaluate(kRows), json(matching));
  browser.evaluate("document.querySelector('#nes tr[data-fdn=\"ne123\"]').click()");
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#nodes tbody tr').length === 4", 10000))
      << browser.lastError();
  EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#nodes tbody tr')].map(r => r.dataset.fdn)"),
            json::parse(R"(["ne123","ne123.s1","ne123.s1.b4","ne123/link123"])"));
  EXPECT_EQ(browser.evaluate("document.querySelector('#nodes tr[data-type=\"3\"]').children[1].textContent"),
            "link");
  EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#nodes tbody tr')].map(r => r.dataset.depth)"),
            json::parse(R"(["0","1","2","1"])"))
      << "an indented tree";
  browser.evaluate("document.getElementById('back').click()");
  browser.evaluate(
      "(() => { const f = document.getElementById('filter'); f.value = '';"
      " f.dispatchEvent(new Event('input')); })()");
  EXPECT_EQ(browser.evaluate(kRows), json(before.order));

  // More alarms: the page shows the server's new numbers by itself.
  ASSERT_EQ(browser.evaluate("window.loadedOnce = 'yes'"), "yes");
  const json updatesBefore = browser.evaluate("Number(document.body.dataset.updates)");
  std::ostringstream more;
  more << "{\"op\":\"post\",\"alarms\":[";
  for (int i = 0; i < 20; ++i) {
    more << (i > 0 ? "," : "") << alarm(id++, 250 + i, ".s2", 1, false, false);
  }
  more << "]}\n{\"op\":\"getNEStatus\",\"timestamp\":0}\n";
  ASSERT_TRUE(feed.write(more.str()));
  ASSERT_TRUE(waitForLines(dir + "/rtstatd.out", "getNEStatus", 2, 20000));
  const Expected after = expectedFrom(rtstat_live::linesOf(dir + "/rtstatd.out", "getNEStatus")[1]["statuses"]);
  ASSERT_NE(after.totals, before.totals);
  EXPECT_TRUE(browser.waitFor("JSON.stringify(" + std::string(kTotals) + ") === '" +
                                  json(after.totals).dump() + "'",
                              20000))
      << browser.evaluate(kTotals).dump() << " expected " << json(after.totals).dump();
  EXPECT_EQ(browser.evaluate(kRows), json(after.order));
  // The cells that changed are marked with their delta (for a few seconds).
  std::vector<std::string> changed;
  for (int i = 0; i < 20; ++i) changed.push_back("ne" + std::to_string(250 + i) + " 1/1 1");
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#nes td.changed')].map(td =>"
                             " td.parentElement.dataset.fdn + ' ' + td.dataset.status + '/' +"
                             " td.dataset.level + ' ' + td.dataset.delta).sort()"),
            json(changed));
  EXPECT_EQ(browser.evaluate("window.loadedOnce"), "yes") << "the page was not reloaded";
  EXPECT_GT(browser.evaluate("Number(document.body.dataset.updates)").get<int>(),
            updatesBefore.get<int>());
  // The server's last verify, shown once judged (its drift line reloads the page).
  EXPECT_TRUE(browser.waitFor(
      "document.querySelector('[data-server]').textContent.includes(', verified ')", 30000))
      << browser.evaluate("document.querySelector('[data-server]').textContent").dump();
  EXPECT_NE(browser.evaluate("document.querySelector('[data-server]').textContent")
                .get<std::string>()
                .find(": drift 0 of "),
            std::string::npos);
  for (const std::string& line : browser.console()) ADD_FAILURE() << "page console: " << line;

  if (const char* shots = std::getenv("RTSTAT_SCREENSHOT_DIR")) {
    browser.evaluate(
        "(() => { const s = document.getElementById('size'); s.value = '25';"
        " s.dispatchEvent(new Event('change')); })()");
    EXPECT_TRUE(browser.screenshot(std::string(shots) + "/watch-web.png"));
  }
  EXPECT_EQ(watch.stop(10000), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
