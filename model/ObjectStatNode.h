// The count node: alarm counts of one managed object by status and level.
//
// _counts is status-major: the cell of status s and level l lies at
// (s - 1) * _levelCount + (l - 1). The usual 12 cells lie inside the node
// (model/CountCells.h). A cell is only read or written when its
// index lies inside _counts: a node built before the level count changed, or
// given a vector of another length, rejects such a cell like an invalid level
// (the "Invalid statistic" trace) instead of touching memory outside it.
//
// Thread safety: a node has no lock; its owner's holder lock guards it. The
// level count is set at start-up, which may run again, and messages are
// processed before it, while query, message and publishing threads read it:
// it is atomic (relaxed: it guards no other data).
#ifndef RTSTAT_MODEL_OBJECTSTATNODE_H
#define RTSTAT_MODEL_OBJECTSTATNODE_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/CountCells.h"

namespace quilmfm {

class ObjectStatNode {
 public:
  ObjectStatNode();
  ObjectStatNode(const std::string& oid, char nodeType);
  // The same, taking over oid's buffer.
  ObjectStatNode(std::string&& oid, char nodeType);
  ObjectStatNode(const ObjectStatNode& other) = default;
  ObjectStatNode& operator=(const ObjectStatNode& other) = default;
  ObjectStatNode(ObjectStatNode&& other) noexcept = default;
  ObjectStatNode& operator=(ObjectStatNode&& other) noexcept = default;
  ~ObjectStatNode() = default;

  static void setLevelCount(long count);
  static long getLevelCount();
  static long getStatusCount();

  // Adds n to the cell (status, level); an invalid pair is traced and ignored.
  void increaseCount(int status, int level, int n);
  // Subtracts n from the cell (status, level); counts are not clamped.
  void decreaseCount(int status, int level, int n);
  // Moves one alarm from (oldLevel, oldStatus) to (newLevel, newStatus).
  void dataTransition(int oldLevel, int oldStatus, int newLevel, int newStatus);
  // Recomputes _maxLevel; sets _maxLevelChanged when it changed.
  void judgeMaxLevelChange();
  // The same by the given level count instead of the current one. Rows 1
  // and 3 (statuses 1 and 3) decide; status 2 never counts here. The cells
  // are read as count() reads them (0 outside the cells).
  void judgeMaxLevelChange(long levelCount) {
    if (levelCount <= 0 || static_cast<size_t>(levelCount) > _counts.size() / 3) {
      judgeRowsOutside(levelCount);
      return;
    }
    // Both rows inside the cells (the rule): no cell to check.
    const long* const cells = _counts.data();
    long found = 0;
    for (long level = 1; level <= levelCount; ++level) {
      if (anyAlarm(cells[level - 1], cells[2 * levelCount + level - 1])) {
        found = level;
        break;
      }
    }
    setMaxLevel(found);
  }
  // True when node is this node or one of its ancestors.
  bool isParentNode(const ObjectStatNode* node) const;

  // Counts one alarm of (status, level) in or out (delta +1 or -1) of node
  // and every node on its _parent chain, with the effects and traces of
  // increaseCount or decreaseCount on each node in turn; visit(node) runs
  // after each node's change. The pair is checked once, and the chain is
  // stamped with one reading of the clock, taken before the first node.
  template <class Visit>
  static void countChain(ObjectStatNode* node, int status, int level, int delta, Visit visit);
  // countChain's work for a pair that passed validPair: index is the pair's
  // matrixIndex and now the stamp (one clock reading, taken by the caller).
  template <class Visit>
  static void countValidChain(ObjectStatNode* node, int status, int level, long index, int delta,
                              int32_t now, Visit visit);

  // True when (status, level) is a pair that can be counted: a counted
  // status and a level the host accepts. Asks the host's level table.
  static bool validPair(int status, int level);
  // The matrix index of a pair by the current level count; it may lie
  // outside a node's vector (see cellIndex).
  static long matrixIndex(int status, int level);

  // --- The start-up load (NEAlarmNodeManager::beginLoad) ---
  // Adds one alarm to the cell at index, which lies inside _counts, of this
  // node alone and stamps the node with now. The maximum level is left for
  // the roll-up.
  void loadAlarm(long index, int32_t now);
  // One step of the roll-up, children before parents: adds this node's
  // cells into parent's. Cells only grow from zero during a load, so a node
  // with a non-zero cell has had an alarm counted at or below it and carries
  // the stamp of the latest one; parent takes that stamp over its own
  // creation stamp, or the later of the two when it has counted alarms too.
  void rollUpInto(ObjectStatNode& parent) const;
  // True when a cell of _counts is not zero.
  bool anyCount() const;
  // Adds other's cells to this node's (sign 1) or takes them out (sign -1),
  // the cells both hold, a sum beyond the range of long staying at that
  // limit; stamps the node with now and judges its maximum level.
  void moveCells(const ObjectStatNode& other, int sign, int32_t now);

  // The matrix index of a (status, level) pair, or -1 when the pair is not
  // valid or its index lies outside _counts.
  long cellIndex(int status, int level) const;
  // The count of a cell; 0 for a cell outside _counts.
  long count(int status, int level) const;

  // Set while the node's manager holds it in its record of changed nodes
  // (ChangedNodeSet). A copy is in no record: copying or assigning a node
  // never carries the mark over, and assignment keeps the target's own mark.
  struct QueuedMark {
    QueuedMark() = default;
    QueuedMark(const QueuedMark&) noexcept {}
    QueuedMark& operator=(const QueuedMark&) noexcept { return *this; }
    bool value = false;
  };

  // What counting an alarm up a chain reads and writes comes first, the
  // cells last among them: 128 bytes, two cache lines where the node starts
  // on a line (the NE tree places its nodes so).
  ObjectStatNode* _parent = nullptr;
  long _maxLevel = 0;
  int32_t _timestamp = 0;
  bool _maxLevelChanged = false;
  char _nodeType = 0;
  bool _bdelete = false;
  QueuedMark _queued;
  CountCells _counts;
  std::string _oid;

  static std::atomic<long> _levelCount;  // number of alarm levels (4 until start-up)
  static long _statusCount;              // number of counted statuses (3)

  // The current time as node time stamps keep it: the low 32 bits of the
  // host clock's seconds.
  static int32_t currentTimestamp();

 private:
  // increaseCount/decreaseCount of a valid pair whose matrix index is index,
  // stamping now and judging the maximum level by levelCount. Inline: this
  // runs for every node of every counted alarm.
  void addValid(int status, int level, long index, int delta, int32_t now, long levelCount) {
    if (index < 0 || index >= static_cast<long>(_counts.size())) {
      traceInvalid(status, level);
      return;
    }
    addToCount(_counts[static_cast<size_t>(index)], delta);
    _timestamp = now;
    judgeMaxLevelChange(levelCount);
  }
  static void traceInvalid(int status, int level);
  // Adds delta to a count. Counts may come whole from the host (initial link
  // and board counts); a sum beyond the range of long stays at that limit
  // instead of overflowing.
  static void addToCount(long& count, long delta) {
    if (__builtin_add_overflow(count, delta, &count)) {
      count = delta > 0 ? LONG_MAX : LONG_MIN;
    }
  }
  // True when a level's two deciding cells hold an alarm (a sum too large
  // for long is not zero either).
  static bool anyAlarm(long a, long b) {
    long sum = 0;
    return __builtin_add_overflow(a, b, &sum) || sum != 0;
  }
  void setMaxLevel(long found) {
    if (_maxLevel != found) {
      _maxLevel = found;
      _maxLevelChanged = true;
    }
  }
  // judgeMaxLevelChange(levelCount) when a row reaches beyond the cells.
  void judgeRowsOutside(long levelCount);
};

template <class Visit>
void ObjectStatNode::countChain(ObjectStatNode* node, int status, int level, int delta,
                                Visit visit) {
  if (!validPair(status, level)) {
    // Every node traces the invalid pair, as increaseCount does.
    for (ObjectStatNode* p = node; p != nullptr; p = p->_parent) {
      if (delta > 0) {
        p->increaseCount(status, level, delta);
      } else {
        p->decreaseCount(status, level, -delta);
      }
      visit(p);
    }
    return;
  }
  // The index first, then the clock: a level count changed meanwhile shows
  // in the maximum levels, not in the cell.
  const long index = matrixIndex(status, level);
  const int32_t now = currentTimestamp();
  countValidChain(node, status, level, index, delta, now, visit);
}

template <class Visit>
void ObjectStatNode::countValidChain(ObjectStatNode* node, int status, int level, long index,
                                     int delta, int32_t now, Visit visit) {
  // One reading of the level count for the chain, taken after the index:
  // a count changed during the walk shows from the next alarm on.
  const long levelCount = getLevelCount();
  for (ObjectStatNode* p = node; p != nullptr; p = p->_parent) {
    p->addValid(status, level, index, delta, now, levelCount);
    visit(p);
  }
}

}  // namespace quilmfm

#endif
