// How rtstatd's heap hands memory back to the system, so that after any
// request its resident size comes back near what its table and statistics
// hold (docs/operations.md gives the margin).
//
// The C library's heap (glibc) raises its thresholds on its own once a
// large block is freed: blocks up to 32 MiB then come from the threads'
// heaps instead of being mapped on their own, and a thread's heap keeps up
// to 64 MiB free at its top; a large request served on an HTTP worker would
// leave that much with the worker. Fixed thresholds stop that: blocks of
// kMappedBytes and more are mapped on their own (and unmapped when freed),
// and a heap whose free top passes kTrimBytes is shrunk as memory is freed.
// After a large request, giveMemoryBack() hands back the free pages inside
// the heaps too.
//
// Thread safety: bindHeapThresholds() once, at start, before other
// threads; giveMemoryBack() from any thread.
#ifndef RTSTAT_SERVER_HEAPPOLICY_H
#define RTSTAT_SERVER_HEAPPOLICY_H

#include <cstddef>

namespace rtstat::server {

constexpr size_t kMappedBytes = size_t{1} << 20;
constexpr size_t kTrimBytes = size_t{4} << 20;

void bindHeapThresholds();
void giveMemoryBack();

}  // namespace rtstat::server

#endif
