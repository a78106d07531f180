#!/usr/bin/env bash
# The figures an operator of the live stack waits for, from one run of the
# whole stack on this machine: private naming and event services on loopback
# (scripts/live-services.sh), rtstatd reading its feed from a file (a named
# pipe that this script writes) and rtstat-watch --json following the
# channel. It measures
#
#   join_view_ms   a watch joining a server of --nodes nodes: from starting
#                  rtstat-watch until it has printed its first whole view
#                  (the server's full query applied); view_statuses is that
#                  view's number of statuses
#   alarms_per_s   alarm records of a storm absorbed by rtstatd per second,
#                  with one watch attached: from the first line of the storm
#                  written to the feed until rtstatd answers a query written
#                  after its last line
#   delay_ms_*     from a marker alarm written to the feed until the watch
#                  prints the event that carries it, p50 and p99 over
#                  --markers markers posted at random moments; split into
#                  cycle_wait_ms_* (until the publishing cycle that collects
#                  the marker: the server's log line of that cycle) and
#                  rest_ms_* (from there until the watch has applied the
#                  event and printed it)
#
# and prints one JSON line of the figures on standard output (progress on
# standard error). The storm and the join run on one server (no trace); the
# markers on a second one, started after the first has stopped, with the
# library's level-3 trace, whose line for each publishing cycle gives the
# cycle's moment (that trace writes a line for every posted list, which
# would slow the storm down). The run fails when the watch's view after the
# storm is not the view before it (the storm raises, confirms and clears its
# alarms), when a view lacks a status it must hold, or when an event does
# not carry the markers its cycle collected.
#
# usage: scripts/live-bench.sh [--nodes N] [--records N] [--batch N]
#                              [--markers N] [--feed FILE]
#
#   --nodes N     nodes of the server's network (100000): NEs of 100 nodes
#                 (3 shelves, 12 boards, 84 ports), an alarm on every port,
#                 one alarm in ten on a link
#   --records N   records of the storm (90000): new alarms on the network's
#                 objects, then the same confirmed, then cleared, in lists
#                 of --batch
#   --batch N     records per alarm list (50)
#   --markers N   marker alarms for the delays (100)
#   --feed FILE   play this feed instead of the generated network and storm
#                 (for instance examples/alarm-storm.jsonl): its lines
#                 before its first post set the table up, its post lines are
#                 the storm, its cycle and stop lines are dropped; the view
#                 checks are skipped
#   --help        this text
#
# Every process it starts listens on 127.0.0.1 only and is ended when it
# returns, by pid, also on Ctrl-C; every wait is bounded (60 s).
# RTSTAT_BUILD_DIR picks another build directory than build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${RTSTAT_BUILD_DIR:-$ROOT/build}"

NODES=100000
RECORDS=90000
BATCH=50
MARKERS=100
FEED=""

say() { echo "live-bench: $*" >&2; }
die() { say "$*"; exit 1; }
count() {  # option value: a positive integer
  [[ "$2" =~ ^[1-9][0-9]{0,8}$ ]] || die "$1 takes a positive integer, got \"$2\""
}

while [ $# -gt 0 ]; do
  case "$1" in
    --nodes) [ $# -ge 2 ] || die "--nodes needs a value"; count "$1" "$2"; NODES="$2"; shift 2 ;;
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
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$LIVE_DIR" ]; then
    "$ROOT/scripts/live-services.sh" stop "$LIVE_DIR" || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$("$ROOT/scripts/live-services.sh" start RtStatEvents)"
say "naming service $NAMING_URI (pid $NAMES_PID), event service $EVENTS_URI (pid $EVENTS_PID)"

# The servers and watches are the Python part's children: it ends each by
# its pid when it returns (also on an error or Ctrl-C), and the kernel ends
# them if it dies first.
python3 - "$BUILD/bin" "$LIVE_DIR" "$NAMING_URI" "$NODES" "$RECORDS" "$BATCH" "$MARKERS" \
  "$FEED" <<'EOF'
import ctypes, errno, json, os, random, re, select, signal, subprocess, sys, time
from datetime import datetime

bin_dir, live, naming = sys.argv[1], sys.argv[2], sys.argv[3]
nodes, records, batch, markers = (int(v) for v in sys.argv[4:8])
feed_file = sys.argv[8]
BOUND = 60.0   # bound of every single wait, in seconds
QUIET = 3.5    # a watch that printed nothing for this long: one cycle passed


def say(text):
    print("live-bench: " + text, file=sys.stderr, flush=True)


class Failed(Exception):
    pass


libc = ctypes.CDLL(None, use_errno=True)
children = []


def spawn(name, args):
    """Starts a program with stdout and stderr in LIVE_DIR/name.out|.err."""
    env = dict(os.environ)
    env.pop("JOURNAL_STREAM", None)  # log lines with their time

    def die_with_us():
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    with open(f"{live}/{name}.out", "wb") as out, open(f"{live}/{name}.err", "wb") as err:
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                             preexec_fn=die_with_us)
    p.name = name
    children.append(p)
    return p


def stop(p):
    """SIGTERM, SIGKILL after 10 s; by pid, only a child of ours."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class Tail:
    """The complete lines of a growing file, from its start or its end."""

    def __init__(self, path, at_end=False):
        self.f = open(path, "rb")
        if at_end:
            self.f.seek(0, os.SEEK_END)
        self.rest = b""

    def lines(self):
        data = self.rest + self.f.read()
        *done, self.rest = data.split(b"\n")
        return done


def until(tail, test, what, process):
    deadline = time.time() + BOUND
    while time.time() < deadline:
        for line in tail.lines():
            if test(line):
                return time.time(), line
        if process.poll() is not None:
            raise Failed(f"{process.name} ended ({process.returncode}) before {what}: "
                         + open(f"{live}/{process.name}.err", errors="replace").read()[-2000:])
        time.sleep(0.002)
    raise Failed(f"no {what} within {BOUND:g} s")


def quiet(tail, seconds=QUIET):
    """Until the tail has grown by no line for that long (bounded)."""
    deadline = time.time() + BOUND
    last = time.time()
    while time.time() < deadline:
        if tail.lines():
            last = time.time()
        elif time.time() - last >= seconds:
            return
        time.sleep(0.05)
    raise Failed(f"no quiet {seconds:g} s within {BOUND:g} s")


class Feed:
    """rtstatd's feed: a named pipe that this script holds open and writes."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.server = None

    def write(self, text):
        data = text.encode()
        deadline = time.time() + BOUND
        while data:
            try:
                data = data[os.write(self.fd, data):]
            except BlockingIOError:
                if time.time() > deadline or self.server.poll() is not None:
                    raise Failed("rtstatd does not read its feed")
                select.select([], [self.fd], [], 0.1)


def is_out(name):
    tag = b'"out":"' + name.encode() + b'"'
    return lambda line: tag in line


def statuses_of(view_line):
    return json.loads(view_line)["statuses"]


def percentile(values, p):
    """Nearest rank."""
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * p // 100) - 1)]


# ---- the network, its table and the storm --------------------------------
SHELVES, BOARDS, PORTS = 3, 4, 7   # per NE: 1 + 3 + 12 + 84 = 100 nodes


def objects_of(ne):
    out = []
    for s in range(1, SHELVES + 1):
        shelf = f"{ne}.shelf{s}"
        out.append(shelf)
        for b in range(1, BOARDS + 1):
            board = f"{shelf}.board{b}"
            out.append(board)
            out.extend(f"{board}.port{p}" for p in range(1, PORTS + 1))
    return out


def alarm(list_id, ne, fdn, level, times, **extra):
    a = {"listId": list_id, "ne": ne, "fdn": fdn, "level": level, "operateTimes": times}
    if list_id % 10 == 0:
        a["link"] = f"link{list_id % 500:03d}"
    a.update(extra)
    return a


def generated():
    """The set-up lines, the storm lines, and the statuses a view must hold."""
    nes = [f"ne{n:05d}" for n in range(max(nodes // 100, 1))]
    table, links = [], set()
    for ne in nes:
        for fdn in objects_of(ne):
            if ".port" in fdn:
                a = alarm(len(table) + 1, ne, fdn, 1 + len(table) % 4, 0)
                links.update([a["link"]] if "link" in a else [])
                table.append(a)
    setup = []
    chunk = 50000  # alarms per line: lines stay far below the longest feed line
    for at in range(0, len(table), chunk):
        key = "set" if at == 0 else "add"
        setup.append(json.dumps({"op": "table", key: table[at:at + chunk]}, separators=(",", ":")))
    setup.append('{"op":"start"}')
    rng = random.Random(20261212)
    third = max(records // 3, 1)
    storm_alarms = []
    for i in range(third):
        # An object of the network at any depth: the NE, a shelf, a board, a port.
        ne = rng.choice(nes)
        parts = [ne, f"shelf{rng.randint(1, SHELVES)}", f"board{rng.randint(1, BOARDS)}",
                 f"port{rng.randint(1, PORTS)}"]
        fdn = ".".join(parts[:rng.randint(1, 4)])
        storm_alarms.append((100000001 + i, ne, fdn, 1 + i % 4))
    storm, serial = [], 0
    for times, extra, opcode in ((1, {}, None), (2, {"confirm": 1}, None), (3, {}, 7)):
        for at in range(0, third, batch):
            line = {"op": "post", "serial": serial,
                    "alarms": [alarm(i, ne, fdn, level, times, **extra)
                               for i, ne, fdn, level in storm_alarms[at:at + batch]]}
            if opcode is not None:
                line["opcode"] = opcode
            storm.append(json.dumps(line, separators=(",", ":")))
            serial += 1
    return setup, storm, len(nes) * 100 + len(links)


def from_feed():
    setup, storm, started = [], [], False
    for line in open(feed_file):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        op = json.loads(text).get("op")
        if op in ("cycle", "stop"):
            continue
        (storm if op == "post" or storm else setup).append(text)
        started = started or op == "start"
    if not started:
        setup.append('{"op":"start"}')
    return setup, storm, None


def start_server(name, feed, extra):
    server = spawn(name, [f"{bin_dir}/rtstatd", "--naming", naming] + extra + [feed.path])
    feed.server = server
    out = Tail(f"{live}/{name}.out")
    until(out, is_out("ready"), "rtstatd's ready line", server)
    return server, out


def start_watch(name):
    watch = spawn(name, [f"{bin_dir}/rtstat-watch", "--naming", naming, "--json"])
    return watch, Tail(f"{live}/{name}.out")


def run():
    setup, storm, expected = from_feed() if feed_file else generated()
    storm_records = sum(len(json.loads(l).get("alarms", [])) for l in storm
                        if json.loads(l).get("op") == "post")
    if storm_records == 0:
        raise Failed("the storm has no alarm records")
    figures = {}

    # ---- the server at scale: a watch joins, then the storm ----
    feed = Feed(f"{live}/feed-a")
    server, out = start_server("rtstatd-a", feed, [])
    feed.write("".join(l + "\n" for l in setup))
    until(out, is_out("start"), "the start of the statistics", server)
    say(f"rtstatd (pid {server.pid}) started the statistics")
    # The attached watch: it joins, then gets the start's first cycle or the
    # full refresh it asked for.
    attached, attached_out = start_watch("watch-attached")
    until(attached_out, is_out("view"), "the attached watch's view", attached)
    until(attached_out, is_out("event"), "the attached watch's first event", attached)
    quiet(attached_out)

    t0 = time.time()
    joining, joining_out = start_watch("watch-joining")
    t1, view = until(joining_out, is_out("view"), "the joining watch's view", joining)
    stop(joining)
    joined = statuses_of(view)
    figures["join_view_ms"] = round((t1 - t0) * 1e3)
    figures["view_statuses"] = len(joined)
    say(f"a watch joined in {figures['join_view_ms']} ms: a view of {len(joined)} statuses")
    if expected is not None and len(joined) != expected:
        raise Failed(f"the joining watch's view holds {len(joined)} statuses, not {expected}")
    quiet(attached_out)  # the full refresh that the joining watch asked for

    t0 = time.time()
    feed.write("".join(l + "\n" for l in storm) + '{"op":"eventTimeStamp"}\n')
    t1, _ = until(out, is_out("eventTimeStamp"), "rtstatd's answer after the storm", server)
    figures["records"] = storm_records
    figures["storm_s"] = round(t1 - t0, 3)
    figures["alarms_per_s"] = round(storm_records / (t1 - t0))
    say(f"{storm_records} records absorbed in {t1 - t0:.3f} s: {figures['alarms_per_s']} alarms/s")
    quiet(attached_out)
    stop(attached)
    final = [l for l in open(f"{live}/watch-attached.out", "rb") if is_out("view")(l)]
    if expected is not None and (not final or statuses_of(final[-1]) != joined):
        raise Failed("the attached watch's view after the storm is not the view before it")
    stop(server)

    # ---- the delays: markers on a server that traces its cycles ----
    feed = Feed(f"{live}/feed-b")
    server, out = start_server("rtstatd-b", feed, ["--trace", "3", "--log-format", "json"])
    feed.write('{"op":"start"}\n')
    until(out, is_out("start"), "the start of the second server", server)
    watch, watch_out = start_watch("watch-markers")
    until(watch_out, is_out("view"), "the marker watch's view", watch)
    until(watch_out, is_out("event"), "the marker watch's full refresh", watch)
    quiet(watch_out)
    log = Tail(f"{live}/rtstatd-b.err", at_end=True)
    cycle = re.compile(r"RST::send tempStatus\.size:(\d+)")
    posts, cycles, events = [], [], []

    def gather():
        for line in watch_out.lines():
            if is_out("event")(line):
                events.append((time.time(), json.loads(line)["count"]))
        for line in log.lines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            found = cycle.search(entry.get("message", ""))
            if found:
                at = datetime.strptime(entry["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
                cycles.append(((at - datetime(1970, 1, 1)).total_seconds(), int(found.group(1))))

    rng = random.Random(20261213)
    say(f"posting {markers} markers at random moments")
    for i in range(markers):
        pause_until = time.time() + rng.uniform(0.2, 1.0)
        while time.time() < pause_until:
            gather()
            time.sleep(0.002)
        a = {"listId": 900000000 + i, "ne": f"marker{i}", "fdn": f"marker{i}.shelf1",
             "level": 1, "operateTimes": 1}
        posts.append(time.time())
        feed.write(json.dumps({"op": "post", "serial": 900000 + i, "alarms": [a]}) + "\n")
    deadline = time.time() + BOUND
    while sum(c for _, c in events) < 2 * markers or len(cycles) < len(events):
        if time.time() > deadline:
            raise Failed(f"the events carried {sum(c for _, c in events) // 2} of {markers} markers")
        gather()
        time.sleep(0.002)

    # Cycle j collected the next size/2 markers (an NE and its object each),
    # in the order they were posted; the watch's event j carries them.
    waits, rests, delays, next_marker = [], [], [], 0
    for (sent, size), (seen, count) in zip(cycles, events):
        if count != size or size % 2 or next_marker + size // 2 > markers:
            raise Failed(f"a cycle published {size} statuses, its event carried {count}")
        for m in range(next_marker, next_marker + size // 2):
            waits.append((sent - posts[m]) * 1e3)
            rests.append((seen - sent) * 1e3)
            delays.append((seen - posts[m]) * 1e3)
        next_marker += size // 2
    for name, values in (("delay_ms", delays), ("cycle_wait_ms", waits), ("rest_ms", rests)):
        for p in (50, 99):
            figures[f"{name}_p{p}"] = round(percentile(values, p))
    say(f"{markers} markers in {len(cycles)} cycles: delay p50 {figures['delay_ms_p50']} ms, "
        f"p99 {figures['delay_ms_p99']} ms; of it the wait for the cycle p50 "
        f"{figures['cycle_wait_ms_p50']} ms, the rest p50 {figures['rest_ms_p50']} ms, "
        f"p99 {figures['rest_ms_p99']} ms")
    stop(watch)
    final = [l for l in open(f"{live}/watch-markers.out", "rb") if is_out("view")(l)]
    held = {s["fdn"] for s in statuses_of(final[-1])} if final else set()
    missing = [i for i in range(markers) if f"marker{i}.shelf1" not in held]
    if missing:
        raise Failed(f"marker {missing[0]} is missing from the watch's final view")
    stop(server)
    figures["markers"] = markers
    return figures


try:
    figures = run()
except Failed as e:
    say(str(e))
    sys.exit(1)
finally:
    for p in children:
        stop(p)
print(json.dumps(figures, separators=(",", ":")))
EOF
