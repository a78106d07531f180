#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (configured with clang and
# -DRTSTAT_FUZZ=ON, see scripts/test.sh), each from the committed seed corpus.
#
#   scripts/fuzz.sh [--runs N | --time SECONDS] [BUILD_DIR]
#
# --runs N (default 3000) runs each target N inputs; --time SECONDS fuzzes each
# target that long. New corpus entries go to a scratch directory; a finding
# is written to BUILD_DIR/fuzz-findings/ and ends the script with status 1.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

limit=(-runs=3000)
build="$ROOT/build-fuzz"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) limit=(-runs="$2"); shift 2 ;;
    --time) limit=(-max_total_time="$2"); shift 2 ;;
    -h|--help) sed -n '2,10p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done

findings="$build/fuzz-findings"
mkdir -p "$findings"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

status=0
for target in scenario message_stream recording; do
  bin="$build/bin/fuzz_$target"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing: build the fuzz targets first" >&2
    exit 2
  fi
  mkdir -p "$scratch/$target"
  dict=()
  if [ -f "$ROOT/fuzz/$target.dict" ]; then dict=(-dict="$ROOT/fuzz/$target.dict"); fi
  echo "== fuzz_$target ${limit[*]}"
  # The dumps only trace without an installation root.
  if ! env -u QUILM_ROOT "$bin" "${limit[@]}" "${dict[@]}" -max_len=4096 -timeout=60 -print_final_stats=1 \
      -artifact_prefix="$findings/$target-" "$scratch/$target" "$ROOT/fuzz/corpus/$target" \
      > "$scratch/$target.log" 2>&1; then
    grep -v '^"' "$scratch/$target.log" | tail -60
    echo "fuzz: fuzz_$target found a fault; the input is in $findings" >&2
    status=1
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$scratch/$target.log"
  fi
done
exit $status
