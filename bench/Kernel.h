// The floor: the simplest code that keeps the same counts as the statistics
// for the same workload, without locks, traces, time stamps or maximum
// levels.
//
// Nodes live in a deque (stable addresses) and are found by FDN through one
// hash index; each node holds its count cells inline and a pointer to its
// parent, set when the node is made (the FDN cut at its last splitter, down
// to the NE). An alarm, kept in a hash map by list id, holds pointers to its
// object's node and to its link's node, so counting an alarm in or out is a
// walk up the parent pointers: no FDN is cut or hashed again. Changed nodes
// go into a flagged list.
//
// It follows the same update rules as the library (filtering, operate-times
// order, what a change moves), so that after the same start-up and the same
// storms its positive counts equal the library's, which the benchmark checks.
#ifndef RTSTAT_BENCH_KERNEL_H
#define RTSTAT_BENCH_KERNEL_H

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/AlmRecord.h"
#include "host/FMRecords.h"

namespace rtstat_bench {

class Kernel {
 public:
  static constexpr int LEVELS = 4;  // the reference host's level count
  static constexpr int CELLS = 3 * LEVELS;

  explicit Kernel(char splitter = '.');
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Start-up: one alarm of the current alarm table.
  void load(const quilmfm::AlmRecord_t& record);
  // One post-processed alarm list.
  void apply(unsigned int opCode, const quilmfm::AlmRecordList& records);
  // Forgets the changed nodes; returns how many there were.
  size_t collect();
  // The floor of a collection in the library's output form: appends one
  // status (FDN copy, one list entry per positive cell) per changed node,
  // then forgets them. Link nodes are reported with type 3, tree nodes 2.
  void collect(std::list<quilmfm::NEStatus_t>& out);
  // The same for every node with a positive count (a full query).
  void query(std::list<quilmfm::NEStatus_t>& out) const;

  size_t nodes() const { return m_nodes.size(); }
  size_t links() const { return m_linkNodes.size(); }
  size_t alarms() const { return m_alarms.size(); }
  // FDN -> cells of every NE-tree node (links: every link node) holding a
  // positive count; only the positive cells are kept, others read 0.
  std::map<std::string, std::array<long, CELLS>> positive(bool links) const;

 private:
  struct Node {
    explicit Node(std::string_view f) : fdn(f) {}
    std::string fdn;
    Node* parent = nullptr;
    std::array<long, CELLS> counts{};
    bool changed = false;
    bool link = false;
  };
  struct Alarm {
    Node* object;
    Node* link;
    uint32_t neLength;  // the NE's FDN is the object's FDN cut to this length
    char status;
    char level;
    long operateTimes;
  };
  using Index = std::unordered_map<std::string_view, Node*>;

  // The node of fdn and, when it is new, its chain up to the NE (neLength).
  Node* treeNode(std::string_view fdn, size_t neLength);
  Node* linkNode(std::string_view fdn);
  Alarm make(const quilmfm::AlmRecord_t& record);
  static void append(const Node& node, long type, bool keepEmpty,
                     std::list<quilmfm::NEStatus_t>& out);
  void count(const Alarm& alarm, long delta);
  void countLink(const Alarm& alarm, long delta);
  void bump(Node* node, int cell, long delta);
  void update(const quilmfm::AlmRecord_t& record);
  void remove(const quilmfm::AlmRecord_t& record);

  char m_splitter;
  std::deque<Node> m_nodes;  // stable addresses: the index keys view their FDNs
  Index m_index;
  std::deque<Node> m_linkNodes;
  Index m_links;
  std::unordered_map<long, Alarm> m_alarms;
  std::vector<Node*> m_changed;
};

}  // namespace rtstat_bench

#endif
