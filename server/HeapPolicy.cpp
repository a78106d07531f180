/*
 * Sets the glibc heap thresholds with mallopt and hands free heap pages back with malloc_trim.
 */
#include "server/HeapPolicy.h"

#include <malloc.h>

namespace rtstat::server {

void bindHeapThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimBytes));
}

void giveMemoryBack() { ::malloc_trim(0); }

}  // namespace rtstat::server
