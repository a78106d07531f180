/*
 * Writes the trace line that each failed guard acquisition reports.
 */
#include "model/Locks.h"

#include "model/Trace.h"

namespace quilmfm {

void traceLockFailure(const char* lockName) {
  RT_TRACE(TRACE_ERROR, "lock acquisition failed: %s", lockName);
}

}  // namespace quilmfm
