/*
 * Maps confirm and restore flags, any nonzero value counting as set, to status codes 1 to 4.
 */
#include "host/AlmRecord.h"

namespace quilmfm {

long AlmRecord_t::getStatus(long confirm, long restore) {
  if (confirm == 0) return restore == 0 ? 1 : 2;
  return restore == 0 ? 3 : 4;
}

}  // namespace quilmfm
