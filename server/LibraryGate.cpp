/*
 * Ops whose effects are not exclusive share the mutex; the others hold it exclusively, and the
 * task, started and pending-refresh flags are settled under that hold after the op returns.
 */
#include "server/LibraryGate.h"

#include <mutex>

#include "event/GXFMRealStatEvtSendTask.h"
#include "process/RealStatProcess.h"

namespace rtstat::server {

void LibraryGate::fullRefresh() {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  // m_taskExists is written only under the exclusive hold, so it stays fixed here;
  // m_refreshPending is atomic because several shared holders may set it at once.
  if (m_taskExists) {
    quilmfm::GXFMRealStatEvtSendTask::instance()->setStatAllNE();
  } else {
    m_refreshPending = true;
  }
}

void LibraryGate::run(const scenario::OpEffects& effects, const std::function<void()>& op) {
  if (!effects.exclusive()) {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    op();
    return;
  }
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  op();
  if (effects.stopsLibrary) {
    m_taskExists = false;
    stopped();
    return;
  }
  if (effects.startsLibrary) {
    m_started = quilmfm::RealStatProcess::instance()->IsInited();
    m_refreshPending = true;
  }
  if (effects.createsTask) m_taskExists = true;
  // exchange clears the pending request as it is asked, so one pending request leads to one
  // setStatAllNE.
  if (m_taskExists && m_refreshPending.exchange(false)) {
    quilmfm::GXFMRealStatEvtSendTask::instance()->setStatAllNE();
  }
}

void LibraryGate::close(const std::function<void()>& end) {
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  end();
  m_taskExists = false;
  stopped();
}

void LibraryGate::stopped() {
  m_started = false;
  if (m_onStopped) m_onStopped();
}

}  // namespace rtstat::server
