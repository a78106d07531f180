// Scoped lock guards of the statistics library.
//
// Every lock is taken through one of these guards, which releases it on every
// exit. A failed acquisition (ACE reports one only for a broken lock) is
// handled the same way everywhere: the operation writes the level-5 trace
// "lock acquisition failed: <lock>" and returns without touching the data the
// lock guards.
#ifndef RTSTAT_MODEL_LOCKS_H
#define RTSTAT_MODEL_LOCKS_H

#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

namespace quilmfm {
void traceLockFailure(const char* lockName);
}  // namespace quilmfm

#define RT_GUARD_IMPL(GuardType, lock, ...)           \
  GuardType rtGuard_(lock);                           \
  if (!rtGuard_.locked()) {                           \
    ::quilmfm::traceLockFailure(#lock);               \
    return __VA_ARGS__;                               \
  }

// Exclusive lock of an ACE_Thread_Mutex for the rest of the scope.
#define RT_MUTEX_GUARD(lock, ...) RT_GUARD_IMPL(ACE_Guard<ACE_Thread_Mutex>, lock, __VA_ARGS__)
// Write side of an ACE_RW_Thread_Mutex for the rest of the scope.
#define RT_WRITE_GUARD(lock, ...) RT_GUARD_IMPL(ACE_Write_Guard<ACE_RW_Thread_Mutex>, lock, __VA_ARGS__)
// Read side of an ACE_RW_Thread_Mutex for the rest of the scope.
#define RT_READ_GUARD(lock, ...) RT_GUARD_IMPL(ACE_Read_Guard<ACE_RW_Thread_Mutex>, lock, __VA_ARGS__)

#endif
