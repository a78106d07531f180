// The metrics every program of the live stack adds to its own: the process
// family that Prometheus exporters share, read from /proc at each scrape,
//   process_cpu_seconds_total       user and system CPU time
//   process_resident_memory_bytes   resident set size
//   process_virtual_memory_bytes    virtual memory size
//   process_open_fds                file descriptors open
//   process_max_fds                 the soft limit on them
//   process_start_time_seconds      when the process started, Unix seconds
// (a figure that cannot be read is left out), and
//   rtstat_build_info{program,version,revision} 1
// (live/BuildInfo.h), the program telling rtstatd and rtstat-watch apart.
//
// Thread safety: the functions read only the process's own files.
#ifndef RTSTAT_LIVE_PROCESSMETRICS_H
#define RTSTAT_LIVE_PROCESSMETRICS_H

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace rtstat::live {

std::vector<prometheus::MetricFamily> processFamilies();

prometheus::MetricFamily buildInfoFamily(const std::string& program, const std::string& version);

}  // namespace rtstat::live

#endif
