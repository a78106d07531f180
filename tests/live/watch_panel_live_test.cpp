// The watch's terminal panel in a real terminal: tmux runs rtstat-watch on
// a 300-NE network. At 160x50 every NE is reached by paging and by the
// filter, the detail view and the help open and close; at 80x20 (resized
// live) the screen holds nothing of the larger frame; the column
// separators of the header and of every row stand at the same columns at
// both sizes.
//
// With RTSTAT_SCREENSHOT_DIR set, the 160x50 panel is also rendered to
// watch-panel.png there (its colours and attributes from tmux, drawn by
// headless chromium), the picture in docs/watch.md.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "support/HeadlessBrowser.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/Tmux.h"

namespace {

using nlohmann::json;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;
using rtstat_test::runProgram;
using rtstat_test::Tmux;

std::string neName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "ne%03d", i);
  return buf;
}

std::string footer(const std::vector<std::string>& s) { return s.size() >= 2 ? s[s.size() - 2] : ""; }

bool footerHas(const std::vector<std::string>& s, const std::string& text) {
  return footer(s).find(text) != std::string::npos;
}

std::vector<size_t> bars(const std::string& line) {
  std::vector<size_t> at;
  for (size_t i = line.find(" |"); i != std::string::npos; i = line.find(" |", i + 1)) at.push_back(i);
  return at;
}

// The NEs of the table's rows (lines 6 to the footer).
std::set<std::string> rowNes(const std::vector<std::string>& s) {
  std::set<std::string> out;
  for (size_t i = 6; i + 2 < s.size(); ++i) {
    if (s[i].rfind("ne", 0) == 0) out.insert(s[i].substr(0, s[i].find(' ')));
  }
  return out;
}

// Header and rows share their separators; a row holds an NE, its top level
// and, between the separators, counts only: nothing of another frame.
void expectTableIsClean(const std::vector<std::string>& s, size_t rows) {
  ASSERT_EQ(s.size(), rows);
  EXPECT_EQ(s[0].rfind("rtstat-watch", 0), 0u) << s[0];
  EXPECT_EQ(s[4].rfind("NE ", 0), 0u) << s[4];
  const std::vector<size_t> header = bars(s[4]);
  ASSERT_FALSE(header.empty()) << s[4];
  EXPECT_EQ(bars(s[5]), header) << s[5];
  for (size_t i = 6; i + 2 < rows; ++i) {
    if (s[i].empty()) continue;
    EXPECT_EQ(bars(s[i]), header) << "line " << i << ": " << s[i];
    EXPECT_EQ(s[i].rfind("ne", 0), 0u) << s[i];
    EXPECT_EQ(s[i].find_first_not_of("0123456789. |k", header.front()), std::string::npos)
        << "line " << i << ": " << s[i];
  }
}

// The panel as HTML: tmux's SGR attributes (bold, underline, reverse, the
// foreground colour) as styled spans, for a screenshot.
std::string panelHtml(const std::vector<std::string>& lines) {
  const char* colours[] = {"#000", "#c62828", "#2e7d32", "#e0a800", "#1e88e5", "#8e24aa", "#00838f", "#ddd"};
  std::string html =
      "<!DOCTYPE html><html><body style=\"margin:0;background:#1d2330\"><pre style=\"margin:0;"
      "padding:8px;font:14px/16px 'DejaVu Sans Mono',monospace;color:#ddd\">";
  // Attributes carry over from one line to the next, as tmux writes them.
  bool bold = false, underline = false, reverse = false;
  int fg = -1;
  for (const std::string& line : lines) {
    std::string text;
    auto flush = [&] {
      if (text.empty()) return;
      std::string style;
      const std::string colour = fg >= 0 ? colours[fg] : "#ddd";
      if (reverse) {
        style += "background:" + colour + ";color:#1d2330;";
      } else if (fg >= 0) {
        style += "color:" + colour + ";";
      }
      if (bold) style += "font-weight:bold;";
      if (underline) style += "text-decoration:underline;";
      html += "<span style=\"" + style + "\">" + text + "</span>";
      text.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        const size_t end = line.find('m', i);
        if (end == std::string::npos) break;
        flush();
        std::istringstream params(line.substr(i + 2, end - i - 2));
        std::string p;
        bool any = false;
        while (std::getline(params, p, ';')) {
          any = true;
          const int n = std::atoi(p.c_str());
          if (n == 0) bold = underline = reverse = false, fg = -1;
          if (n == 1) bold = true;
          if (n == 4) underline = true;
          if (n == 7) reverse = true;
          if (n == 22) bold = false;
          if (n == 24) underline = false;
          if (n == 27) reverse = false;
          if (n >= 30 && n <= 37) fg = n - 30;
          if (n == 39) fg = -1;
        }
        if (!any) bold = underline = reverse = false, fg = -1;
        i = end;
        continue;
      }
      const char c = line[i];
      text += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    }
    flush();
    html += "\n";
  }
  return html + "</pre></body></html>\n";
}

TEST(WatchPanel, EveryNeIsReachedAndNothingStaleStaysAtAnySize) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  if (runProgram({"tmux", "-V"}, 10000) != 0) GTEST_SKIP() << "no tmux";
  const std::string dir = services.dir();

  // 300 NEs with one to three alarms each, every status; links on some.
  std::ostringstream feed;
  feed << "{\"op\":\"table\",\"set\":[";
  long id = 1;
  for (int i = 0; i < 300; ++i) {
    for (int j = 0; j <= i % 3; ++j) {
      json a{{"listId", id++},
             {"ne", neName(i)},
             {"fdn", neName(i) + ".shelf" + std::to_string(j) + ".board" + std::to_string(i % 5)},
             {"level", 1 + (i + j) % 4},
             {"confirm", (i + j) % 7 == 0 ? 1 : 0},
             {"restore", (i + j) % 5 == 0 && (i + j) % 7 != 0 ? 1 : 0}};
      if (j == 1) a["link"] = neName(i) + "/link" + std::to_string(j);
      feed << (id > 2 ? "," : "") << a.dump();
    }
  }
  feed << "]}\n{\"op\":\"start\"}\n";
  std::ofstream(dir + "/feed.jsonl") << feed.str();
  Child server({bin("rtstatd"), "--naming", services.namingUri(), dir + "/feed.jsonl"},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "start", 30000).is_null())
      << readFile(dir + "/rtstatd.err");

  Tmux tmux(dir, 160, 50,
            "exec " + bin("rtstat-watch") + " --naming " + services.namingUri() +
                " --level-names critical,major,minor,warning 2>" + dir + "/watch.err");
  ASSERT_TRUE(tmux.ok()) << readFile(dir + "/tmux.err");
  std::vector<std::string> s =
      tmux.waitFor([](const auto& s) { return footerHas(s, "NEs 1-42 of 300"); }, 30000);
  ASSERT_TRUE(footerHas(s, "NEs 1-42 of 300")) << footer(s) << "\n" << readFile(dir + "/watch.err");
  expectTableIsClean(s, 50);
  EXPECT_NE(s[3].find("total  critical "), std::string::npos) << s[3];
  EXPECT_NE(s[4].find("| raised"), std::string::npos) << s[4];

  if (const char* shots = std::getenv("RTSTAT_SCREENSHOT_DIR")) {
    std::ofstream(dir + "/panel.html") << panelHtml(tmux.screen(true));
    rtstat_test::HeadlessBrowser browser("file://" + dir + "/panel.html", dir + "/profile", 1400, 1000);
    ASSERT_TRUE(browser.ok()) << browser.error();
    ASSERT_TRUE(browser.waitFor("document.readyState === 'complete'", 10000));
    EXPECT_TRUE(browser.screenshot(std::string(shots) + "/watch-panel.png"));
  }

  // Paging reaches every NE.
  std::set<std::string> paged = rowNes(s);
  for (int page = 0; page < 10 && !footerHas(s, "-300 of 300"); ++page) {
    const std::string before = footer(s);
    tmux.keys({"NPage"});
    s = tmux.waitFor([&](const auto& now) { return footer(now) != before; });
    expectTableIsClean(s, 50);
    for (const std::string& ne : rowNes(s)) paged.insert(ne);
  }
  EXPECT_TRUE(footerHas(s, "NEs 259-300 of 300")) << footer(s);
  EXPECT_EQ(paged.size(), 300u);
  tmux.keys({"Home"});
  s = tmux.waitFor([](const auto& now) { return footerHas(now, "NEs 1-42 of 300"); });
  EXPECT_TRUE(footerHas(s, "NEs 1-42 of 300")) << footer(s);

  // The filter reaches every NE too: ne00 .. ne29, ten NEs each.
  std::set<std::string> filtered;
  for (int f = 0; f < 30; ++f) {
    const std::string prefix = neName(f * 10).substr(0, 4);
    tmux.keys({"/"});
    tmux.text(prefix);
    tmux.keys({"Enter"});
    s = tmux.waitFor([&](const auto& now) {
      return footerHas(now, "NEs 1-10 of 10 matching \"" + prefix + "\"");
    });
    ASSERT_TRUE(footerHas(s, "matching \"" + prefix + "\"")) << footer(s);
    const std::set<std::string> rows = rowNes(s);
    EXPECT_EQ(rows.size(), 10u) << prefix;
    filtered.insert(rows.begin(), rows.end());
  }
  EXPECT_EQ(filtered.size(), 300u);

  // One NE's detail view, then back; the keys' help, then back.
  tmux.keys({"/"});
  tmux.text("ne123");
  tmux.keys({"Enter", "Enter"});
  s = tmux.waitFor([](const auto& now) { return footerHas(now, "detail of ne123"); });
  ASSERT_TRUE(footerHas(s, "detail of ne123")) << footer(s);
  EXPECT_EQ(s[4].rfind("node of NE ne123", 0), 0u) << s[4];
  EXPECT_EQ(s[6].rfind("ne123 ", 0), 0u) << s[6];
  tmux.keys({"Escape"});
  s = tmux.waitFor([](const auto& now) { return footerHas(now, "matching \"ne123\""); });
  EXPECT_TRUE(footerHas(s, "matching \"ne123\"")) << footer(s);
  tmux.keys({"Escape", "?"});
  auto helpShown = [](const std::vector<std::string>& now) {
    for (const std::string& line : now) {
      if (line.rfind("any key closes this help", 0) == 0) return true;
    }
    return false;
  };
  s = tmux.waitFor(helpShown);
  ASSERT_TRUE(helpShown(s));
  tmux.keys({"x"});
  s = tmux.waitFor([](const auto& now) { return footerHas(now, "of 300"); });
  EXPECT_TRUE(footerHas(s, "of 300")) << footer(s);

  // Smaller: the whole screen is the new frame, as a full redraw gives it.
  // (tmux shows the old frame cut to size until the watch has redrawn.)
  auto redrawn = [](size_t rows) {
    return [rows](const std::vector<std::string>& now) {
      return now.size() == rows && now[0].rfind("rtstat-watch", 0) == 0 &&
             now[4].rfind("NE ", 0) == 0 && footerHas(now, "of 300");
    };
  };
  tmux.resize(80, 20);
  s = tmux.waitFor(redrawn(20));
  expectTableIsClean(s, 20);
  tmux.keys({"C-l"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // one redraw is due within 200 ms
  std::vector<std::string> again = tmux.screen();
  ASSERT_EQ(again.size(), s.size());
  again[2] = s[2] = "";  // the servers' ages move on
  EXPECT_EQ(again, s) << "a full redraw changes nothing: no stale text";
  tmux.resize(160, 50);
  s = tmux.waitFor(redrawn(50));
  expectTableIsClean(s, 50);

  tmux.keys({"q"});
  tmux.stopCommand();
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
