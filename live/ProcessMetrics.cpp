/*
 * Builds the standard Prometheus process families and a build-info family as plain MetricFamily
 * values. processFamilies reads /proc/self/stat, /proc/stat, /proc/self/fd and the descriptor
 * limit on every call. It adds a family only for a figure it could read. family() wraps one
 * unlabelled value as a counter or a gauge.
 */
#include "live/ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "live/BuildInfo.h"

namespace rtstat::live {

namespace {

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  f.metric.push_back(std::move(metric));
  return f;
}

// The fields of /proc/self/stat after the program's name: [0] is field 3
// (the state), so field N is at [N - 3]. Empty when it cannot be read.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string text;
  std::getline(in, text);
  // The name, in parentheses, may hold spaces and parentheses itself.
  const size_t close = text.rfind(')');
  // Without a closing parenthesis the line cannot be split, so no field is returned and the CPU,
  // memory and start-time families are left out.
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The system's boot time, Unix seconds (0 when unknown).
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 tests that the line starts with "btime "; the seconds follow those six
    // characters.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// File descriptors open, the one that reads the directory left out.
long openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; when opendir fails, the -1 above makes processFamilies leave
    // process_open_fds out.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;
}

}  // namespace

std::vector<prometheus::MetricFamily> processFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const std::vector<std::string> stat = statFields();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Index 21 is field 24, the last field read; sysconf returns -1 when it cannot give the tick
  // rate, and the ticks > 0 check then skips every time figure.
  if (stat.size() > 24 - 3 && ticks > 0) {
    // std::stod throws on a field that is not a number; families pushed before the throw stay in
    // the output.
    try {
      // Fields 14 and 15 are user and system time in clock ticks: 150 and 50 ticks at 100 a second
      // give 2 seconds.
      const double cpu = (std::stod(stat[14 - 3]) + std::stod(stat[15 - 3])) / ticks;
      out.push_back(family("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::Counter,
                           cpu));
      out.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, std::stod(stat[23 - 3])));
      // Field 24 counts resident pages, so it is multiplied by the page size; field 23 is already
      // in bytes.
      out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, std::stod(stat[24 - 3]) * page));
      const double boot = bootTime();
      if (boot > 0) {
        out.push_back(family("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.",
                             MetricType::Gauge, boot + std::stod(stat[22 - 3]) / ticks));
      }
    } catch (const std::exception&) {
      // A field that is not a number: those figures are left out.
    }
  }
  const long fds = openFds();
  if (fds >= 0) {
    out.push_back(family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(fds)));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.push_back(family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

prometheus::MetricFamily buildInfoFamily(const std::string& program, const std::string& version) {
  prometheus::MetricFamily f =
      family("rtstat_build_info",
             "Always 1; the labels say the program, its version and the revision built",
             prometheus::MetricType::Gauge, 1);
  // family() makes exactly one metric, so metric[0] exists; the labels are written in name order.
  f.metric[0].label = {{"program", program}, {"revision", buildRevision()}, {"version", version}};
  return f;
}

}  // namespace rtstat::live
