/*
 * Keeps, per server, a hash map from (node type, FDN) to the node's cells, and merges these maps
 * into the union that the panel and the JSON output read. apply checks a server's incremental
 * numbering and writes the event's nodes; for StatusTimeStamp 0 it replaces the server's nodes
 * instead. write and replace share a per-server epoch to find the nodes a full list left out.
 * Every write stamps its node with a view-wide counter, so statuses can prefer the latest writer
 * when servers overlap. The file also summarises NE nodes for the panel and formats the JSON
 * Lines.
 */
#include "watch/WatchView.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "live/JsonText.h"

namespace rtstat::watch {

WatchView::WatchView() = default;
WatchView::~WatchView() = default;

// Creates the server's entry on its first mention, so servers() lists it from its first event,
// start-up notice, passOver with a nonzero number, or replaceServer onwards.
WatchView::Server& WatchView::server(const std::string& name) {
  auto it = m_servers.find(name);
  if (it == m_servers.end()) {
    it = m_servers.emplace(name, std::make_unique<Server>()).first;
  }
  return *it->second;
}

// The result feeds replace's count: +1 when a node joins the current epoch, -1 when a removed node
// had already joined it, 0 otherwise. A repeated node in one full list therefore counts only once.
int WatchView::write(Server& s, const quilmfm::NEStatusRec& rec, ApplyResult* result) {
  m_key.type = rec.lNodeType;
  m_key.fdn.assign(rec.strFDN.in());
  const CORBA::ULong n = rec.lstAlmStat.length();
  if (n == 0) {
    auto gone = s.nodes.find(m_key);
    if (gone == s.nodes.end()) return 0;
    const int current = gone->second.epoch == s.epoch ? -1 : 0;
    s.nodes.erase(gone);
    return current;
  }
  auto it = s.nodes.find(m_key);
  if (it == s.nodes.end()) {
    it = s.nodes.emplace(m_key, Node()).first;
    // A new node starts one epoch behind its server, so the freshness test below counts it as +1.
    it->second.epoch = s.epoch - 1;
  }
  Node& node = it->second;
  node.cells.resize(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    const quilmfm::AlmStatRec& c = rec.lstAlmStat[i];
    node.cells[i].count = c.lNum;
    node.cells[i].status = static_cast<int>(c.cStatus);
    node.cells[i].level = static_cast<int>(c.cLevel);
  }
  node.stamp = ++m_stamp;
  const int fresh = node.epoch != s.epoch ? 1 : 0;
  node.epoch = s.epoch;
  // replaceServer passes no result, so full-query answers never report conflicts. m_conflicted
  // makes each key reported once in the view's life, even after the node leaves. A conflict's
  // status carries an empty server name.
  if (result != nullptr && m_servers.size() > 1) {
    for (const auto& other : m_servers) {
      if (other.second.get() == &s || other.second->nodes.count(m_key) == 0) continue;
      if (m_conflicted.insert(m_key).second) {
        result->conflicts.push_back(toStatus(m_key, node, std::string()));
      }
      break;
    }
  }
  return fresh;
}

void WatchView::replace(Server& s, const quilmfm::NEStatusSeq& statuses, ApplyResult* result) {
  // Nodes written under the new epoch stay; every other node of the server
  // was not in the full list and goes. When the list covered every node
  // there is nothing to look for.
  ++s.epoch;
  s.nodes.reserve(statuses.length());
  long current = 0;
  for (CORBA::ULong i = 0; i < statuses.length(); ++i) {
    current += write(s, statuses[i], result);
  }
  // Trace: a server holds A, B and C, and the full list carries A and B. The epoch goes from 1 to
  // 2, both writes return 1, current is 2 and size is 3, so the sweep erases C. A list of A, B and
  // C skips the sweep.
  if (static_cast<size_t>(current) == s.nodes.size()) return;
  for (auto it = s.nodes.begin(); it != s.nodes.end();) {
    if (it->second.epoch != s.epoch) {
      it = s.nodes.erase(it);
    } else {
      ++it;
    }
  }
}

WatchView::ApplyResult WatchView::apply(const std::string& name, long statusTimeStamp,
                                        const quilmfm::NEStatusSeq& statuses) {
  ApplyResult result;
  Server& s = server(name);
  // A full event carries no number: numbered and last stay as they were.
  if (statusTimeStamp == 0) {
    replace(s, statuses, &result);
    return result;
  }
  // The first numbered event, or the first after serverStarted, only sets the baseline. With last
  // 7: 8 passes, 10 is a GAP added to m_gaps, and 7 or 3 is a RESTART. In every case the event is
  // still written and becomes the new last.
  if (s.numbered) {
    if (statusTimeStamp <= s.last) {
      result.resync = Resync::RESTART;
    } else if (statusTimeStamp != s.last + 1) {
      result.resync = Resync::GAP;
      ++m_gaps;
    }
  }
  s.numbered = true;
  s.last = statusTimeStamp;
  for (CORBA::ULong i = 0; i < statuses.length(); ++i) {
    write(s, statuses[i], &result);
  }
  return result;
}

// Only the numbering is reset; the server's nodes stay until a full event or query replaces them.
void WatchView::serverStarted(const std::string& name) { server(name).numbered = false; }

void WatchView::passOver(const std::string& name, long statusTimeStamp) {
  // Number 0 means a full event, which moves no numbering and creates no server entry.
  if (statusTimeStamp == 0) return;
  Server& s = server(name);
  s.numbered = true;
  s.last = statusTimeStamp;
}

void WatchView::replaceServer(const std::string& name, const quilmfm::NEStatusSeq& statuses) {
  replace(server(name), statuses, nullptr);
}

ViewStatus WatchView::toStatus(const NodeKey& key, const Node& node, const std::string& server) {
  ViewStatus v;
  v.server = server;
  v.type = key.type;
  v.fdn = key.fdn;
  v.cells = node.cells;
  return v;
}

void WatchView::sortStatuses(std::vector<ViewStatus>& v) {
  std::sort(v.begin(), v.end(), [](const ViewStatus& a, const ViewStatus& b) {
    return std::tie(a.fdn, a.type) < std::tie(b.fdn, b.type);
  });
}

std::vector<ViewStatus> WatchView::statuses() const {
  struct Ref {
    const NodeKey* key;
    const Node* node;
    const std::string* server;
  };
  std::vector<Ref> refs;
  // Pointers are gathered instead of copies, so the sort moves only small records even for a large
  // view.
  for (const auto& s : m_servers) {
    for (const auto& n : s.second->nodes) refs.push_back(Ref{&n.first, &n.second, &s.first});
  }
  // Equal nodes of several servers: the latest written comes first.
  std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
    const int c = a.key->fdn.compare(b.key->fdn);
    if (c != 0) return c < 0;
    if (a.key->type != b.key->type) return a.key->type < b.key->type;
    // Equal keys are ordered by stamp, newest first, so the duplicate test below keeps the latest
    // writer's node.
    return a.node->stamp > b.node->stamp;
  });
  std::vector<ViewStatus> out;
  out.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0 && *refs[i].key == *refs[i - 1].key) continue;
    out.push_back(toStatus(*refs[i].key, *refs[i].node, *refs[i].server));
  }
  return out;
}

std::vector<ViewStatus> WatchView::serverStatuses(const std::string& name) const {
  std::vector<ViewStatus> out;
  auto it = m_servers.find(name);
  if (it == m_servers.end()) return out;
  for (const auto& n : it->second->nodes) out.push_back(toStatus(n.first, n.second, name));
  sortStatuses(out);
  return out;
}

std::vector<std::string> WatchView::servers() const {
  std::vector<std::string> out;
  for (const auto& s : m_servers) out.push_back(s.first);
  return out;
}

size_t WatchView::size() const {
  // A single server's map has no duplicate keys, so its size is the union's; with several servers
  // the union must be built to count it.
  if (m_servers.size() == 1) return m_servers.begin()->second->nodes.size();
  return statuses().size();
}

const char* resyncReason(WatchView::Resync r) {
  switch (r) {
    case WatchView::Resync::GAP:
      return "gap";
    case WatchView::Resync::RESTART:
      return "restart";
    case WatchView::Resync::NONE:
      break;
  }
  return "";
}

long topCount(const NeSummary& row) {
  // Counts only the cells at the row's highest level with status 1 or 3, the same cells that chose
  // that level; a row without a level counts 0.
  if (row.highest <= 0) return 0;
  long n = 0;
  for (const auto& c : row.counts) {
    if (c.first.second == row.highest && (c.first.first == 1 || c.first.first == 3)) n += c.second;
  }
  return n;
}

PanelSummary summarize(const std::vector<ViewStatus>& statuses) {
  PanelSummary out;
  for (const ViewStatus& s : statuses) {
    // Only NE nodes (type 1) become rows and add to the totals.
    if (s.type != 1) continue;
    NeSummary row;
    row.fdn = s.fdn;
    row.server = s.server;
    for (const ViewCell& c : s.cells) {
      row.counts[{c.status, c.level}] += c.count;
      out.totals[c.level] += c.count;
      // levels starts at 4, so this max keeps it at least 4.
      out.levels = std::max(out.levels, c.level);
      // highest is the smallest positive level holding a nonzero count of status 1 or 3. For
      // example, cells (status 1, level 3, count 2) and (status 3, level 2, count 1) give 2.
      if ((c.status == 1 || c.status == 3) && c.count != 0 && c.level > 0 &&
          (row.highest == 0 || c.level < row.highest)) {
        row.highest = c.level;
      }
    }
    out.rows.push_back(std::move(row));
  }
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const NeSummary& a, const NeSummary& b) {
    // Level 0 (nothing that sets a level) sorts after every level.
    const unsigned la = static_cast<unsigned>(a.highest - 1);
    const unsigned lb = static_cast<unsigned>(b.highest - 1);
    if (la != lb) return la < lb;
    // At the same top level, the most alarms of that level first.
    const long ca = topCount(a);
    const long cb = topCount(b);
    if (ca != cb) return ca > cb;
    return a.fdn < b.fdn;
  });
  return out;
}

using nlohmann::ordered_json;

std::string viewLine(const std::vector<ViewStatus>& statuses) {
  // Written piece by piece: a JSON tree of a large view would take several
  // times the memory of the view itself.
  std::string out = "{\"out\":\"view\",\"statuses\":[";
  for (size_t i = 0; i < statuses.size(); ++i) {
    const ViewStatus& s = statuses[i];
    if (i > 0) out += ',';
    out += "{\"type\":";
    out += std::to_string(s.type);
    out += ",\"fdn\":";
    // The FDN goes through the JSON library for quoting and escaping; the numbers are written
    // directly.
    out += live::jsonText(ordered_json(s.fdn));
    out += ",\"cells\":[";
    for (size_t c = 0; c < s.cells.size(); ++c) {
      if (c > 0) out += ',';
      out += '[';
      out += std::to_string(s.cells[c].count);
      out += ',';
      out += std::to_string(s.cells[c].status);
      out += ',';
      out += std::to_string(s.cells[c].level);
      out += ']';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::string eventLine(const std::string& server, long statusTimeStamp, size_t count,
                      const std::string& time) {
  ordered_json line{
      {"out", "event"}, {"server", server}, {"StatusTimeStamp", statusTimeStamp}, {"count", count}};
  // Only a recording's events pass a time, so live event lines end at count.
  if (!time.empty()) line["time"] = time;
  return live::jsonText(line);
}

std::string resyncLine(const std::string& server, const std::string& reason) {
  return live::jsonText(ordered_json{{"out", "resync"}, {"server", server}, {"reason", reason}});
}

}  // namespace rtstat::watch
