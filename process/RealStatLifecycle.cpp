/*
 * Runs the library's start-up and shutdown as fixed sequences over the processing, publishing and
 * query singletons, returning the processing singleton's result.
 */
#include "process/RealStatLifecycle.h"

#include "event/GXFMRealStatEvtSendTask.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

namespace quilmfm {

long RealStatLifecycle::start(bool publishing) {
  const long rc = RealStatProcess::instance()->initialize();
  // Only the call's side effect matters here: the returned pointer is discarded.
  if (publishing) GXFMRealStatEvtSendTask::instance();
  return rc;
}

long RealStatLifecycle::stop() {
  GXFMRealStatEvtSendTask::destroy();
  const long rc = RealStatProcess::instance()->finalize();
  RealTimeStatisticTask::destroy();
  RealStatProcess::Destroy();
  return rc;
}

}  // namespace quilmfm
