// What the seeded drivers of the library share: the benchmark's workload,
// rtstat-soak, the alarm-stream fuzzer and the stress test.
//
// - Rng: SplitMix64, our own generator rather than the standard
//   distributions, so that a seed gives the same sequence with every
//   standard library.
// - DiscardingTraceSink: formats every trace line and drops it, so that every
//   trace path runs without filling memory; safe from any thread.
// - shutDownLibrary: stops the library in the server's order.
//
// Header only (target rtstat_seeded): the programs that include it link the
// library and nothing of the tests.
#ifndef RTSTAT_SEEDED_SEEDEDRUN_H
#define RTSTAT_SEEDED_SEEDEDRUN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/ManualClock.h"
#include "host/TraceSink.h"
#include "process/RealStatLifecycle.h"

namespace rtstat::seeded {

// SplitMix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : m_state(seed) {}

  uint64_t next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // Uniform in [lo, hi]; lo <= hi.
  long range(long lo, long hi) { return lo + static_cast<long>(below(hi - lo + 1)); }
  // True with probability p.
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  // An element of a non-empty vector.
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  uint64_t m_state;
};

// Formats every trace line (and function marker) and drops it.
class DiscardingTraceSink : public quilmcommon::TraceSink {
 public:
  void write(int, int, const std::string& text) override { m_bytes += text.size(); }
  void function(const std::string& name, bool) override { m_bytes += name.size(); }
  size_t bytes() const { return m_bytes.load(); }

 private:
  std::atomic<size_t> m_bytes{0};
};

// Stops the library as a server does (process/RealStatLifecycle.h), the
// clock's pauses released first: a publishing task's stop waits for its
// pause to end.
inline void shutDownLibrary(quilmcommon::ManualClock& clock) {
  clock.releaseAll();
  quilmfm::RealStatLifecycle::stop();
}

}  // namespace rtstat::seeded

#endif
