// The view model of rtstat-watch: the last cells of every node, per server,
// built from the NE status events of the channel. Pure data: no ORB, no
// output, so that the rules below can be tested on their own.
//
// Rules:
// - An incremental event (StatusTimeStamp N > 0) overwrites the nodes it
//   carries, keyed by (node type, FDN); a node that comes with no cells
//   leaves the view.
// - A full event (StatusTimeStamp 0) replaces everything of its server.
// - Incremental events of one server are numbered 2, 3, ...: a number more
//   than one above the last is a gap (events were lost), a number at or
//   below the last means the server's numbering started again (a restart).
//   Both ask the caller to resynchronise that server; the first event of a
//   server, and the first after its start-up notice, sets where its numbering
//   stands. Full events carry no number.
// - The view is the union of the servers' views. A node reported by two
//   servers is a conflict: the caller is told once per node, and the value
//   of the latest event wins.
//
// Thread safety: none; one thread applies events and reads the view.
#ifndef RTSTAT_WATCH_WATCHVIEW_H
#define RTSTAT_WATCH_WATCHVIEW_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/NEStatus.hh"

namespace rtstat::watch {

// One cell of a node: the count of alarms of one status and level.
struct ViewCell {
  long count = 0;
  int status = 0;
  int level = 0;
};

// One node of the view.
struct ViewStatus {
  long type = 0;
  std::string fdn;
  std::vector<ViewCell> cells;
  std::string server = {};  // the server it came from (the view's union: the latest)
};

class WatchView {
 public:
  enum class Resync { NONE, GAP, RESTART };

  struct ApplyResult {
    Resync resync = Resync::NONE;
    // Nodes of this event that another server reports as well, each told
    // once in the life of the view.
    std::vector<ViewStatus> conflicts;
  };

  WatchView();
  ~WatchView();
  WatchView(const WatchView&) = delete;
  WatchView& operator=(const WatchView&) = delete;

  // Applies one event of server: statusTimeStamp 0 is a full event.
  ApplyResult apply(const std::string& server, long statusTimeStamp,
                    const quilmfm::NEStatusSeq& statuses);

  // The server told that it started anew: its next number starts its
  // numbering, whatever the last one was. Its nodes stay until replaced.
  void serverStarted(const std::string& server);

  // An event of server that is older than what the view holds of it (it
  // was already waiting when a full query replaced the server's view): its
  // nodes are not written, and an incremental event's number becomes where
  // the server's numbering stands, so that the events after it are no gap.
  void passOver(const std::string& server, long statusTimeStamp);

  // Replaces everything of server by statuses (the answer of a full query),
  // leaving its numbering as it stands.
  void replaceServer(const std::string& server, const quilmfm::NEStatusSeq& statuses);

  // The union of every server's nodes that have at least one cell, sorted
  // by FDN, then by type.
  std::vector<ViewStatus> statuses() const;

  // The nodes of one server, in the same order.
  std::vector<ViewStatus> serverStatuses(const std::string& server) const;

  // The servers seen so far (by event or by replaceServer), sorted.
  std::vector<std::string> servers() const;

  // Numbers of nodes in the view (union).
  size_t size() const;

  // The gaps apply has found so far, over every server: what the counters
  // of the watch show as gaps.
  unsigned long gaps() const { return m_gaps; }

 private:
  struct NodeKey {
    long type = 0;
    std::string fdn;
    bool operator==(const NodeKey& o) const { return type == o.type && fdn == o.fdn; }
  };
  struct NodeKeyHash {
    size_t operator()(const NodeKey& k) const {
      return std::hash<std::string>()(k.fdn) * 31u + static_cast<size_t>(k.type);
    }
  };
  struct Node {
    std::vector<ViewCell> cells;
    uint64_t stamp = 0;  // the view's apply counter when last written
    uint64_t epoch = 0;  // the server's full-replace epoch when last written
  };
  typedef std::unordered_map<NodeKey, Node, NodeKeyHash> NodeMap;
  struct Server {
    NodeMap nodes;
    bool numbered = false;  // an incremental event was seen
    long last = 0;          // its number
    uint64_t epoch = 0;
  };

  Server& server(const std::string& name);
  // Writes one status into s; a status with no cells removes the node.
  // Returns the change in the number of s's nodes of the current epoch.
  int write(Server& s, const quilmfm::NEStatusRec& rec, ApplyResult* result);
  void replace(Server& s, const quilmfm::NEStatusSeq& statuses, ApplyResult* result);
  static ViewStatus toStatus(const NodeKey& key, const Node& node, const std::string& server);
  static void sortStatuses(std::vector<ViewStatus>& v);

  std::map<std::string, std::unique_ptr<Server>> m_servers;
  uint64_t m_stamp = 0;
  unsigned long m_gaps = 0;
  NodeKey m_key;  // scratch key: a lookup allocates nothing
  std::unordered_set<NodeKey, NodeKeyHash> m_conflicted;
};

// What the terminal panel shows of a view: per NE (node type 1) its highest
// level (the lowest level number holding alarms of status 1 or 3; 0 when
// none) and its counts by status and level, and the totals per level over
// every NE.
struct NeSummary {
  std::string fdn;
  std::string server;  // the server the NE's node came from
  int highest = 0;
  std::map<std::pair<int, int>, long> counts;  // (status, level) -> count
};
struct PanelSummary {
  int levels = 4;                // the highest level number seen, at least 4
  std::map<int, long> totals;    // level -> count over every NE and status
  std::vector<NeSummary> rows;   // by highest level (most severe first, none
                                 // last), then by topCount (most first), then FDN
};
// The alarms of an NE at its top level that set it (raised or confirmed).
long topCount(const NeSummary& row);
PanelSummary summarize(const std::vector<ViewStatus>& statuses);

// The reason word of a resync line: "gap", "restart"; empty for NONE.
const char* resyncReason(WatchView::Resync r);

// The JSON Lines of rtstat-watch, each without its newline. Bytes of an FDN
// that are not UTF-8 are written as U+FFFD.
// {"out":"view","statuses":[{"type":T,"fdn":F,"cells":[[count,status,level],...]},...]}
std::string viewLine(const std::vector<ViewStatus>& statuses);
// {"out":"event","server":NAME,"StatusTimeStamp":N,"count":K}, with
// ,"time":TIME at the end when time is not empty (a recording's time).
std::string eventLine(const std::string& server, long statusTimeStamp, size_t count,
                      const std::string& time = std::string());
// {"out":"resync","server":NAME,"reason":R}
std::string resyncLine(const std::string& server, const std::string& reason);

}  // namespace rtstat::watch

#endif
