// The watch's view rules: overwrite, removal, full replace, numbering (gap,
// restart), several servers, and the JSON Lines forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "watch/WatchView.h"

namespace rtstat::watch {
namespace {

// One node as the tests write it; each cell is {count, status, level}, the order in which seq
// copies it and brief prints it.
struct Node {
  long type;
  std::string fdn;
  std::vector<ViewCell> cells;
};

// Builds the sequence that apply and replaceServer take, one element per node in the given order,
// so a test can name a node twice; status and level are narrowed to char, so test values stay
// small.
quilmfm::NEStatusSeq seq(const std::vector<Node>& nodes) {
  quilmfm::NEStatusSeq s;
  s.length(static_cast<CORBA::ULong>(nodes.size()));
  for (size_t i = 0; i < nodes.size(); ++i) {
    s[i].lNodeType = nodes[i].type;
    // Under the CORBA C++ mapping, assigning a const char* to the string member copies it, so the
    // sequence does not point into nodes.
    s[i].strFDN = nodes[i].fdn.c_str();
    s[i].lstAlmStat.length(static_cast<CORBA::ULong>(nodes[i].cells.size()));
    for (size_t j = 0; j < nodes[i].cells.size(); ++j) {
      s[i].lstAlmStat[j].lNum = nodes[i].cells[j].count;
      s[i].lstAlmStat[j].cStatus = static_cast<char>(nodes[i].cells[j].status);
      s[i].lstAlmStat[j].cLevel = static_cast<char>(nodes[i].cells[j].level);
    }
  }
  return s;
}

// "type fdn count" per node, in view order: enough to see every rule.
std::vector<std::string> brief(const std::vector<ViewStatus>& v) {
  std::vector<std::string> out;
  for (const ViewStatus& s : v) {
    // A node gives "type fdn", then " count/status/level" for each cell: {3, "L=1", {{4, 1, 2}}}
    // gives "3 L=1 4/1/2", and a node without cells gives "type fdn" alone.
    std::string line = std::to_string(s.type) + " " + s.fdn;
    for (const ViewCell& c : s.cells) {
      line += " " + std::to_string(c.count) + "/" + std::to_string(c.status) + "/" +
              std::to_string(c.level);
    }
    out.push_back(line);
  }
  return out;
}

typedef std::vector<std::string> Lines;

// An incremental event replaces the whole cell list of each node it carries and removes a node it
// carries with no cells; L=1, not carried, stays as it was.
TEST(WatchView, IncrementalOverwritesCarriedNodesAndEmptyNodesLeave) {
  WatchView view;
  view.apply("A", 2, seq({{1, "NE=1", {{2, 1, 1}, {1, 2, 3}}}, {2, "NE=1,B=1", {{1, 1, 1}}},
                          {3, "L=1", {{4, 1, 2}}}}));
  view.apply("A", 3, seq({{1, "NE=1", {{5, 1, 1}}}, {2, "NE=1,B=1", {}}, {1, "NE=2", {{1, 3, 4}}}}));
  // NE=1 lost its second cell, NE=1,B=1 is gone and NE=2 came; the view is ordered by FDN, so L=1
  // comes first.
  EXPECT_EQ(brief(view.statuses()), (Lines{"3 L=1 4/1/2", "1 NE=1 5/1/1", "1 NE=2 1/3/4"}));
  // A node removed from a server that never had it changes nothing.
  view.apply("A", 4, seq({{2, "NE=9", {}}}));
  EXPECT_EQ(view.size(), 3u);
}

// Nodes are keyed by type and FDN together: removing type 3 of X=1 leaves type 1 of X=1.
TEST(WatchView, SameFdnOfAnotherTypeIsAnotherNode) {
  WatchView view;
  view.apply("A", 2, seq({{3, "X=1", {{1, 1, 1}}}, {1, "X=1", {{2, 1, 1}}}}));
  view.apply("A", 3, seq({{3, "X=1", {}}}));
  EXPECT_EQ(brief(view.statuses()), (Lines{"1 X=1 2/1/1"}));
}

// An event numbered 0 is a full event: its node list becomes that server's whole node set.
TEST(WatchView, FullEventReplacesOnlyItsServer) {
  WatchView view;
  view.apply("A", 2, seq({{1, "NE=1", {{1, 1, 1}}}, {1, "NE=2", {{1, 1, 1}}}}));
  view.apply("B", 2, seq({{1, "NE=7", {{1, 1, 1}}}}));
  // NE=2 is not in A's full list: it is gone; NE=3 came; B keeps NE=7.
  view.apply("A", 0, seq({{1, "NE=1", {{9, 2, 2}}}, {1, "NE=3", {{1, 1, 1}}}}));
  EXPECT_EQ(brief(view.statuses()), (Lines{"1 NE=1 9/2/2", "1 NE=3 1/1/1", "1 NE=7 1/1/1"}));
  // A full list that names a node twice, the second time without cells,
  // still drops every node it does not keep.
  view.apply("A", 0, seq({{1, "NE=1", {{1, 1, 1}}}, {1, "NE=5", {{1, 1, 1}}}, {1, "NE=5", {}}}));
  // NE=5's last entry has no cells, so NE=5 is removed, and NE=3, absent from this list, is
  // dropped too.
  EXPECT_EQ(brief(view.statuses()), (Lines{"1 NE=1 1/1/1", "1 NE=7 1/1/1"}));
  // An empty full event empties the server.
  view.apply("A", 0, seq({}));
  EXPECT_EQ(brief(view.statuses()), (Lines{"1 NE=7 1/1/1"}));
  // serverStatuses gives one server's nodes; it is empty here while B's NE=7 still shows in
  // statuses().
  EXPECT_TRUE(view.serverStatuses("A").empty());
}

// A server's first number is taken whatever it is; after that, the previous number plus one gives
// NONE, a larger one GAP (3 then 6), an equal or smaller one RESTART (41 then 2, 5 then 5); 0 is
// never checked and is not kept as the previous number, so 4, 0, 5 stays NONE.
TEST(WatchView, NumberingFindsGapsAndRestarts) {
  typedef WatchView::Resync R;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, long>> events;  // server, StatusTimeStamp
    std::vector<R> expected;
  };
  const std::vector<Case> cases = {
      {"in order", {{"A", 2}, {"A", 3}, {"A", 4}}, {R::NONE, R::NONE, R::NONE}},
      {"join late: any first number", {{"A", 57}, {"A", 58}}, {R::NONE, R::NONE}},
      {"gap", {{"A", 2}, {"A", 3}, {"A", 6}, {"A", 7}}, {R::NONE, R::NONE, R::GAP, R::NONE}},
      {"restart", {{"A", 40}, {"A", 41}, {"A", 2}, {"A", 3}}, {R::NONE, R::NONE, R::RESTART, R::NONE}},
      {"same number again", {{"A", 5}, {"A", 5}}, {R::NONE, R::RESTART}},
      {"full events carry no number", {{"A", 4}, {"A", 0}, {"A", 5}, {"A", 0}, {"A", 0}, {"A", 6}},
       {R::NONE, R::NONE, R::NONE, R::NONE, R::NONE, R::NONE}},
      {"full event first", {{"A", 0}, {"A", 9}, {"A", 10}}, {R::NONE, R::NONE, R::NONE}},
      {"one numbering per server",
       {{"A", 2}, {"B", 30}, {"A", 3}, {"B", 31}, {"B", 33}, {"A", 4}},
       {R::NONE, R::NONE, R::NONE, R::NONE, R::GAP, R::NONE}},
  };
  for (const Case& c : cases) {
    // A fresh view per case and the same one-node sequence for every event, so only the server and
    // the number decide the result.
    WatchView view;
    std::vector<R> got;
    for (const auto& e : c.events) {
      got.push_back(view.apply(e.first, e.second, seq({{1, "NE=1", {{1, 1, 1}}}})).resync);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// serverStarted forgets only A's last number: A's 2 after 40 is NONE, while B's 2 after 9 is still
// a RESTART.
TEST(WatchView, StartNoticeRestartsTheNumberingOfItsServerOnly) {
  WatchView view;
  view.apply("A", 40, seq({{1, "NE=1", {{1, 1, 1}}}}));
  view.apply("B", 9, seq({}));
  view.serverStarted("A");
  EXPECT_EQ(view.apply("A", 2, seq({})).resync, WatchView::Resync::NONE);
  EXPECT_EQ(view.apply("A", 3, seq({})).resync, WatchView::Resync::NONE);
  EXPECT_EQ(view.apply("B", 2, seq({})).resync, WatchView::Resync::RESTART);
  EXPECT_EQ(view.size(), 1u) << "the nodes stay until the server's state replaces them";
}

// replaceServer swaps A's nodes but keeps its last number 7, so 8 is NONE and 10, which skips 9,
// is a GAP.
TEST(WatchView, ReplaceServerKeepsTheNumbering) {
  WatchView view;
  view.apply("A", 7, seq({{1, "NE=1", {{1, 1, 1}}}}));
  view.replaceServer("A", seq({{1, "NE=2", {{2, 1, 1}}}}));
  EXPECT_EQ(brief(view.statuses()), (Lines{"1 NE=2 2/1/1"}));
  EXPECT_EQ(view.apply("A", 8, seq({})).resync, WatchView::Resync::NONE);
  EXPECT_EQ(view.apply("A", 10, seq({})).resync, WatchView::Resync::GAP);
}

// The view shows the union of each server's nodes; when a server writes a key that another server
// holds, that apply reports one conflict and its own value shows.
TEST(WatchView, TwoServersUnionSortedAndLastEventWinsOnConflict) {
  WatchView view;
  EXPECT_TRUE(view.apply("A", 2, seq({{1, "NE=2", {{1, 1, 1}}}, {3, "NE=1", {{1, 1, 1}}}}))
                  .conflicts.empty());
  WatchView::ApplyResult r =
      view.apply("B", 2, seq({{1, "NE=2", {{5, 2, 2}}}, {1, "NE=1", {{1, 1, 1}}}}));
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].fdn, "NE=2");
  // Ordered by FDN, then by type: both NE=1 rows come before NE=2, which shows B's cells, the last
  // ones written.
  EXPECT_EQ(brief(view.statuses()), (Lines{"1 NE=1 1/1/1", "3 NE=1 1/1/1", "1 NE=2 5/2/2"}));

  // A writes NE=2 again: it wins now; the conflict is told only once.
  r = view.apply("A", 3, seq({{1, "NE=2", {{7, 1, 3}}}}));
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_EQ(brief(view.statuses())[2], "1 NE=2 7/1/3");
  // When A drops it, B's value shows again: B still reports the node.
  view.apply("A", 4, seq({{1, "NE=2", {}}}));
  EXPECT_EQ(brief(view.statuses())[2], "1 NE=2 5/2/2");
  EXPECT_EQ(view.servers(), (std::vector<std::string>{"A", "B"}));
}

TEST(WatchView, PanelSummaryRanksNesByTheirHighestLevel) {
  // Level 1 is the most severe; only statuses 1 and 3 set the level.
  const PanelSummary p = summarize({{1, "NE=a", {{1, 2, 1}, {2, 1, 3}}},
                                    {1, "NE=b", {{1, 3, 2}}},
                                    {1, "NE=c", {{4, 2, 1}}},
                                    {1, "NE=d", {{1, 1, 2}, {1, 2, 4}}},
                                    {2, "NE=d,S=1", {{9, 1, 1}}},
                                    {3, "L=1", {{9, 1, 1}}}});
  // NE=a's only status-1 cell is level 3, NE=b's status-3 cell and NE=d's status-1 cell are level
  // 2, and NE=c has no status 1 or 3 cell, so 0; the ranks 2, 2, 3 come first, ties by FDN, and 0
  // comes last.
  std::vector<std::string> order;
  for (const NeSummary& r : p.rows) order.push_back(r.fdn + ":" + std::to_string(r.highest));
  EXPECT_EQ(order, (std::vector<std::string>{"NE=b:2", "NE=d:2", "NE=a:3", "NE=c:0"}));
  // Totals add the counts per level over every cell of the type-1 rows, whatever the status: level
  // 1 is 1 from NE=a plus 4 from NE=c, giving 5; the 9s of the type 2 and 3 nodes are left out.
  EXPECT_EQ(p.totals, (std::map<int, long>{{1, 5}, {2, 2}, {3, 2}, {4, 1}}))
      << "NE rows only: objects and links are inside them or apart";
  // counts is keyed by {status, level}: NE=c, ranked last, holds 4 at status 2, level 1.
  EXPECT_EQ(p.rows[3].counts.at({2, 1}), 4);
  EXPECT_EQ(p.levels, 4);
}

TEST(WatchView, JsonLines) {
  // Each cell is written as the array [count, status, level]; the raw string is split into two
  // literals that the compiler joins.
  EXPECT_EQ(viewLine({{1, "NE=1", {{2, 1, 3}, {1, 2, 4}}}, {3, "L=1", {}}}),
            R"({"out":"view","statuses":[{"type":1,"fdn":"NE=1","cells":[[2,1,3],[1,2,4)"
            R"(]]},{"type":3,"fdn":"L=1","cells":[]}]})");
  EXPECT_EQ(viewLine({}), R"({"out":"view","statuses":[]})");
  EXPECT_EQ(eventLine("RtStat", 12, 3),
            R"({"out":"event","server":"RtStat","StatusTimeStamp":12,"count":3})");
  EXPECT_EQ(resyncLine("RtStat", "gap"), R"({"out":"resync","server":"RtStat","reason":"gap"})");
  // An FDN that is not UTF-8 is still written, not thrown at.
  EXPECT_EQ(viewLine({{1, "NE=\xff", {}}}),
            "{\"out\":\"view\",\"statuses\":[{\"type\":1,\"fdn\":\"NE=\xef\xbf\xbd\",\"cells\":[]}]}");
}

}  // namespace
}  // namespace rtstat::watch
