// The watch's verify: the view that the events of one server built,
// compared with that server's full query.
//
// A full query answers with the server's statistics at the moment it ran,
// while the view holds what the server had published by the events applied
// so far. The two agree on every node that no event carried from the moment
// the query was asked until the first event published after it: a change
// the query saw but the view had not yet received travels in such an event.
// The watch loop therefore notes the nodes of every event of the server
// applied from the query on (`carried`), waits until the server has
// published at least once more, and judges only the other nodes.
//
// Pure: no ORB, no clock; the watch loop decides when.
#ifndef RTSTAT_WATCH_VIEWVERIFY_H
#define RTSTAT_WATCH_VIEWVERIFY_H

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/NEStatus.hh"
#include "watch/WatchView.h"

namespace rtstat::watch {

// A node by (node type, FDN).
using NodeId = std::pair<long, std::string>;

// One node whose cells in the view differ from the query's.
struct VerifyDrift {
  long type = 0;
  std::string fdn;
  std::vector<ViewCell> have;  // the view's
  std::vector<ViewCell> want;  // the query's
};

struct VerifyOutcome {
  size_t checked = 0;                 // nodes judged (on either side)
  size_t drift = 0;                   // of them, those that differ
  std::vector<VerifyDrift> examples;  // the first EXAMPLES, by FDN then type
};

constexpr size_t kVerifyExamples = 20;

// Compares view (one server's nodes in the watch's view) with answer (its
// full query), leaving out the carried nodes. Cells are compared as sets of
// (count, status, level), cells of count 0 left out; a node missing on one
// side has none there.
VerifyOutcome compareView(const std::vector<ViewStatus>& view,
                          const quilmfm::NEStatusSeq& answer, const std::set<NodeId>& carried);

// {"out":"drift","server":S,"nodes":D,"examples":[{"type":T,"fdn":F,
//  "have":CELLS,"want":CELLS},...]}
std::string driftLine(const std::string& server, const VerifyOutcome& outcome);

}  // namespace rtstat::watch

#endif
