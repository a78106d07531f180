// The panel's screen without a terminal: columns aligned at every width,
// every NE reached by scrolling and by the filter, the detail view of one
// NE, the names of statuses and levels, and lines that always fill the
// screen exactly (so a redraw leaves nothing of an earlier frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "watch/PanelLayout.h"

namespace {

using rtstat::watch::ViewCell;
using rtstat::watch::ViewStatus;
using rtstat::watch::LevelNames;
using rtstat::watch::PanelFrame;
using rtstat::watch::PanelKey;
using rtstat::watch::PanelState;
using rtstat::watch::ScreenLine;

// Builds a view status of the given type and FDN with its cells, written as {count, status,
// level}.
ViewStatus node(long type, const std::string& fdn, std::vector<ViewCell> cells) {
  ViewStatus s;
  s.type = type;
  s.fdn = fdn;
  s.cells = std::move(cells);
  return s;
}

// Pads the number to three digits, so neName(7) is "ne007". Up to 999, string order then matches
// numeric order.
std::string neName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "ne%03d", i);
  return buf;
}

// n NEs with a count of every kind on some, and one node below each.
std::vector<ViewStatus> network(int n) {
  // For NE i there are three cells: i+1 raised at level 1+i%4, 2 restored at level 2, and i%3
  // confirmed at level 4, plus one shelf node with the raised cell. ne000, for example, gets
  // {1,1,1}, {2,2,2}, {0,3,4}.
  std::vector<ViewStatus> v;
  for (int i = 0; i < n; ++i) {
    const std::string ne = neName(i);
    v.push_back(node(1, ne, {{i + 1, 1, 1 + i % 4}, {2, 2, 2}, {i % 3, 3, 4}}));
    v.push_back(node(2, ne + ".shelf1", {{i + 1, 1, 1 + i % 4}}));
  }
  // The result is sorted by FDN, as the view keeps its statuses.
  std::sort(v.begin(), v.end(),
            [](const ViewStatus& a, const ViewStatus& b) { return a.fdn < b.fdn; });
  return v;
}

// A panel with its data and key state. summary is computed in the initializer from statuses, which
// is declared before it and so is built first.
struct Screen {
  std::vector<ViewStatus> statuses;
  rtstat::watch::PanelSummary summary;
  LevelNames levels;
  PanelState state;

  explicit Screen(std::vector<ViewStatus> v, LevelNames names = LevelNames())
      : statuses(std::move(v)),
        summary(rtstat::watch::summarize(statuses)),
        levels(std::move(names)) {}

  // Lays out one frame with fixed header text and two servers, the second late. The frame points
  // at this object's members, so they must stay alive while layoutPanel runs.
  std::vector<ScreenLine> draw(int rows, int cols, const std::string& note = "") {
    PanelFrame f;
    f.title = "rtstat-watch  channel RtStatEvents";
    f.counters = "events 3  gaps 0  resyncs 1 (join 1)  skipped 0";
    f.servers = {{"RtStat 2s", false}, {"Other 9s", true}};
    // With drift, RtStat's entry carries verify text and is flagged, and no server is late.
    if (drifted) f.servers = {{"RtStat 2s", false, "verified 12s ago, drift 3", true}, {"Other 1s"}};
    f.note = note;
    f.summary = &summary;
    f.statuses = &statuses;
    f.levels = &levels;
    return rtstat::watch::layoutPanel(f, state, rows, cols);
  }
  bool drifted = false;  // RtStat's last verify found drift, no server is late
  // Returns handleKey's result, which the tests read as "quit": true for q in the list, false
  // otherwise.
  bool key(PanelKey::Kind kind, char ch = 0) { return rtstat::watch::handleKey(state, {kind, ch}); }
  // Feeds each character as a CHAR key, as typing would.
  void type(const std::string& text) {
    for (char c : text) key(PanelKey::CHAR, c);
  }
};

// Returns the positions of each " |" column separator, so two lines align exactly when their
// vectors are equal.
std::vector<size_t> bars(const std::string& line) {
  std::vector<size_t> at;
  for (size_t i = line.find(" |"); i != std::string::npos; i = line.find(" |", i + 1)) at.push_back(i);
  return at;
}

// The NE names in the table's rows.
std::set<std::string> shownNes(const std::vector<ScreenLine>& lines) {
  std::set<std::string> out;
  for (size_t i = 6; i + 2 < lines.size(); ++i) {
    const std::string first = lines[i].text.substr(0, lines[i].text.find(' '));
    if (first.rfind("ne", 0) == 0) out.insert(first);
  }
  return out;
}

TEST(PanelLayout, EveryLineFillsTheWidthAndTheSeparatorsAlign) {
  struct Case {
    int cols;
    bool names;
    size_t groups;  // status groups that fit
  };
  // groups is how many status groups fit at that width; fewer than 3 must show a "hidden: widen"
  // hint in the footer.
  const std::vector<Case> cases = {{160, false, 3}, {160, true, 3}, {120, true, 3}, {80, false, 3},
                                   {80, true, 3},   {50, false, 2}, {40, false, 1}, {30, true, 1}};
  // Twelve NEs plus the long FDN make 13, enough to fill all 12 table rows checked below.
  std::vector<ViewStatus> v = network(12);
  // A long FDN with bytes that are not ASCII.
  v.push_back(node(1, std::string(70, 'x') + "\xC3\xA9nd", {{7, 3, 2}}));
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.cols) + (c.names ? " with names" : ""));
    Screen s(v, c.names ? LevelNames({"critical", "major", "minor", "warning"}) : LevelNames());
    const std::vector<ScreenLine> lines = s.draw(20, c.cols, "resync RtStat: gap");
    ASSERT_EQ(lines.size(), 20u);
    // Width is checked in bytes, with text.size(), including the row whose FDN holds two non-ASCII
    // bytes.
    for (const ScreenLine& l : lines) EXPECT_EQ(l.text.size(), static_cast<size_t>(c.cols)) << l.text;
    const std::vector<size_t> header = bars(lines[4].text);
    EXPECT_EQ(header.size(), c.groups) << lines[4].text;
    EXPECT_EQ(bars(lines[5].text), header) << lines[5].text;
    for (size_t i = 6; i < 18; ++i) EXPECT_EQ(bars(lines[i].text), header) << lines[i].text;
    if (c.groups < 3) {
      EXPECT_NE(lines[18].text.find("hidden: widen"), std::string::npos);
    }
    EXPECT_EQ(lines[19].text.rfind("resync RtStat: gap", 0), 0u);
  }
}

TEST(PanelLayout, NamesStatusesAndLevelsInTheHeaderTotalsAndTopColumn) {
  Screen plain(network(3));
  std::vector<ScreenLine> lines = plain.draw(20, 160);
  EXPECT_NE(lines[4].text.find("| raised"), std::string::npos) << lines[4].text;
  EXPECT_NE(lines[4].text.find("| restored"), std::string::npos);
  EXPECT_NE(lines[4].text.find("| confirmed"), std::string::npos);
  EXPECT_NE(lines[5].text.find("| L1 L2 L3 L4 |"), std::string::npos) << lines[5].text;
  // Over every status: level 2 holds ne001's 2 raised and 2 restored on each NE.
  EXPECT_EQ(lines[3].text.rfind("total  L1 1  L2 8  L3 3  L4 3   NEs 3", 0), 0u) << lines[3].text;

  // Same data, but the totals line uses the four names in place of L1 to L4.
  Screen named(network(3), LevelNames({"critical", "major", "minor", "warning"}));
  lines = named.draw(20, 160);
  EXPECT_EQ(lines[3].text.rfind("total  critical 1  major 8  minor 3  warning 3", 0), 0u)
      << lines[3].text;
  // Only the first six letters of "critical" are required in the level header.
  EXPECT_NE(lines[5].text.find("critic"), std::string::npos) << lines[5].text;
  // The most severe first: ne000 (level 1) leads, its top column names it.
  EXPECT_EQ(lines[6].text.rfind("ne000", 0), 0u);
  EXPECT_NE(lines[6].text.find("critical |"), std::string::npos) << lines[6].text;
  // The whole server line takes the warning style because Other is late.
  EXPECT_EQ(lines[2].style, ScreenLine::WARNING) << "a late server is a warning";
  EXPECT_NE(lines[2].text.find("Other 9s (late)"), std::string::npos);
  // A verify that found drift is a warning too, on a line with no late server.
  named.drifted = true;
  lines = named.draw(20, 160);
  EXPECT_NE(lines[2].text.find("RtStat 2s, verified 12s ago, drift 3  Other 1s"), std::string::npos)
      << lines[2].text;
  EXPECT_EQ(lines[2].style, ScreenLine::WARNING);

  // Counts too wide for a cell are shown in thousands or millions.
  Screen big({node(1, "ne1", {{2147483647, 1, 1}, {150000, 2, 1}, {-12, 3, 1}})});
  lines = big.draw(20, 120);
  EXPECT_NE(lines[6].text.find("2147M"), std::string::npos) << lines[6].text;
  EXPECT_NE(lines[6].text.find("150k"), std::string::npos) << lines[6].text;
  EXPECT_NE(lines[6].text.find("-12"), std::string::npos) << lines[6].text;
  EXPECT_EQ(bars(lines[6].text).size(), 3u);
}

// 300 NEs at 12 rows per page take 25 pages; 40 PAGE_DOWNs go past the end, and the last page
// shows NEs 289-300.
TEST(PanelLayout, ScrollingReachesEveryNeOfAThreeHundredNeNetwork) {
  Screen s(network(300));
  std::set<std::string> seen;
  std::vector<ScreenLine> lines = s.draw(20, 80);
  const size_t page = s.state.page;
  ASSERT_EQ(page, 12u);
  for (int i = 0; i < 40; ++i) {
    for (const std::string& ne : shownNes(lines)) seen.insert(ne);
    s.key(PanelKey::PAGE_DOWN);
    lines = s.draw(20, 80);
  }
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_NE(lines[18].text.find("NEs 289-300 of 300"), std::string::npos) << lines[18].text;

  s.key(PanelKey::HOME);
  lines = s.draw(20, 80);
  EXPECT_EQ(lines[6].style, ScreenLine::SELECTED);
  EXPECT_NE(lines[18].text.find("NEs 1-12 of 300"), std::string::npos);
  // j and Down move the selection; the window follows it past the page.
  for (int i = 0; i < 12; ++i) s.key(i % 2 ? PanelKey::DOWN : PanelKey::CHAR, 'j');
  lines = s.draw(20, 80);
  EXPECT_NE(lines[18].text.find("NEs 2-13 of 300"), std::string::npos) << lines[18].text;
  EXPECT_EQ(lines[17].style, ScreenLine::SELECTED);
  s.key(PanelKey::CHAR, 'k');
  s.key(PanelKey::UP);
  lines = s.draw(20, 80);
  EXPECT_EQ(lines[15].style, ScreenLine::SELECTED);
  // END selects the last NE, drawn on the last table row.
  s.key(PanelKey::END);
  lines = s.draw(20, 80);
  EXPECT_EQ(lines[17].style, ScreenLine::SELECTED);
  s.key(PanelKey::PAGE_UP);
  lines = s.draw(20, 80);
  EXPECT_NE(lines[18].text.find("of 300"), std::string::npos);
}

TEST(PanelLayout, TheFilterFindsEveryNeAndEscClearsIt) {
  Screen s(network(300));
  s.draw(50, 160);
  s.key(PanelKey::CHAR, '/');
  // Backspace removes the 'q' and, like every key while typing, returns false, which means no
  // quit. The typed filter shows with a trailing "_" cursor.
  s.type("ne2q");  // q is text while typing: no quit
  EXPECT_FALSE(s.key(PanelKey::BACKSPACE));
  std::vector<ScreenLine> lines = s.draw(50, 160);
  EXPECT_EQ(lines[48].text.rfind("filter: ne2_", 0), 0u) << lines[48].text;
  EXPECT_EQ(shownNes(lines).size(), 42u) << "ne2.. above the fold";
  s.key(PanelKey::ENTER);
  lines = s.draw(50, 160);
  EXPECT_NE(lines[48].text.find("NEs 1-42 of 100 matching \"ne2\" (of 300)"), std::string::npos)
      << lines[48].text;
  // Any one NE by its full name.
  for (int i : {0, 149, 299}) {
    s.key(PanelKey::CHAR, '/');
    s.type(neName(i));
    s.key(PanelKey::ENTER);
    EXPECT_EQ(shownNes(s.draw(50, 160)), std::set<std::string>{neName(i)});
  }
  // Esc clears the filter; the NE found stays selected among all.
  s.key(PanelKey::ESCAPE);
  lines = s.draw(50, 160);
  EXPECT_TRUE(s.state.filter.empty());
  const auto selected = std::find_if(lines.begin(), lines.end(), [](const ScreenLine& l) {
    return l.style == ScreenLine::SELECTED;
  });
  ASSERT_NE(selected, lines.end());
  EXPECT_EQ(selected->text.rfind(neName(299), 0), 0u) << selected->text;
  // Back in the list, q quits.
  EXPECT_TRUE(s.key(PanelKey::CHAR, 'q'));
}

// link0 (type 3) has no NE. ne10's top level 1 puts it first and ne1 (level 2) second, so one Down
// selects ne1.
TEST(PanelLayout, EnterShowsTheNodesAndLinksOfOneNeAndEscGoesBack) {
  std::vector<ViewStatus> v = {
      node(1, "ne1", {{3, 1, 2}}),           node(3, "ne1/link7", {{1, 1, 3}}),
      node(2, "ne1.shelf1", {{2, 1, 2}}),    node(2, "ne1.shelf1.board2", {{2, 1, 2}}),
      node(1, "ne10", {{1, 1, 1}}),          node(2, "ne10.shelf1", {{1, 1, 1}}),
      node(3, "link0", {{4, 2, 1}}),
  };
  std::sort(v.begin(), v.end(),
            [](const ViewStatus& a, const ViewStatus& b) { return a.fdn < b.fdn; });
  Screen s(v);
  s.draw(20, 100);
  s.key(PanelKey::DOWN);  // ne10 is first (level 1), ne1 second
  s.key(PanelKey::ENTER);
  ASSERT_EQ(s.state.mode, PanelState::DETAIL);
  std::vector<ScreenLine> lines = s.draw(20, 100);
  EXPECT_EQ(lines[4].text.rfind("node of NE ne1 ", 0), 0u) << lines[4].text;
  // An indented tree below the NE.
  std::vector<std::string> rows;
  // Each row is cut after its first word, keeping the indentation in front of it. The tree follows
  // FDN order, in which '.' sorts before '/'.
  for (size_t i = 6; i < 10; ++i) {
    const std::string& t = lines[i].text;
    rows.push_back(t.substr(0, t.find(' ', t.find_first_not_of(' '))));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"ne1", "  .shelf1", "    .board2", "  /link7"}));
  // The type-3 row is labelled as a link.
  EXPECT_NE(lines[9].text.find("link |"), std::string::npos) << lines[9].text;
  EXPECT_EQ(lines[10].text.find_first_not_of(' '), std::string::npos) << "ne10 is not in ne1";
  s.key(PanelKey::ESCAPE);
  EXPECT_EQ(s.state.mode, PanelState::LIST);
  EXPECT_EQ(s.state.selectedFdn, "ne1") << "the selection stays";
}

// Help must name every key and the status numbers. Any key closes it and returns false. A 5x20
// screen still fills every line, with a too-small notice.
TEST(PanelLayout, HelpListsTheKeysAndTinyTerminalsAreToldSo) {
  Screen s(network(3));
  s.key(PanelKey::CHAR, '?');
  std::vector<ScreenLine> lines = s.draw(30, 100);
  std::string all;
  for (const ScreenLine& l : lines) all += l.text + "\n";
  for (const char* k : {"PgUp, PgDn", "Home, End", "/ ", "Esc", "Enter", "Ctrl-L", "q  "}) {
    EXPECT_NE(all.find(k), std::string::npos) << k;
  }
  EXPECT_NE(all.find("1 raised  2 restored  3 confirmed"), std::string::npos);
  // Every key closes the help, q too (a second q quits).
  for (const PanelKey key : {PanelKey{PanelKey::CHAR, 'x'}, PanelKey{PanelKey::CHAR, 'q'},
                             PanelKey{PanelKey::CHAR, 'Q'}, PanelKey{PanelKey::ESCAPE},
                             PanelKey{PanelKey::ENTER}, PanelKey{PanelKey::DOWN}}) {
    // Help is reopened before each key, since the previous key closed it.
    if (s.state.mode != PanelState::HELP) s.key(PanelKey::CHAR, '?');
    ASSERT_EQ(s.state.mode, PanelState::HELP);
    EXPECT_FALSE(s.key(key.kind, key.ch)) << key.kind << " " << key.ch;
    EXPECT_EQ(s.state.mode, PanelState::LIST) << key.kind << " " << key.ch;
  }
  EXPECT_TRUE(s.key(PanelKey::CHAR, 'q'));

  // Even when too small, the screen has exactly the rows and columns asked for.
  lines = s.draw(5, 20);
  ASSERT_EQ(lines.size(), 5u);
  for (const ScreenLine& l : lines) EXPECT_EQ(l.text.size(), 20u);
  EXPECT_EQ(lines[0].text.rfind("terminal too small", 0), 0u);
}

// The list's order: most severe first, then the most alarms of that level
// (not the name), and any column on the keys.
TEST(PanelLayout, TheListSortsBySeverityThenCountOrByAnyColumn) {
  // The default order takes the most severe level, then the count at that level: ne007 (6
  // critical), ne000 (2), ne001 (1 confirmed critical), ne009 (4 minor), ne008 (3 minor), and
  // ne010 last with no level.
  const std::vector<ViewStatus> v = {
      node(1, "ne000", {{2, 1, 1}}),                  // 2 critical
      node(1, "ne001", {{1, 3, 1}, {9, 1, 2}}),       // 1 critical (confirmed), 9 major
      node(1, "ne007", {{6, 1, 1}}),                  // 6 critical
      node(1, "ne008", {{5, 2, 1}, {3, 1, 3}}),       // restored sets no level: 3 minor
      node(1, "ne009", {{4, 1, 3}}),                  // 4 minor
      node(1, "ne010", {{7, 2, 2}}),                  // nothing raised or confirmed
  };
  struct Case {
    const char* keys;  // typed in the list, in order
    std::vector<std::string> order;
    const char* footer;  // "" for the default order
  };
  // Each 's' steps forward through the sort columns (NE name, raised L1, raised L2, and so on),
  // and 'S' steps back. From the default, 'S' wraps round to confirmed L4. In "snS", s selects the
  // name, n keeps it, and S returns to the default order.
  const std::vector<Case> cases = {
      {"", {"ne007", "ne000", "ne001", "ne009", "ne008", "ne010"}, ""},
      {"r", {"ne010", "ne008", "ne009", "ne001", "ne000", "ne007"}, "most severe first, reversed"},
      {"n", {"ne000", "ne001", "ne007", "ne008", "ne009", "ne010"}, "by NE name"},
      {"nr", {"ne010", "ne009", "ne008", "ne007", "ne001", "ne000"}, "by NE name, reversed"},
      {"s", {"ne000", "ne001", "ne007", "ne008", "ne009", "ne010"}, "by NE name"},
      // Next: raised L1, then raised L2, most first (ties keep the severity order).
      {"ss", {"ne007", "ne000", "ne001", "ne009", "ne008", "ne010"}, "by raised L1, most first"},
      {"sss", {"ne001", "ne007", "ne000", "ne009", "ne008", "ne010"}, "by raised L2, most first"},
      {"sssS", {"ne007", "ne000", "ne001", "ne009", "ne008", "ne010"}, "by raised L1, most first"},
      {"S", {"ne007", "ne000", "ne001", "ne009", "ne008", "ne010"}, "by confirmed L4, most first"},
      {"snS", {"ne007", "ne000", "ne001", "ne009", "ne008", "ne010"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keys \"") + c.keys + "\"");
    Screen s(v);
    s.draw(20, 120);
    // No sort key quits.
    for (const char* k = c.keys; *k != 0; ++k) EXPECT_FALSE(s.key(PanelKey::CHAR, *k));
    const std::vector<ScreenLine> lines = s.draw(20, 120);
    std::vector<std::string> order;
    // Each NE name is five characters long, so the first five characters of a row are its name.
    for (size_t i = 6; i < 6 + v.size(); ++i) order.push_back(lines[i].text.substr(0, 5));
    EXPECT_EQ(order, c.order);
    if (*c.footer != 0) {
      EXPECT_NE(lines[18].text.find(c.footer), std::string::npos) << lines[18].text;
    } else {
      EXPECT_EQ(lines[18].text.find("first,"), std::string::npos) << lines[18].text;
    }
  }
}

// NEs whose counts changed are marked, with the change of their total,
// until the marks are older than the time kept.
TEST(PanelLayout, ChangedNesAreMarkedWithTheirDeltaForAWhile) {
  using std::chrono::seconds;
  // Between before and after: ne1 goes from 2 to 5 (+3), ne3 changes status with the same total
  // (0), ne4 disappears, and ne5 appears with 2 (+2).
  const rtstat::watch::PanelSummary before = rtstat::watch::summarize(
      {node(1, "ne1", {{2, 1, 1}}), node(1, "ne2", {{1, 1, 2}}), node(1, "ne3", {{4, 1, 3}}),
       node(1, "ne4", {{1, 1, 4}})});
  const rtstat::watch::PanelSummary after = rtstat::watch::summarize(
      {node(1, "ne1", {{5, 1, 1}}), node(1, "ne2", {{1, 1, 2}}), node(1, "ne3", {{4, 3, 3}}),
       node(1, "ne5", {{2, 1, 4}})});
  // t0 is 100 seconds after the clock's epoch, so the marks 20 s and 1 s earlier stay positive.
  const rtstat::watch::RowChange::Clock::time_point t0{seconds(100)};
  rtstat::watch::RowChanges changes;
  changes["ne2"] = {9, t0 - seconds(20)};  // too old: forgotten
  changes["ne4"] = {1, t0 - seconds(1)};   // gone from the view: forgotten
  // Marks older than the 9-second keep are dropped; ne2's mark is 20 s old.
  rtstat::watch::noteChanges(before, after, t0, seconds(9), changes);
  std::map<std::string, long> deltas;
  for (const auto& c : changes) deltas[c.first] = c.second.delta;
  EXPECT_EQ(deltas, (std::map<std::string, long>{{"ne1", 3}, {"ne3", 0}, {"ne5", 2}}))
      << "a status that changed is a change with the same total";

  // Kept while young, through summaries that do not change them.
  rtstat::watch::noteChanges(after, after, t0 + seconds(8), seconds(9), changes);
  EXPECT_EQ(changes.size(), 3u);
  rtstat::watch::noteChanges(after, after, t0 + seconds(9), seconds(9), changes);
  EXPECT_TRUE(changes.empty());

  // On the screen: '*' after the FDN column, the delta where it fits.
  Screen s({node(1, "ne1", {{5, 1, 1}}), node(1, "ne3", {{4, 3, 3}}),
            node(1, "ne5-with-a-very-long-fdn-indeed-xxxxxxxxx", {{2, 1, 4}})});
  // Deltas for three rows, one of them negative on the long FDN.
  changes = {{"ne1", {3, t0}}, {"ne3", {0, t0}},
             {"ne5-with-a-very-long-fdn-indeed-xxxxxxxxx", {-2, t0}}};
  rtstat::watch::PanelFrame f;
  f.summary = &s.summary;
  f.statuses = &s.statuses;
  f.changes = &changes;
  // A bare frame with no title, servers or levels is still enough to lay out the table.
  const std::vector<ScreenLine> lines = rtstat::watch::layoutPanel(f, s.state, 20, 80);
  const size_t fdnWidth = bars(lines[4].text).at(0) - 4;  // the FDN, a space, the top column
  for (size_t i = 6; i < 9; ++i) {
    // Each changed row has '*' just after the FDN column, whatever its delta.
    EXPECT_EQ(lines[i].text[fdnWidth], '*') << lines[i].text;
  }
  // The delta is right-aligned at the end of the FDN column: "ne1", padding, then "+3".
  EXPECT_EQ(lines[6].text.substr(0, fdnWidth), "ne1" + std::string(fdnWidth - 5, ' ') + "+3");
  EXPECT_EQ(lines[8].text.substr(fdnWidth - 3, 3), "xxx")
      << "no room for the delta beside a long FDN: " << lines[8].text;
  // A zero delta is not written; the row keeps only the mark.
  EXPECT_EQ(lines[7].text.substr(0, fdnWidth), "ne3" + std::string(fdnWidth - 3, ' '));
  EXPECT_EQ(lines[6].level, 1) << "the row carries its level, for its colour";
}

// Each depth below the NE indents by two spaces, and the label starts at the separator that begins
// the remainder. When the NE's FDN already ends in '/', the label starts with the next name.
TEST(PanelLayout, DetailTreeLabels) {
  struct Case {
    const char* fdn;
    const char* ne;
    const char* label;
  };
  const Case cases[] = {{"ne1.shelf2", "ne1", "  .shelf2"},
                        {"ne1.shelf2.board3", "ne1", "    .board3"},
                        {"ne1/link7", "ne1", "  /link7"},
                        {"NE=1,S=2,B=3", "NE=1", "    ,B=3"},
                        {"ne1/board/", "ne1/", "  board/"},
                        {"ne1/board/port", "ne1/", "    /port"},
                        {"ne1-x", "ne1", "  -x"}};
  for (const Case& c : cases) {
    EXPECT_EQ(rtstat::watch::treeLabel(c.fdn, c.ne), c.label) << c.fdn << " in " << c.ne;
  }
}

// A node belongs to an NE when its FDN equals the NE's or continues after it with a separator.
// "ne10" and "ne1x.board" do not belong to "ne1", and an empty NE matches nothing.
TEST(PanelLayout, NodesBelongToAnNeByItsFdnAndASeparator) {
  struct Case {
    const char* fdn;
    const char* ne;
    bool in;
  };
  const Case cases[] = {{"ne1", "ne1", true},          {"ne1.board2", "ne1", true},
                        {"ne1/link", "ne1", true},     {"ne10", "ne1", false},
                        {"ne1x.board", "ne1", false},  {"NE=1,B=2", "NE=1", true},
                        {"ne1/board/", "ne1/", true},  {"ne", "ne1", false},
                        {"anything", "", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(rtstat::watch::inNe(c.fdn, c.ne), c.in) << c.fdn << " in " << c.ne;
  }
}

// parseLevelNames returns an empty string on success and an error message otherwise, leaving names
// empty on error. Labels count from 1, and past the last name they fall back to "L" plus the
// number; an unknown status becomes "status N".
TEST(PanelLayout, LevelNamesAreCheckedAndNumberedFromOne) {
  std::vector<std::string> names;
  EXPECT_EQ(rtstat::watch::parseLevelNames("critical,major,minor,warning", names), "");
  EXPECT_EQ(LevelNames(names).label(1), "critical");
  EXPECT_EQ(LevelNames(names).label(5), "L5") << "past the names: the number";
  for (const char* bad : {"", "a,,b", "a b", "seventeen-letters", "a,"}) {
    EXPECT_NE(rtstat::watch::parseLevelNames(bad, names), "") << bad;
    EXPECT_TRUE(names.empty());
  }
  EXPECT_EQ(rtstat::watch::statusName(2), "restored");
  EXPECT_EQ(rtstat::watch::statusName(4), "status 4");
}

}  // namespace
