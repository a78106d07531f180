/*
 * Compares one server's view, as built from its events, with its full query node by node, and
 * renders any difference as a JSON line. Both sides are normalised through sorted() into one map
 * keyed by node. compareView counts the nodes outside carried and keeps the first differing ones
 * as examples. driftLine serialises that outcome.
 */
#include "watch/ViewVerify.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "live/JsonText.h"

namespace rtstat::watch {

namespace {
using Cells = std::vector<ViewCell>;

// The cells to compare: a cell of count 0 is the same as no cell (one side
// may list a count that went back to zero, the other leave it out).
Cells sorted(Cells cells) {
  cells.erase(std::remove_if(cells.begin(), cells.end(), [](const ViewCell& c) { return c.count == 0; }),
              cells.end());
  // Sorting by the whole triple lets same() compare two multisets element by element; e.g. cells
  // {count 0, status 1, level 1} and {count 3, status 1, level 2} become just the second.
  std::sort(cells.begin(), cells.end(), [](const ViewCell& a, const ViewCell& b) {
    return std::tie(a.status, a.level, a.count) < std::tie(b.status, b.level, b.count);
  });
  return cells;
}

bool same(const Cells& a, const Cells& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const ViewCell& x, const ViewCell& y) {
           return x.count == y.count && x.status == y.status && x.level == y.level;
         });
}

nlohmann::ordered_json cellsJson(const Cells& cells) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Each cell becomes a [count, status, level] array, the order a ViewCell is built in.
  for (const ViewCell& c : cells) out.push_back({c.count, c.status, c.level});
  return out;
}

}  // namespace

VerifyOutcome compareView(const std::vector<ViewStatus>& view,
                          const quilmfm::NEStatusSeq& answer, const std::set<NodeId>& carried) {
  // Ordered by FDN, then type, as the examples are.
  const auto byFdn = [](const NodeId& a, const NodeId& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  };
  // Each node maps to (view cells, query cells); a node found on only one side keeps an empty
  // vector on the other, which then differs from a non-empty one.
  std::map<NodeId, std::pair<Cells, Cells>, decltype(byFdn)> nodes(byFdn);
  for (const ViewStatus& s : view) {
    Cells cells = sorted(s.cells);
    // A node whose cells are all zero is not entered, so it matches a query that lacks it.
    if (!cells.empty()) nodes[NodeId(s.type, s.fdn)].first = std::move(cells);
  }
  for (CORBA::ULong i = 0; i < answer.length(); ++i) {
    const quilmfm::NEStatusRec& rec = answer[i];
    Cells cells;
    for (CORBA::ULong j = 0; j < rec.lstAlmStat.length(); ++j) {
      const quilmfm::AlmStatRec& c = rec.lstAlmStat[j];
      cells.push_back(ViewCell{c.lNum, static_cast<int>(c.cStatus), static_cast<int>(c.cLevel)});
    }
    cells = sorted(std::move(cells));
    if (!cells.empty()) nodes[NodeId(rec.lNodeType, rec.strFDN.in())].second = std::move(cells);
  }
  VerifyOutcome out;
  for (const auto& [id, cells] : nodes) {
    // Carried nodes are neither checked nor counted as drift.
    if (carried.count(id) != 0) continue;
    ++out.checked;
    if (same(cells.first, cells.second)) continue;
    ++out.drift;
    // drift keeps counting past kVerifyExamples; only the list stops, at the first nodes in the
    // map's FDN-then-type order.
    if (out.examples.size() < kVerifyExamples) {
      out.examples.push_back(VerifyDrift{id.first, id.second, cells.first, cells.second});
    }
  }
  return out;
}

std::string driftLine(const std::string& server, const VerifyOutcome& outcome) {
  nlohmann::ordered_json examples = nlohmann::ordered_json::array();
  for (const VerifyDrift& d : outcome.examples) {
    examples.push_back(nlohmann::ordered_json{{"type", d.type},
                                              {"fdn", d.fdn},
                                              {"have", cellsJson(d.have)},
                                              {"want", cellsJson(d.want)}});
  }
  // "nodes" is the full drift count, which can exceed the number of examples listed.
  return live::jsonText(nlohmann::ordered_json{{"out", "drift"},
                                                    {"server", server},
                                                    {"nodes", outcome.drift},
                                                    {"examples", std::move(examples)}});
}

}  // namespace rtstat::watch
