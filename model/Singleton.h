// Creation and destruction of the library's singletons: a static instance
// pointer and a static mutex per class. instance() reads the pointer without
// the mutex first (the common path takes no lock), then tests again under it
// before creating; destroy() takes the pointer away under the mutex before
// deleting, so no caller can reach an instance that is being destroyed.
#ifndef RTSTAT_MODEL_SINGLETON_H
#define RTSTAT_MODEL_SINGLETON_H

#include <atomic>

#include "model/Locks.h"

namespace quilmfm {
namespace singleton {

// The instance in slot, made by make() under mutex when there is none. Null
// only when the mutex cannot be taken.
template <class T, class Make>
T* instance(std::atomic<T*>& slot, ACE_Thread_Mutex& mutex, Make make) {
  T* current = slot.load(std::memory_order_acquire);
  if (current != nullptr) {
    return current;
  }
  RT_MUTEX_GUARD(mutex, nullptr);
  current = slot.load(std::memory_order_relaxed);
  if (current == nullptr) {
    current = make();
    slot.store(current, std::memory_order_release);
  }
  return current;
}

// Empties slot under mutex and hands the instance it held, if any, to
// dispose (which deletes it; the class's destructor may be private).
template <class T, class Dispose>
void destroy(std::atomic<T*>& slot, ACE_Thread_Mutex& mutex, Dispose dispose) {
  if (slot.load(std::memory_order_acquire) == nullptr) {
    return;
  }
  RT_MUTEX_GUARD(mutex);
  T* const current = slot.exchange(nullptr, std::memory_order_acq_rel);
  if (current != nullptr) {
    dispose(current);
  }
}

}  // namespace singleton
}  // namespace quilmfm

#endif
