// A count node remembered between two holds of its statistic's lock, so that
// a known alarm is counted without looking its node up by FDN again.
//
// A node manager that hands out references carries an epoch: a value drawn
// from one process-wide sequence (nextNodeEpoch) when the manager is made and
// again whenever a node of it may have gone or may answer a lookup otherwise
// than before (a node erased, marked deleted or re-linked to another parent,
// a node filed with counts of its own, the whole tree dropped). A reference
// holds the node and the epoch of the moment it was taken; the manager
// follows it only while its epoch is still that one, under the lock that
// guards the manager, and looks the node up again otherwise. Epochs are never
// reused, also across managers: a reference into a manager that was
// destroyed, or into another one, never matches, so the node it points at is
// never read.
//
// Thread safety: a reference is plain data, guarded by whoever keeps it (the
// alarm status map's lock); its node is read only under the manager's lock.
#ifndef RTSTAT_MODEL_NODEREF_H
#define RTSTAT_MODEL_NODEREF_H

#include <atomic>
#include <cstdint>

namespace quilmfm {

class ObjectStatNode;

struct NodeRef {
  ObjectStatNode* node = nullptr;  // null: none remembered
  uint64_t epoch = 0;              // the manager's epoch when node was taken

  void forget() { node = nullptr; }
};

// The next value of the process-wide epoch sequence; never 0.
inline uint64_t nextNodeEpoch() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace quilmfm

#endif
