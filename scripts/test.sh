#!/usr/bin/env bash
# Checks the folders' dependency rules, builds rtstat and runs every test:
# the normal build, the build under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrent tests under ThreadSanitizer,
# and a short run of each libFuzzer target (clang build).
# The short soak runs (ctest label "soak") and the stress test (label
# "concurrent") are part of the ctest runs. Run from anywhere; build trees go
# below the repo. The last line says what passed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"

JOBS="${RTSTAT_JOBS:-$(nproc)}"

PASSED=()
# ctest with its output shown and kept, to count what passed.
run_ctest() {  # what, ctest args...
  local what="$1"; shift
  local log
  log="$(mktemp)"
  ctest "$@" 2>&1 | tee "$log"
  local total skipped
  total="$(sed -n 's/.* tests failed out of \([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)"
  skipped="$(grep -c ' (Skipped)$' "$log" || true)"
  [ "$skipped" != 0 ] || skipped=""
  rm -f "$log"
  PASSED+=("$what ${total:-0} tests${skipped:+ ($skipped skipped)}")
}

configure_and_build() {  # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$ROOT/$dir" -j "$JOBS"
}

echo "== dependency rules (docs/architecture.md)"
"$ROOT/scripts/check-deps.sh"
PASSED+=("dependency rules")

echo "== normal build"
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest "normal build" --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DRTSTAT_ASAN=ON -DRTSTAT_BUILD_BENCH=OFF
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_ctest "ASan+UBSan" --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS" -LE install

echo "== ThreadSanitizer (concurrent tests)"
# Only the programs of the concurrent tests are built.
cmake -S "$ROOT" -B "$ROOT/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRTSTAT_TSAN=ON \
  -DRTSTAT_BUILD_BENCH=OFF -DRTSTAT_BUILD_TOOLS=OFF >/dev/null
cmake --build "$ROOT/build-tsan" -j "$JOBS" --target concurrent_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  run_ctest "TSan concurrent" --test-dir "$ROOT/build-tsan" --output-on-failure -j "$JOBS" -L concurrent

echo "== libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTSTAT_FUZZ=ON -DRTSTAT_BUILD_TESTS=OFF \
  -DRTSTAT_BUILD_BENCH=OFF >/dev/null
cmake --build "$ROOT/build-fuzz" -j "$JOBS" --target fuzz_scenario fuzz_message_stream fuzz_recording
"$ROOT/scripts/fuzz.sh" --runs "${RTSTAT_FUZZ_RUNS:-3000}" "$ROOT/build-fuzz"
PASSED+=("fuzz 3 targets x ${RTSTAT_FUZZ_RUNS:-3000} runs")

summary="$(printf '%s; ' "${PASSED[@]}")"
echo "test.sh: all passed: ${summary%; }"
