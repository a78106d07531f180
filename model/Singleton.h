// Creation and destruction of the library's singletons: a static instance
// pointer and a static mutex per class. instance() reads the pointer without
// the mutex first (the common path takes no lock), then tests again under it
// before creating; destroy() takes the pointer away under the mutex before
// disposing of the instance, so no later instance() call reaches it. A caller
// that got the pointer earlier may still hold it: each class says how that
// is kept safe (the statistics' owner stops using them before destroying
// them; the publishing task is never deleted).
//
// An instance whose destruction waits for work on other threads (the
// publishing thread) winds that work down first, while the pointer is still
// set: code on those threads that calls instance() meanwhile takes the
// lock-free path, instead of waiting for the mutex that destroy() holds
// until the wait ends, which would never come.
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

// Under mutex: hands the instance in slot, if any, to windDown while slot
// still holds it, then empties slot and hands the instance to dispose (which
// deletes it, the class's destructor may be private, or ends its use).
template <class T, class WindDown, class Dispose>
void destroy(std::atomic<T*>& slot, ACE_Thread_Mutex& mutex, WindDown windDown, Dispose dispose) {
  if (slot.load(std::memory_order_acquire) == nullptr) {
    return;
  }
  RT_MUTEX_GUARD(mutex);
  T* const current = slot.load(std::memory_order_acquire);
  if (current == nullptr) {
    return;
  }
  windDown(current);
  slot.store(nullptr, std::memory_order_release);
  dispose(current);
}

// The same for an instance whose destruction waits for no other thread.
template <class T, class Dispose>
void destroy(std::atomic<T*>& slot, ACE_Thread_Mutex& mutex, Dispose dispose) {
  destroy(
      slot, mutex, [](T*) {}, dispose);
}

}  // namespace singleton
}  // namespace quilmfm

#endif
