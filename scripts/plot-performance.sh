#!/usr/bin/env bash
# Draws docs/performance.png from the JSON object that `rtstat-bench --summary`
# prints: the per-update cost against the number of nodes (the library and
# the kernel at 10k, 100k and 1M nodes), and every figure as a share of its
# target (the live stack's, the audit's, the restart's and the HTTP feed's
# figures too, when the summary has them).
#
#   build/bin/rtstat-bench --summary > summary.json
#   scripts/plot-performance.sh summary.json [out.png]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
IN="${1:?usage: plot-performance.sh SUMMARY.json [OUT.png]}"
OUT="${2:-$ROOT/docs/performance.png}"

json="$(tr -d ' \n' < "$IN")"
value() {  # key -> number
  local v
  v="$(printf '%s' "$json" | grep -o "\"$1\":[-0-9.e+]*" | head -n1 | cut -d: -f2)"
  if [ -z "$v" ]; then
    echo "plot-performance: key $1 missing in $IN" >&2
    exit 1
  fi
  printf '%s' "$v"
}

nodes="$(value nodes)"
update="$(value update_ns)"
kernel="$(value kernel_update_ns)"
small="$(value update_ns_10k)"
large="$(value update_ns_1m)"
kernelSmall="$(value kernel_update_ns_10k)"
kernelLarge="$(value kernel_update_ns_1m)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The three sizes in order of nodes (--nodes may lie outside 10k to 1M).
sizes() {  # small main large -> "nodes value" lines, sorted
  printf '10000 %s\n%s %s\n1000000 %s\n' "$1" "$nodes" "$2" "$3" | sort -n
}
sizes "$small" "$update" "$large" > "$work/scaling.dat"
sizes "$kernelSmall" "$kernel" "$kernelLarge" > "$work/kernel.dat"
awk -v u="$(value update_ratio)" -v s="$(value startup_ratio)" -v c="$(value collect_ratio)" \
    -v q="$(value full_query_ratio)" -v b="$(value board_watch_ratio)" \
    -v n="$(value bytes_per_node)" -v a="$(value bytes_per_alarm)" \
    -v sk="$(value scaling_vs_kernel)" 'BEGIN {
  printf "\"update\" %f\n", u / 1.5
  printf "\"start-up\" %f\n", s / 1.5
  printf "\"collect\" %f\n", c / 1.5
  printf "\"full query\" %f\n", q / 1.5
  printf "\"board watch\" %f\n", b / 2
  printf "\"B/node\" %f\n", n / 335
  printf "\"B/alarm\" %f\n", a / 128
  printf "\"scaling\" %f\n", sk / 1
}' > "$work/targets.dat"
# The live stack's figures, in summaries of builds that have it.
if printf '%s' "$json" | grep -q '"encode_ratio"'; then
  awk -v e="$(value encode_ratio)" -v w="$(value watch_apply_ns)" \
      -v st="$(value store_update_ratio)" 'BEGIN {
    printf "\"encode\" %f\n", e / 2
    printf "\"watch apply\" %f\n", w / 500
    printf "\"store\" %f\n", st / 3
  }' >> "$work/targets.dat"
fi
# The feed's longest wait during an audit, against its wait during a full
# query, in summaries that have the self-audit; then the restart and the
# HTTP feed.
if printf '%s' "$json" | grep -q '"audit_feed_wait_ms"'; then
  awk -v a="$(value audit_feed_wait_ms)" -v q="$(value full_query_feed_wait_ms)" 'BEGIN {
    printf "\"audit wait\" %f\n", (q > 0 ? a / q : 0)
  }' >> "$work/targets.dat"
fi
if printf '%s' "$json" | grep -q '"store_restart_ratio"'; then
  awk -v r="$(value store_restart_ratio)" -v h="$(value http_feed_ratio)" 'BEGIN {
    printf "\"restart\" %f\n", r / 2
    printf "\"HTTP feed\" %f\n", h / 1.5
  }' >> "$work/targets.dat"
fi

gnuplot <<GNUPLOT
set terminal pngcairo size 1300,500 font "sans,10"
set output "$OUT"
set multiplot layout 1,2 title "rtstat-bench --summary ($(value alarms) alarms)"

set title "Per-update cost through processMessage"
set logscale x
set xrange [5000:2000000]
set xlabel "nodes in the NE tree"
set ylabel "ns per alarm record"
set yrange [0:*]
set key top left
set grid
plot "$work/scaling.dat" using 1:2 with linespoints lw 2 pt 7 title "library", \
     "$work/kernel.dat" using 1:2 with linespoints lw 2 pt 5 ps 1.2 title "kernel (floor)"

unset logscale x
set title "Each figure as a share of its target (1 = at the target)\nratios to the kernel; board watch: watched over unwatched;\nscaling: the library's 1M/10k growth over the kernel's"
set xrange [*:*]
set xlabel ""
set ylabel "measured / target"
set style data histograms
set style fill solid 0.6 border -1
set boxwidth 0.7
set xtics rotate by 30 right font ",8"
set key off
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 dt 2 lc rgb "red"
plot "$work/targets.dat" using 2:xtic(1) lc rgb "#4477aa"
unset multiplot
GNUPLOT
echo "wrote $OUT"
