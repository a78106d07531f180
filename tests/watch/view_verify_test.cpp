// The verify's comparison of one server's view with its full query: which
// nodes are judged and which differ, one row per shape of disagreement.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "watch/ViewVerify.h"

namespace {

using rtstat::watch::ViewCell;
using rtstat::watch::ViewStatus;
using rtstat::watch::NodeId;

// Builds the CORBA sequence a full query returns out of ViewStatus values, so each case can write
// the view and the answer in one form; length() is set before any element is written, because a
// sequence's operator[] reaches only indexes below its current length.
quilmfm::NEStatusSeq answerOf(const std::vector<ViewStatus>& nodes) {
  quilmfm::NEStatusSeq seq;
  seq.length(static_cast<CORBA::ULong>(nodes.size()));
  for (CORBA::ULong i = 0; i < nodes.size(); ++i) {
    seq[i].lNodeType = static_cast<CORBA::Long>(nodes[i].type);
    seq[i].strFDN = nodes[i].fdn.c_str();
    seq[i].lstAlmStat.length(static_cast<CORBA::ULong>(nodes[i].cells.size()));
    for (CORBA::ULong c = 0; c < nodes[i].cells.size(); ++c) {
      seq[i].lstAlmStat[c].lNum = static_cast<CORBA::Long>(nodes[i].cells[c].count);
      seq[i].lstAlmStat[c].cStatus = static_cast<CORBA::Char>(nodes[i].cells[c].status);
      seq[i].lstAlmStat[c].cLevel = static_cast<CORBA::Char>(nodes[i].cells[c].level);
    }
  }
  return seq;
}

TEST(ViewVerify, JudgesEveryNodeNotCarriedAndNamesThoseThatDiffer) {
  // Cells are {count, status, level}, in the order answerOf copies them; ne1Other differs from ne1
  // only in the first cell's count, 3 against 2, and ne1WithZero adds one cell of count 0.
  const ViewStatus ne1{1, "ne1", {{2, 1, 1}, {1, 3, 2}}};
  const ViewStatus ne1Reordered{1, "ne1", {{1, 3, 2}, {2, 1, 1}}};
  const ViewStatus ne1Other{1, "ne1", {{3, 1, 1}, {1, 3, 2}}};
  const ViewStatus ne1WithZero{1, "ne1", {{2, 1, 1}, {0, 2, 4}, {1, 3, 2}}};
  const ViewStatus ne2{1, "ne2", {{1, 1, 1}}};
  const ViewStatus ne2Zero{1, "ne2", {{0, 1, 1}}};
  const ViewStatus ne2Object{2, "ne2", {{1, 1, 1}}};  // same FDN, another node type
  // checked is the number of nodes compareView judged, and drifted the "type fdn" of each node it
  // names; no case has more drifted nodes than the examples hold, so every drifted node appears
  // there.
  struct Case {
    const char* what;
    std::vector<ViewStatus> view;
    std::vector<ViewStatus> answer;
    std::set<NodeId> carried;
    size_t checked;
    std::vector<std::string> drifted;  // "type fdn", in the examples' order
  };
  // "a node the query lacks" still judges 2: nodes from both sides count. The zero case judges
  // only ne1, since ne2Zero holds nothing but a zero cell and so matches its absence from the
  // answer. The type case judges 2 because type 1 and type 2 of ne2 are separate nodes, each on
  // one side only. The carried case judges 0 even though ne1 differs and ne2 is missing from the
  // answer.
  const std::vector<Case> cases = {
      {"equal, cells in any order", {ne1, ne2}, {ne1Reordered, ne2}, {}, 2, {}},
      {"a count differs", {ne1, ne2}, {ne1Other, ne2}, {}, 2, {"1 ne1"}},
      {"a node the view lacks", {ne1}, {ne1, ne2}, {}, 2, {"1 ne2"}},
      {"a node the query lacks", {ne1, ne2}, {ne1}, {}, 2, {"1 ne2"}},
      {"a zero cell is no cell", {ne1WithZero, ne2Zero}, {ne1}, {}, 1, {}},
      {"the node type tells nodes apart", {ne2}, {ne2Object}, {}, 2, {"1 ne2", "2 ne2"}},
      {"carried nodes are not judged", {ne1, ne2}, {ne1Other}, {{1, "ne1"}, {1, "ne2"}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // carried names the nodes left out of the judgement; out.drift is compared with the size of
    // drifted because out.examples is capped.
    const rtstat::watch::VerifyOutcome out =
        rtstat::watch::compareView(c.view, answerOf(c.answer), c.carried);
    EXPECT_EQ(out.checked, c.checked);
    EXPECT_EQ(out.drift, c.drifted.size());
    std::vector<std::string> drifted;
    for (const rtstat::watch::VerifyDrift& d : out.examples) {
      drifted.push_back(std::to_string(d.type) + " " + d.fdn);
    }
    EXPECT_EQ(drifted, c.drifted);
  }
}

// Up to 20 examples, by FDN; the line gives the view's cells and the query's.
TEST(ViewVerify, DriftLineListsTheFirstExamplesWithBothSidesCells) {
  // 25 nodes, each with a view count of 1 against a query count of 2, so every node drifts.
  std::vector<ViewStatus> view;
  std::vector<ViewStatus> answer;
  for (int i = 0; i < 25; ++i) {
    // FDNs are padded to two digits, ne00 to ne24, so that their string order matches their
    // numeric order.
    const std::string fdn = "ne" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    view.push_back({1, fdn, {{1, 1, 2}}});
    answer.push_back({1, fdn, {{2, 1, 2}}});
  }
  const rtstat::watch::VerifyOutcome out = rtstat::watch::compareView(view, answerOf(answer), {});
  EXPECT_EQ(out.drift, 25u);
  // All 25 drift but only kVerifyExamples are kept; the last is ne19, so the kept ones are the
  // first by FDN.
  ASSERT_EQ(out.examples.size(), rtstat::watch::kVerifyExamples);
  EXPECT_EQ(out.examples.back().fdn, "ne19");
  const std::string line = rtstat::watch::driftLine("RtStat", out);
  // rfind with position 0 can only match at the start, so this checks that the line begins with
  // the header and the first example.
  EXPECT_EQ(line.rfind(R"({"out":"drift","server":"RtStat","nodes":25,"examples":[)"
                       R"({"type":1,"fdn":"ne00","have":[[1,1,2]],"want":[[2,1,2]]},)",
                       0),
            0u)
      << line;
}

}  // namespace
