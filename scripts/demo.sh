#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the live
# stack and shows it end to end on the alarm storm of examples/:
#
#   1. a private naming service and event service on loopback
#      (scripts/live-services.sh),
#   2. rtstatd playing examples/alarm-storm.jsonl with the real clock
#      (its "cycle" lines, which need rtstat-replay's virtual clock, become
#      one-second waits, and its final "stop" is left to the shutdown),
#   3. rtstat-watch following the channel: the live panel on a terminal
#      (press q to quit), otherwise the final view as JSON once the storm
#      has gone quiet,
#   4. rtstatd's HTTP endpoint (on a free loopback port): the most severe NEs
#      from its JSON API and the alarm totals from its Prometheus metrics.
#
# Everything it started is stopped when it returns, also on Ctrl-C.
# Extra arguments go to rtstatd (e.g. --trace 3). RTSTAT_BUILD_DIR picks
# another build directory than build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${RTSTAT_BUILD_DIR:-$ROOT/build}"

say() { echo "demo: $*" >&2; }

"$ROOT/scripts/setup.sh"
say "configuring and building rtstatd and rtstat-watch in $BUILD (a few minutes the first time)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
# Ninja prints one line per step: the build is never silent.
cmake --build "$BUILD" --target rtstatd rtstat-watch | sed -u 's/^/demo: build: /' >&2

LIVE_DIR=""
SERVER_PID=""
WATCH_PID=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$WATCH_PID" ] && kill -0 "$WATCH_PID" 2>/dev/null; then
    kill -TERM "$WATCH_PID" 2>/dev/null || true
    wait "$WATCH_PID" 2>/dev/null || true
  fi
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    say "stopping rtstatd (pid $SERVER_PID)"
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  if [ -n "$LIVE_DIR" ]; then
    say "stopping the naming and event services"
    "$ROOT/scripts/live-services.sh" stop "$LIVE_DIR" || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "starting the naming and event services on 127.0.0.1"
eval "$("$ROOT/scripts/live-services.sh" start RtStatEvents)"
say "naming service $NAMING_URI (pid $NAMES_PID), event service $EVENTS_URI (pid $EVENTS_PID)"

# The storm for the real clock.
FEED="$LIVE_DIR/alarm-storm-live.jsonl"
sed -e 's/^{"op":"cycle"}$/{"op":"wait","ms":1000}/' -e '/^{"op":"stop"}$/d' \
  "$ROOT/examples/alarm-storm.jsonl" >"$FEED"

"$BUILD/bin/rtstatd" --naming "$NAMING_URI" --http 127.0.0.1:0 "$@" "$FEED" \
  >"$LIVE_DIR/rtstatd.out" 2>"$LIVE_DIR/rtstatd.err" &
SERVER_PID=$!
for _ in $(seq 200); do
  grep -q '"out":"ready"' "$LIVE_DIR/rtstatd.out" 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '"out":"ready"' "$LIVE_DIR/rtstatd.out" 2>/dev/null; then
  cat "$LIVE_DIR/rtstatd.err" >&2
  say "rtstatd did not get ready"
  exit 1
fi
say "rtstatd (pid $SERVER_PID) serves RtStat and publishes on RtStatEvents"
HTTP_ADDR="$(grep '"out":"ready"' "$LIVE_DIR/rtstatd.out" | sed -e 's/.*"http":"\([^"]*\)".*/\1/')"
say "its HTTP endpoint: http://$HTTP_ADDR/ (/metrics, /healthz, /readyz, /api/v1/...)"

if [ -t 1 ] && [ -t 0 ]; then
  say "the live panel: press q to quit"
  "$BUILD/bin/rtstat-watch" --naming "$NAMING_URI" || true
else
  say "following the channel until the storm has been quiet for 6 s"
  "$BUILD/bin/rtstat-watch" --naming "$NAMING_URI" --json --until-quiet 6 \
    >"$LIVE_DIR/watch.out" 2>"$LIVE_DIR/watch.err" &
  WATCH_PID=$!
  for _ in $(seq 1200); do kill -0 "$WATCH_PID" 2>/dev/null || break; sleep 0.1; done
  wait "$WATCH_PID" || { cat "$LIVE_DIR/watch.err" >&2; say "rtstat-watch failed"; exit 1; }
  WATCH_PID=""
  say "events applied: $(grep -c '"out":"event"' "$LIVE_DIR/watch.out" || true); the final view:"
  grep '"out":"view"' "$LIVE_DIR/watch.out" | tail -n 1
  # The same view asked straight from the server.
  if "$BUILD/bin/rtstat-watch" --naming "$NAMING_URI" --json --once 2>/dev/null |
      grep '"out":"view"' | tail -n 1 | cmp -s - <(grep '"out":"view"' "$LIVE_DIR/watch.out" | tail -n 1); then
    say "the view equals the server's own full query"
  else
    say "the view differs from the server's full query"
    exit 1
  fi
fi

say "the five most severe NEs: curl -s 'http://$HTTP_ADDR/api/v1/nes?limit=5'"
curl -s --noproxy '*' "http://$HTTP_ADDR/api/v1/nes?limit=5"
echo
say "the alarm totals on NEs, by status and level: curl -s http://$HTTP_ADDR/metrics | grep '^rtstat_alarms'"
curl -s --noproxy '*' "http://$HTTP_ADDR/metrics" | grep '^rtstat_alarms{' | sort |
  awk '{ print; total += $2 } END { printf "total %d\n", total }'
