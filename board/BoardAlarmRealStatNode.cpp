/*
 * Stores the NE's FDN; serial, sessions and statistic start at their defaults.
 */
#include "board/BoardAlarmRealStatNode.h"

#include "model/Trace.h"

namespace quilmfm {

BoardAlarmRealStatNode::BoardAlarmRealStatNode(const std::string& neFdn) : strNEFDN(neFdn) {
  RT_FUNC_TRACE("BoardAlarmRealStatNode::BoardAlarmRealStatNode");
}

}  // namespace quilmfm
