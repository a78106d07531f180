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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/Summary.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: rtstat-bench [--summary|--scaling] [--nodes N] [--alarms N] [--seed S]\n"
               "       [--storm N] [--batch N] [--repeat N] [--start-repeat N]\n"
               "       [--small-nodes N] [--large-nodes N] [--sizes N,N,...] [--smoke]\n"
               "   or: rtstat-bench [Google Benchmark flags]\n");
  return 2;
}

bool parseLong(const char* text, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool summary = false;
  bool scaling = false;
  for (int i = 1; i < argc; ++i) {
    summary = summary || std::strcmp(argv[i], "--summary") == 0;
    scaling = scaling || std::strcmp(argv[i], "--scaling") == 0;
  }
  if (!summary && !scaling) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return usage();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }

  rtstat_bench::SummaryOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--summary" || arg == "--scaling") {
      continue;
    }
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
    if (i + 1 >= argc) {
      return usage();
    }
    const char* value = argv[++i];
    long v = 0;
    if (arg == "--sizes") {
      o.scaling.clear();
      std::string list = value;
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (!parseLong(list.substr(start, comma - start).c_str(), v) || v < 1) {
          return usage();
        }
        o.scaling.push_back(v);
        start = comma + 1;
      }
      continue;
    }
    if (!parseLong(value, v)) {
      return usage();
    }
    if (arg == "--nodes" && v > 0) {
      o.nodes = v;
    } else if (arg == "--alarms") {
      o.alarms = v;
    } else if (arg == "--seed") {
      o.seed = static_cast<uint64_t>(v);
    } else if (arg == "--storm" && v >= 3) {
      o.storm = v;
    } else if (arg == "--batch" && v > 0) {
      o.batch = static_cast<int>(v);
    } else if (arg == "--repeat" && v > 0) {
      o.repeat = static_cast<int>(v);
    } else if (arg == "--start-repeat" && v > 0) {
      o.startRepeat = static_cast<int>(v);
    } else if (arg == "--small-nodes" && v > 0) {
      o.smallNodes = v;
    } else if (arg == "--large-nodes" && v > 0) {
      o.largeNodes = v;
    } else {
      return usage();
    }
  }
  return summary ? rtstat_bench::runSummary(o) : rtstat_bench::runScaling(o);
}
