// The statistics' alarm status record: codes and the rule that builds it
// from the server's alarm record.
#ifndef RTSTAT_MODEL_STATUSALM_H
#define RTSTAT_MODEL_STATUSALM_H

#include "host/AlmRecord.h"
#include "host/FMRecords.h"

namespace quilmfm {

// Status codes: 1..3 are counted (1 and 3 set the maximum level); 4 is a
// current alarm that no statistic counts.
constexpr long ALM_STATUS_UNCONFIRMED = 1;
constexpr long ALM_STATUS_RESTORED = 2;
constexpr long ALM_STATUS_CONFIRMED = 3;
constexpr long ALM_STATUS_NOT_COUNTED = 4;

// The status code of record, from its confirm and restore flags (each
// widened with its sign).
inline long recordStatus(const AlmRecord_t& record) {
  return AlmRecord_t::getStatus(static_cast<long>(record.cConfirm),
                                static_cast<long>(record.cRestore));
}

// Fills out from record: list id, level (unchanged), status (recordStatus),
// the three FDNs, and the
// operate-times counter.
void buildStatusAlm(const AlmRecord_t& record, StatusAlm_t& out);

// A status as the int that the count node takes: a value outside int's range
// becomes 0 (invalid) rather than wrapping onto a valid code.
inline int statusArgument(long status) {
  return (status < -2147483647L - 1 || status > 2147483647L) ? 0 : static_cast<int>(status);
}

}  // namespace quilmfm

#endif
