/*
 * Implements the count node's arithmetic. increaseCount, decreaseCount and dataTransition first
 * map a (status, level) pair to a cell through cellIndex, then add with saturation, stamp the node
 * and re-judge its maximum level from the rows of statuses 1 and 3. The start-up load uses
 * loadAlarm to count each alarm on its own node, then rollUpInto to sum children into parents.
 * moveCells carries a node's cells off its old ancestors and onto its new ones. Every node shares
 * the level count, a relaxed atomic.
 */
#include "model/ObjectStatNode.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "host/Clock.h"
#include "host/HostServices.h"
#include "model/Trace.h"

namespace quilmfm {

// Four levels until setLevelCount runs, so nodes built earlier get 3 * 4 = 12 cells.
std::atomic<long> ObjectStatNode::_levelCount{4};
long ObjectStatNode::_statusCount = 3;

ObjectStatNode::ObjectStatNode() = default;

ObjectStatNode::ObjectStatNode(const std::string& oid, char nodeType)
    : ObjectStatNode(std::string(oid), nodeType) {}

// A new node is flagged as changed so its first maximum level gets reported.
ObjectStatNode::ObjectStatNode(std::string&& oid, char nodeType)
    : _parent(nullptr),
      _maxLevel(0),
      _timestamp(currentTimestamp()),
      _maxLevelChanged(true),
      _nodeType(nodeType),
      _bdelete(false),
      _counts(static_cast<size_t>(_statusCount * getLevelCount()), 0),
      _oid(std::move(oid)) {}

void ObjectStatNode::setLevelCount(long count) {
  _levelCount.store(count, std::memory_order_relaxed);
}
long ObjectStatNode::getLevelCount() { return _levelCount.load(std::memory_order_relaxed); }
long ObjectStatNode::getStatusCount() { return _statusCount; }

// Keeps the low 32 bits through unsigned types; a reading of 2^31 or more shows as negative.
int32_t ObjectStatNode::currentTimestamp() {
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(quilmcommon::Clock::current().now())));
}

// The range test comes before narrowing to char, so a level such as 300 is rejected instead of
// wrapping to 44.
bool ObjectStatNode::validPair(int status, int level) {
  if (status < 1 || status > _statusCount) {
    return false;
  }
  return level >= -128 && level <= 127 &&
         CRecStringMap::Instance()->isAlmLevelValid(static_cast<char>(level));
}

// There is no range check: status 2, level 1 with four levels gives index 4, and status 1, level 0
// gives -1, which cellIndex filters.
long ObjectStatNode::matrixIndex(int status, int level) {
  return (status - 1) * getLevelCount() + (level - 1);
}

// The index is not checked here; loadCount passes only indexes below the load's cell count.
void ObjectStatNode::loadAlarm(long index, int32_t now) {
  addToCount(_counts[static_cast<size_t>(index)], 1);
  _timestamp = now;
}

bool ObjectStatNode::anyCount() const {
  for (const long c : _counts) {
    if (c != 0) {
      return true;
    }
  }
  return false;
}

// An overflow clamps in the direction the count actually moved: taking out a negative n raises the
// count, so it stops at LONG_MAX.
void ObjectStatNode::moveCells(const ObjectStatNode& other, int sign, int32_t now) {
  const size_t cells = std::min(_counts.size(), other._counts.size());
  for (size_t i = 0; i < cells; ++i) {
    long& count = _counts[i];
    const long n = other._counts[i];
    if (sign > 0 ? __builtin_add_overflow(count, n, &count)
                 : __builtin_sub_overflow(count, n, &count)) {
      count = (sign > 0) == (n > 0) ? LONG_MAX : LONG_MIN;
    }
  }
  _timestamp = now;
  judgeMaxLevelChange();
}

void ObjectStatNode::rollUpInto(ObjectStatNode& parent) const {
  if (!anyCount()) {
    return;
  }
  // A parent without counts still carries its creation stamp, which the first counting child
  // replaces even when that stamp is older.
  if (!parent.anyCount() || parent._timestamp < _timestamp) {
    parent._timestamp = _timestamp;
  }
  const size_t cells = std::min(_counts.size(), parent._counts.size());
  for (size_t i = 0; i < cells; ++i) {
    addToCount(parent._counts[i], _counts[i]);
  }
}

void ObjectStatNode::traceInvalid(int status, int level) {
  RT_TRACE(TRACE_ERROR, "Invalid statistic, status : %d, level : %d", status, level);
}

// The bounds test catches a node sized under an older level count: with five levels, status 3,
// level 5 lies at index 14, past 12 cells.
long ObjectStatNode::cellIndex(int status, int level) const {
  if (!validPair(status, level)) {
    return -1;
  }
  const long index = matrixIndex(status, level);
  if (index < 0 || index >= static_cast<long>(_counts.size())) {
    return -1;
  }
  return index;
}

// Skips the host's level table; with 12 cells, status 4, level 1 gives index 12 and reads 0.
long ObjectStatNode::count(int status, int level) const {
  const long levelCount = getLevelCount();
  if (status < 1 || level < 1 || level > levelCount) {
    return 0;
  }
  const long index = (status - 1) * levelCount + (level - 1);
  return index < static_cast<long>(_counts.size()) ? _counts[static_cast<size_t>(index)] : 0;
}

void ObjectStatNode::increaseCount(int status, int level, int n) {
  const long index = cellIndex(status, level);
  if (index < 0) {
    RT_TRACE(TRACE_ERROR, "Invalid statistic, status : %d, level : %d", status, level);
    return;
  }
  addToCount(_counts[static_cast<size_t>(index)], n);
  _timestamp = currentTimestamp();
  judgeMaxLevelChange();
}

void ObjectStatNode::decreaseCount(int status, int level, int n) {
  const long index = cellIndex(status, level);
  if (index < 0) {
    RT_TRACE(TRACE_ERROR, "Invalid statistic, status : %d, level : %d", status, level);
    return;
  }
  addToCount(_counts[static_cast<size_t>(index)], -static_cast<long>(n));
  _timestamp = currentTimestamp();
  judgeMaxLevelChange();
}

// Arguments come level first, unlike cellIndex. An invalid new pair still takes the alarm out of
// its old cell.
void ObjectStatNode::dataTransition(int oldLevel, int oldStatus, int newLevel, int newStatus) {
  const long oldIndex = cellIndex(oldStatus, oldLevel);
  if (oldIndex < 0) {
    RT_TRACE(TRACE_ERROR, "Invalid statistic, old status : %d, old level : %d", oldStatus,
             oldLevel);
    return;
  }
  addToCount(_counts[static_cast<size_t>(oldIndex)], -1);
  _timestamp = currentTimestamp();
  const long newIndex = cellIndex(newStatus, newLevel);
  if (newIndex >= 0) {
    addToCount(_counts[static_cast<size_t>(newIndex)], 1);
  }
  judgeMaxLevelChange();
}

void ObjectStatNode::judgeMaxLevelChange() { judgeMaxLevelChange(getLevelCount()); }

// With a level count of 0 the loop never runs, so the maximum level becomes 0.
void ObjectStatNode::judgeRowsOutside(long levelCount) {
  const size_t size = _counts.size();
  const long* const cells = _counts.data();
  const auto cell = [cells, size](long index) {
    return static_cast<size_t>(index) < size ? cells[static_cast<size_t>(index)] : 0L;
  };
  long found = 0;
  // The smallest level number holding an alarm in status 1 or 3 becomes _maxLevel.
  for (long level = 1; level <= levelCount; ++level) {
    if (anyAlarm(cell(level - 1), cell(2 * levelCount + level - 1))) {
      found = level;
      break;
    }
  }
  setMaxLevel(found);
}

bool ObjectStatNode::isParentNode(const ObjectStatNode* node) const {
  if (node == nullptr) {
    RT_TRACE(TRACE_ERROR, "isParentNode, node empty!");
    return false;
  }
  // The walk starts at this node, so a node counts as its own parent.
  for (const ObjectStatNode* p = this; p != nullptr; p = p->_parent) {
    if (p == node) {
      return true;
    }
  }
  RT_TRACE(TRACE_ERROR, "isParentNode, %s not %s's parent in stat tree!", node->_oid.c_str(),
           _oid.c_str());
  return false;
}

}  // namespace quilmfm
