#!/usr/bin/env bash
# A figure for a whole live run: private naming and event services on
# loopback (scripts/live-services.sh), rtstatd fed through a pipe, and one
# rtstat-watch --json following the channel. It measures
#
#   alarms_per_s   alarm records of a storm absorbed by rtstatd per second:
#                  from the first line of the storm written to the feed until
#                  rtstatd answers a query written after its last line
#   delay_ms_*     from a marker alarm posted (a new alarm on an NE of its
#                  own, written to the feed while all is quiet) until
#                  rtstat-watch prints the event that carries it; min, mean
#                  and max over the markers, which fall at different points
#                  of the server's 3-second publishing cycle
#
# and prints one JSON line of the figures on standard output (progress on
# standard error). It fails when a marker is missing from the watch's final
# view.
#
# usage: scripts/live-bench.sh [--records N] [--batch N] [--markers N] [--feed FILE]
#
#   --records N   records of the generated storm (90000): new alarms, then the
#                 same confirmed, then cleared, in lists of --batch
#   --batch N     records per alarm list (50)
#   --markers N   marker alarms for the delay (5)
#   --feed FILE   play this feed's post lines as the storm instead (for
#                 instance examples/alarm-storm.jsonl); its lines before its
#                 first post set the table up, its cycle and stop lines are
#                 dropped, its other ops are played as they come
#   --help        this text
#
# Every process it starts listens on 127.0.0.1 only and is ended when it
# returns, by pid, also on Ctrl-C; every wait is bounded. RTSTAT_BUILD_DIR
# picks another build directory than build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${RTSTAT_BUILD_DIR:-$ROOT/build}"

RECORDS=90000
BATCH=50
MARKERS=5
FEED=""
WAIT_S=60  # bound of every single wait

say() { echo "live-bench: $*" >&2; }
die() { say "$*"; exit 1; }
count() {  # option value: a positive integer
  [[ "$2" =~ ^[1-9][0-9]{0,8}$ ]] || die "$1 takes a positive integer, got \"$2\""
}

while [ $# -gt 0 ]; do
  case "$1" in
    --records) [ $# -ge 2 ] || die "--records needs a value"; count "$1" "$2"; RECORDS="$2"; shift 2 ;;
    --batch) [ $# -ge 2 ] || die "--batch needs a value"; count "$1" "$2"; BATCH="$2"; shift 2 ;;
    --markers) [ $# -ge 2 ] || die "--markers needs a value"; count "$1" "$2"; MARKERS="$2"; shift 2 ;;
    --feed) [ $# -ge 2 ] || die "--feed needs a value"; FEED="$2"; shift 2
      [ -r "$FEED" ] || die "cannot read $FEED" ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
for p in rtstatd rtstat-watch; do
  [ -x "$BUILD/bin/$p" ] || die "$BUILD/bin/$p not found: build it first (cmake --build build)"
done

LIVE_DIR=""
SERVER_PID=""
WATCH_PID=""
stop_pid() {  # pid seconds: TERM, then KILL after the given seconds
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq $(($2 * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 3>&- 2>/dev/null || true
  stop_pid "$WATCH_PID" 10
  stop_pid "$SERVER_PID" 10
  if [ -n "$LIVE_DIR" ]; then
    "$ROOT/scripts/live-services.sh" stop "$LIVE_DIR" || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$("$ROOT/scripts/live-services.sh" start RtStatEvents)"
say "naming service $NAMING_URI (pid $NAMES_PID), event service $EVENTS_URI (pid $EVENTS_PID)"

# The feeds: SETUP (table and start) and STORM (the timed lines).
SETUP="$LIVE_DIR/setup.jsonl"
STORM="$LIVE_DIR/storm.jsonl"
python3 - "$SETUP" "$STORM" "$RECORDS" "$BATCH" "$FEED" <<'EOF'
import json, random, sys
setup_path, storm_path, records, batch, feed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
with open(setup_path, "w") as setup, open(storm_path, "w") as storm:
    if feed:
        out, seen_post, start = setup, False, False
        for line in open(feed):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            op = json.loads(text).get("op")
            if op in ("cycle", "stop"):
                continue
            if op == "post":
                out = storm
            start = start or op == "start"
            out.write(text + "\n")
        if not start:
            setup.write('{"op":"start"}\n')
        sys.exit(0)
    rng = random.Random(20261212)
    nes = [f"bne{n:03d}" for n in range(500)]

    def alarm(list_id, times, **extra):
        ne = nes[list_id % len(nes)]
        r = random.Random(list_id)
        parts = [ne, f"shelf{r.randint(1, 3)}", f"board{r.randint(1, 12)}", f"port{r.randint(1, 8)}"]
        a = {"listId": list_id, "ne": ne, "fdn": ".".join(parts[: r.randint(1, 3) + 1]),
             "level": 1 + list_id % 4, "operateTimes": times}
        if list_id % 10 == 0:
            a["link"] = f"blink{list_id % 50:02d}"
        a.update(extra)
        return a

    table = [alarm(i, 0) for i in range(1, 10001)]
    setup.write(json.dumps({"op": "table", "set": table}, separators=(",", ":")) + "\n")
    setup.write('{"op":"start"}\n')
    third = max(records // 3, 1)
    ids = list(range(100001, 100001 + third))
    serial = 0
    for kind, times, extra, opcode in (("new", 1, {}, None), ("confirm", 2, {"confirm": 1}, None),
                                       ("clear", 3, {}, 7)):
        for at in range(0, third, batch):
            line = {"op": "post", "serial": serial,
                    "alarms": [alarm(i, times, **extra) for i in ids[at:at + batch]]}
            if opcode is not None:
                line["opcode"] = opcode
            storm.write(json.dumps(line, separators=(",", ":")) + "\n")
            serial += 1
EOF
STORM_RECORDS="$(python3 -c '
import json, sys
print(sum(len(json.loads(l)["alarms"]) for l in open(sys.argv[1]) if "\"post\"" in l))' "$STORM")"
[ "$STORM_RECORDS" -gt 0 ] || die "the storm has no alarm records"

# rtstatd reads the feed from a pipe that this script holds open (fd 3).
mkfifo "$LIVE_DIR/feed"
exec 3<>"$LIVE_DIR/feed"
"$BUILD/bin/rtstatd" --naming "$NAMING_URI" "$LIVE_DIR/feed" \
  >"$LIVE_DIR/rtstatd.out" 2>"$LIVE_DIR/rtstatd.err" &
SERVER_PID=$!

wait_for() {  # file pattern pid what: polls for the pattern, bounded
  local i
  for i in $(seq $((WAIT_S * 20))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.05
  done
  cat "$LIVE_DIR/rtstatd.err" >&2 || true
  die "$4"
}
wait_for "$LIVE_DIR/rtstatd.out" '"out":"ready"' "$SERVER_PID" "rtstatd did not get ready"
cat "$SETUP" >&3
wait_for "$LIVE_DIR/rtstatd.out" '"out":"start"' "$SERVER_PID" "rtstatd did not start the statistics"
say "rtstatd (pid $SERVER_PID) started the statistics"

"$BUILD/bin/rtstat-watch" --naming "$NAMING_URI" --json \
  >"$LIVE_DIR/watch.out" 2>"$LIVE_DIR/watch.err" &
WATCH_PID=$!
wait_for "$LIVE_DIR/watch.out" '"out":"view"' "$WATCH_PID" "rtstat-watch did not join"
say "rtstat-watch (pid $WATCH_PID) follows the channel; the storm: $STORM_RECORDS records"

# The timed part: writes to the feed (fd 3), reads both outputs as they grow.
FIGURES="$(python3 - "$LIVE_DIR" "$STORM" "$STORM_RECORDS" "$MARKERS" "$WAIT_S" <<'EOF'
import json, os, sys, time
live, storm_path, records, markers, bound = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
feed = os.fdopen(3, "w")

class Tail:
    """New complete lines of a growing file."""
    def __init__(self, path):
        self.f = open(path, "rb")
        self.f.seek(0, os.SEEK_END)
        self.rest = b""
    def lines(self):
        data = self.rest + self.f.read()
        *done, self.rest = data.split(b"\n")
        return done

def say(text):
    print("live-bench: " + text, file=sys.stderr, flush=True)

server = Tail(live + "/rtstatd.out")
watch = Tail(live + "/watch.out")

def until(tail, test, what):
    deadline = time.time() + bound
    while time.time() < deadline:
        for line in tail.lines():
            if test(line):
                return time.time(), line
        time.sleep(0.002)
    raise SystemExit("live-bench: no " + what + " within %g s" % bound)

def quiet(seconds):
    # Until the watch has printed nothing for that long (bounded).
    deadline = time.time() + bound
    last = time.time()
    while time.time() < deadline:
        if watch.lines():
            last = time.time()
        elif time.time() - last >= seconds:
            return
        time.sleep(0.05)
    raise SystemExit("live-bench: the watch did not go quiet within %g s" % bound)

quiet(3.5)
with open(storm_path) as f:
    storm = f.read()
t0 = time.time()
feed.write(storm)
feed.write('{"op":"eventTimeStamp"}\n')
feed.flush()
t1, _ = until(server, lambda l: b'"out":"eventTimeStamp"' in l, "answer after the storm")
rate = records / (t1 - t0)
say("%d records absorbed in %.3f s: %.0f alarms/s" % (records, t1 - t0, rate))

quiet(3.5)
delays = []
for i in range(markers):
    alarm = {"listId": 900000000 + i, "ne": "marker%d" % i, "fdn": "marker%d.shelf1" % i,
             "level": 1, "operateTimes": 1}
    line = json.dumps({"op": "post", "serial": 900000 + i, "alarms": [alarm]}) + "\n"
    watch.lines()
    posted = time.time()
    feed.write(line)
    feed.flush()
    seen, event = until(watch, lambda l: b'"out":"event"' in l, "event after marker %d" % i)
    delays.append((seen - posted) * 1e3)
    say("marker %d: %.0f ms, %s" % (i, delays[-1], event.decode(errors="replace")))
    # The next marker lands elsewhere in the 3-second cycle.
    time.sleep(0.5 + 0.7 * i % 3)
    quiet(1.0)
print(json.dumps({"records": records, "storm_s": round(t1 - t0, 3), "alarms_per_s": round(rate),
                  "markers": markers, "delay_ms_min": round(min(delays)),
                  "delay_ms_mean": round(sum(delays) / len(delays)),
                  "delay_ms_max": round(max(delays))}, separators=(",", ":")))
EOF
)"

# The watch's final view (printed on SIGTERM) must hold every marker.
exec 3>&-
stop_pid "$WATCH_PID" 10
WATCH_PID=""
VIEW="$(grep '"out":"view"' "$LIVE_DIR/watch.out" | tail -n 1)"
for i in $(seq 0 $((MARKERS - 1))); do
  case "$VIEW" in
    *"\"fdn\":\"marker$i.shelf1\""*) ;;
    *) die "marker $i is missing from the watch's final view" ;;
  esac
done
echo "$FIGURES"
