// rtstat-soak: seeded random host operations applied to the statistics
// library and to an independent model; exits 0 when the two agree after every
// step, 1 at the first difference (with the seed, the step and what differs).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "soak/Soak.h"

namespace {

const char kUsage[] =
    "usage: rtstat-soak [--ops N] [--seed S] [--trace] [--log-from STEP]\n"
    "\n"
    "Applies N seeded random host operations (default 10000, seed 1) to the rtstat\n"
    "library and to a model of its rules, and compares the NE, link and board\n"
    "statistics, every query answer and every publication after each step.\n"
    "\n"
    "  --trace           format every trace line of level 2 and above (slower)\n"
    "  --log-from STEP   print each step's operation from STEP on\n";

int usageError(const std::string& message) {
  std::cerr << "rtstat-soak: " << message << "\n" << kUsage;
  return 2;
}

// A non-negative decimal number, or false.
bool parseNumber(const std::string& text, unsigned long long& out) {
  // Only digits are accepted, so a sign, a space or an empty value is refused, though strtoull
  // alone would take "-1"; errno catches a value past unsigned long long.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
  rtstat::soak::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--trace") {
      options.trace = true;
      continue;
    }
    // Anything else, a bare word included, is an error: the program takes no positional arguments.
    if (arg != "--ops" && arg != "--seed" && arg != "--log-from") {
      return usageError("unknown argument " + arg);
    }
    unsigned long long value = 0;
    // The value is the next argument, so a flag at the end of the command line has none.
    if (i + 1 >= argc || !parseNumber(argv[i + 1], value)) {
      return usageError(arg + " needs a non-negative number");
    }
    ++i;
    if (arg == "--ops") {
      options.ops = static_cast<long>(value);
    } else if (arg == "--seed") {
      options.seed = value;
    } else {
      options.logFrom = static_cast<long>(value);
    }
  }

  // Only the run is timed, for the closing line.
  const auto begin = std::chrono::steady_clock::now();
  rtstat::soak::Soak soak(options, std::cout);
  try {
    soak.run();
  } catch (const rtstat::soak::Difference& e) {
    // Flushing first puts the step lines already printed before the message.
    std::cout.flush();
    std::cerr << "rtstat-soak: seed " << options.seed << ", step " << soak.step() << " (op "
              << soak.op() << "): first difference: " << e.what() << "\n";
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::cout << "rtstat-soak: seed " << options.seed << ": " << options.ops << " steps agree in "
            << seconds << " s (" << soak.summary() << ")\n";
  return 0;
}
