// Result codes and fixed numbers shared by the fault-management server and
// the statistics library.
#ifndef RTSTAT_HOST_FMRESULT_H
#define RTSTAT_HOST_FMRESULT_H

namespace quilmfm {

// Result codes, returned as long.
constexpr long FM_OK = 33000;                  // success
constexpr long FM_PART_FOUND = 33001;          // some, not all, requested FDNs found
constexpr long FM_FAIL = 33002;                // failure
constexpr long FM_WAIT_TIMEOUT = 33103;        // wait for a busy status retrieval timed out
constexpr long FM_NODE_NOT_EXIST = 33760;      // requested node or board statistic absent

// Module number of every trace line this library writes.
constexpr int FM_TRACE_MODULE = 16;

// Trace levels (2 = debug ... 5 = error).
constexpr int TRACE_DEBUG = 2;
constexpr int TRACE_INFO = 3;
constexpr int TRACE_WARN = 4;
constexpr int TRACE_ERROR = 5;

}  // namespace quilmfm

#endif
