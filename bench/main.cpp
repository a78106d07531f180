// rtstat-bench: Google Benchmark runs of the statistics' hot paths, and the
// summary against the kernel.
//
//   rtstat-bench [benchmark flags]         the registered benchmarks
//   rtstat-bench --summary [options]       one JSON object of key figures
//   rtstat-bench --scaling [options]       one JSON object per size
// Options: --nodes N --alarms N --seed S --storm N --batch N --repeat N
//          --start-repeat N --small-nodes N --large-nodes N --sizes N,N,...
//          --smoke (tiny sizes, one run each: a check that all of it works)
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "bench/Profile.h"
#include "bench/Summary.h"

namespace {

// Printed after every argument error, and at the top of --help.
const char kUsage[] =
    "usage: rtstat-bench [--summary|--scaling|--profile] [--nodes N] [--alarms N] [--seed S]\n"
    "       [--storm N] [--batch N] [--repeat N] [--start-repeat N]\n"
    "       [--small-nodes N] [--large-nodes N] [--sizes N,N,...] [--smoke]\n"
    "   or: rtstat-bench [Google Benchmark flags]\n";

const char kHelp[] =
    "\n"
    "  --summary          run the library next to the baseline kernel on a seeded\n"
    "                     workload; one JSON object of key figures on standard\n"
    "                     output, the details of every run on standard error\n"
    "  --scaling          the same storms per size; one JSON object per size\n"
    "  --profile          --repeat rounds of one mixed storm and one full query\n"
    "                     through each side, for a profiler (see\n"
    "                     docs/performance.md)\n"
    "  --nodes N          nodes of the workload (100000)\n"
    "  --alarms N         current alarms at start (1000000)\n"
    "  --seed S           workload seed (20261212)\n"
    "  --storm N          alarm records per timed storm, at least 3 (60000)\n"
    "  --batch N          records per alarm list (50)\n"
    "  --repeat N         timed storms per figure; the best one counts (5)\n"
    "  --start-repeat N   timed start-ups per figure (2)\n"
    "  --small-nodes N    nodes of the small size, update_ns_10k and\n"
    "                     kernel_update_ns_10k (10000)\n"
    "  --large-nodes N    nodes of the large size, update_ns_1m and\n"
    "                     kernel_update_ns_1m (1000000)\n"
    "  --sizes N,N,...    the sizes of --scaling (10000,30000,100000,300000,1000000)\n"
    "  --smoke            tiny sizes, one run each: checks that everything runs and\n"
    "                     that the library's counts equal the kernel's\n"
    "  --help             this text, then the Google Benchmark flags\n"
    "\n"
    "Without --summary or --scaling the Google Benchmark cases run\n"
    "(--benchmark_list_tests lists them, --benchmark_filter=REGEX picks some).\n"
    "See docs/performance.md.\n";

// Exit code 2 marks a bad command line.
int usage(const std::string& message) {
  std::fprintf(stderr, "rtstat-bench: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Accepts only a whole base-10 number that is not negative: "", "12x", "-3" and out-of-range
// values all fail. errno is reset first because strtol sets it only when something fails.
bool parseLong(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || errno == ERANGE) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

// A first pass finds the mode flags and --help anywhere in argv; --help wins whatever else is
// given.
int main(int argc, char** argv) {
  bool summary = false;
  bool scaling = false;
  bool profile = false;
  for (int i = 1; i < argc; ++i) {
    summary = summary || std::strcmp(argv[i], "--summary") == 0;
    scaling = scaling || std::strcmp(argv[i], "--scaling") == 0;
    profile = profile || std::strcmp(argv[i], "--profile") == 0;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("%s%s\nGoogle Benchmark flags:\n", kUsage, kHelp);
      std::fflush(stdout);
      // Initialize takes a char**, so "--help" is copied into a writable array.
      char help[] = "--help";
      char* helpArgv[] = {argv[0], help, nullptr};
      int helpArgc = 2;
      benchmark::Initialize(&helpArgc, helpArgv);  // prints its flags and exits
      return 0;
    }
  }
  // With no mode flag, argv belongs entirely to Google Benchmark, and any argument it leaves
  // unrecognized is a usage error.
  if (!summary && !scaling && !profile) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }

  // A second pass reads the options, skipping the mode flags that the first pass has already seen.
  rtstat_bench::SummaryOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--summary" || arg == "--scaling" || arg == "--profile") {
      continue;
    }
    // --smoke overwrites the sizes at the point where it appears: in "--nodes 5000 --smoke" nodes
    // becomes 2000, while in "--smoke --nodes 5000" it stays 5000.
    if (arg == "--smoke") {
      o.nodes = 2000;
      o.alarms = 5000;
      o.storm = 3000;
      o.repeat = 1;
      o.startRepeat = 1;
      o.smallNodes = 500;
      o.largeNodes = 8000;
      o.boards = 100;
      o.boardRecords = 500;
      o.scaling = {500, 2000};
      continue;
    }
    // The options that take a count, and the values each accepts.
    constexpr long kLong = std::numeric_limits<long>::max();
    // Options stored in int fields are capped at INT_MAX, so the later casts cannot overflow.
    constexpr long kInt = std::numeric_limits<int>::max();
    static const struct {
      const char* name;
      long least;
      long most;
    } counts[] = {{"--nodes", 1, kLong},       {"--alarms", 0, kLong},     {"--seed", 0, kLong},
                  {"--storm", 3, kLong},       {"--batch", 1, kInt},       {"--repeat", 1, kInt},
                  {"--start-repeat", 1, kInt}, {"--small-nodes", 1, kLong}, {"--large-nodes", 1, kLong}};
    // A least of -1 marks a name that is not in the table; --sizes is the one such name accepted.
    long least = -1;
    long most = kLong;
    for (const auto& c : counts) {
      if (arg == c.name) {
        least = c.least;
        most = c.most;
      }
    }
    if (least < 0 && arg != "--sizes") {
      return usage("unknown option " + arg);
    }
    // Every option left at this point takes the next argument as its value.
    if (i + 1 >= argc) {
      return usage(arg + " needs a value");
    }
    const char* value = argv[++i];
    long v = 0;
    // The value replaces the whole default list. Because start may equal the length, a trailing
    // comma or "10,,20" produces an empty piece, and that piece is rejected.
    if (arg == "--sizes") {
      o.scaling.clear();
      std::string list = value;
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (!parseLong(list.substr(start, comma - start).c_str(), v) || v < 1) {
          return usage("--sizes takes sizes of at least 1, separated by commas, got \"" +
                       list + "\"");
        }
        o.scaling.push_back(v);
        start = comma + 1;
      }
      continue;
    }
    if (!parseLong(value, v) || v < least || v > most) {
      return usage(arg + " takes an integer from " + std::to_string(least) + " to " +
                   std::to_string(most) + ", got \"" + value + "\"");
    }
    if (arg == "--nodes") {
      o.nodes = v;
    } else if (arg == "--alarms") {
      o.alarms = v;
    } else if (arg == "--seed") {
      // The seed passes through a non-negative long, so seeds above LONG_MAX cannot be given.
      o.seed = static_cast<uint64_t>(v);
    } else if (arg == "--storm") {
      o.storm = v;
    } else if (arg == "--batch") {
      o.batch = static_cast<int>(v);
    } else if (arg == "--repeat") {
      o.repeat = static_cast<int>(v);
    } else if (arg == "--start-repeat") {
      o.startRepeat = static_cast<int>(v);
    } else if (arg == "--small-nodes") {
      o.smallNodes = v;
    } else {
      // Every other name in the table has been matched above, so only --large-nodes gets here.
      o.largeNodes = v;
    }
  }
  // --profile wins over the other modes, and --summary wins over --scaling.
  if (profile) {
    return rtstat_bench::runProfile(o);
  }
  return summary ? rtstat_bench::runSummary(o) : rtstat_bench::runScaling(o);
}
