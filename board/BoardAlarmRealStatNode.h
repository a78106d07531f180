// The board holder of one watched NE: the NE's FDN, the holder's serial, the
// sessions that watch it and the locked board node set.
//
// Thread safety: strNEFDN is fixed after construction. sessionIdList and
// lSerial are guarded by BoardAlarmStatistic's m_rwLock. The board nodes are
// guarded by statistic's own lock, taken by every statistic operation; it is
// always taken after BoardAlarmStatistic's m_rwLock, never before.
//
// Created with new and owned by BoardAlarmStatistic; never copied.
#ifndef RTSTAT_BOARD_BOARDALARMREALSTATNODE_H
#define RTSTAT_BOARD_BOARDALARMREALSTATNODE_H

#include <list>
#include <string>

#include "board/BoardAlarmNodeManager.h"
#include "model/RealTimeAlarmStatistic.h"

namespace quilmfm {

struct BoardAlarmRealStatNode {
  explicit BoardAlarmRealStatNode(const std::string& neFdn);
  // Members go in reverse order: statistic first, which empties the node set
  // under its write lock.
  ~BoardAlarmRealStatNode() = default;
  BoardAlarmRealStatNode(const BoardAlarmRealStatNode&) = delete;
  BoardAlarmRealStatNode& operator=(const BoardAlarmRealStatNode&) = delete;

  std::string strNEFDN;
  long lSerial = 0;                        // guarded by BoardAlarmStatistic::m_rwLock
  std::list<unsigned long> sessionIdList;  // guarded by BoardAlarmStatistic::m_rwLock
  RealTimeAlarmStatistic<BoardAlarmNodeManager> statistic;  // locks itself
};

}  // namespace quilmfm

#endif
