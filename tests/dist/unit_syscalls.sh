#!/usr/bin/env bash
# The system call filters of the systemd units let the services work: the
# naming service, the event service with its channel created as the unit's
# ExecStartPost does, and rtstatd with a store, HTTP, audits, queries from a
# watch and a clean stop run under strace, and every system call they make
# must be in their unit's SystemCallFilter= (the sets expanded by
# systemd-analyze). A call outside it would fail with EPERM under systemd.
#
# usage: unit_syscalls.sh SOURCE_DIR BIN_DIR WORK_DIR
# Prints "SKIPPED: why" and exits 0 where strace or systemd-analyze is
# missing or cannot work here. Ends every process it started, by pid.
set -euo pipefail
SRC="$1"; BIN="$2"; WORK="$3"

skip() { echo "SKIPPED: $*"; exit 0; }
command -v strace >/dev/null || skip "strace is not installed"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
command -v omniEvents >/dev/null || PATH="$PATH:/usr/sbin"

rm -rf "$WORK"; mkdir -p "$WORK/names" "$WORK/events"
TRACEES=(); TRACERS=()
# The traced processes first (strace ends with its tracee), then the
# tracers; SIGKILL for whatever has not ended 5 s after SIGTERM.
cleanup() {
  local group pid
  for group in TRACEES TRACERS; do
    local -n pids="$group"
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
wait_for() {  # seconds, command...: runs the command until it succeeds
  local limit="$1"; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
answers() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1"; }

# The sets a unit allows: its SystemCallFilter= lines, the allow list first,
# then the ~ lines taken away.
expand() {  # set...: the system calls of systemd's sets, nested sets expanded
  local set name
  for set in "$@"; do
    systemd-analyze syscall-filter "$set" | sed -e '1d' -e 's/#.*//' -e 's/^ *//' -e '/^$/d' |
      while read -r name; do
        case "$name" in @*) expand "$name" ;; *) echo "$name" ;; esac
      done
  done | sort -u
}
allowed() {  # unit template -> the allowed system calls, one a line
  local unit="$1" allow=() deny=() line
  while read -r line; do
    line="${line#SystemCallFilter=}"
    if [ "${line#\~}" != "$line" ]; then deny+=(${line#\~}); else allow+=($line); fi
  done < <(grep '^SystemCallFilter=' "$unit")
  [ "${#allow[@]}" -gt 0 ] || { echo "$unit has no SystemCallFilter=" >&2; exit 1; }
  comm -23 <(expand "${allow[@]}") <(expand "${deny[@]}")
}
calls() {  # strace output files -> the system calls made, one a line
  sed -nE 's/^[0-9]+ +(<\.\.\. )?([a-z0-9_]+)[( ].*/\2/p' "$@" | sort -u
}

# Runs a command under strace in the background, the trace in NAME.trace;
# TRACED is the command's pid, TRACER strace's. RUN_AS (an array) may
# prefix strace.
RUN_AS=()
trace() {  # name, command...
  local name="$1"; shift
  "${RUN_AS[@]}" strace -f -qq -o "$WORK/$name.trace" "$@" </dev/null \
    >"$WORK/$name.out" 2>"$WORK/$name.err" &
  TRACER=$!
  TRACERS+=("$TRACER")
  TRACED=""
  for _ in $(seq 50); do  # the pid of the trace's first line, the exec
    TRACED="$(sed -nE '1s/^([0-9]+) +execve\(.*/\1/p' "$WORK/$name.trace" 2>/dev/null || true)"
    [ -z "$TRACED" ] || break
    sleep 0.1
  done
  [ -n "$TRACED" ] || { echo "strace did not start $1" >&2; exit 1; }
  TRACEES+=("$TRACED")
}

NAMES_PORT="$(free_port)"; EVENTS_PORT="$(free_port)"
NAMING="corbaloc::127.0.0.1:$NAMES_PORT/NameService"
# The units' commands, on free ports and scratch directories.
trace names omniNames -start "$NAMES_PORT" -always -nohostname -datadir "$WORK/names" \
  -ORBendPoint "giop:tcp:127.0.0.1:$NAMES_PORT"
wait_for 10 answers "$NAMES_PORT" || { cat "$WORK/names.err"; exit 1; }
trace events omniEvents -f -p "$EVENTS_PORT" -l "$WORK/events" \
  -ORBendPointPublish "giop:tcp:127.0.0.1:$EVENTS_PORT" -ORBgiopMaxMsgSize 268435456 \
  -ORBserverTransportRule "127.0.0.0/255.0.0.0 unix,tcp" -ORBserverTransportRule "* none" \
  -ORBInitRef "NameService=$NAMING"
wait_for 10 answers "$EVENTS_PORT" || { cat "$WORK/events.err"; exit 1; }
strace -f -qq -o "$WORK/post-nameclt.trace" nameclt -ORBInitRef "NameService=$NAMING" \
  resolve RtStatEvents >/dev/null 2>&1 || true
strace -f -qq -o "$WORK/post-eventc.trace" eventc -n RtStatEvents -ORBInitRef "NameService=$NAMING" \
  "corbaloc::127.0.0.1:$EVENTS_PORT/omniEvents" >/dev/null

cat >"$WORK/feed.jsonl" <<'EOF'
{"op":"table","set":[{"listId":1,"ne":"ne1","fdn":"ne1.shelf1","level":2}]}
{"op":"host","initCount":1}
{"op":"start"}
{"op":"wait","ms":3500}
{"op":"post","alarms":[{"listId":2,"ne":"ne2","fdn":"ne2","level":1}]}
{"op":"wait","ms":3500}
EOF
# rtstatd runs as an ordinary user, as under the unit's DynamicUser: as
# root, SQLite would also hand its journal files to the database's owner
# (fchown), which no unit user does.
mkdir -p "$WORK/rtstatd"
printf 'unit-test-token\n' >"$WORK/rtstatd/token"; chmod 600 "$WORK/rtstatd/token"
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || skip "running as root without setpriv to drop to a user"
  chown -R 65534:65534 "$WORK/rtstatd"
  RUN_AS=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
trace rtstatd/rtstatd "$BIN/rtstatd" --naming "$NAMING" --store "$WORK/rtstatd/alarms.db" \
  --audit-every 1 --http 127.0.0.1:0 --http-token-file "$WORK/rtstatd/token" --metrics-per-ne 5 \
  "$WORK/feed.jsonl"
RUN_AS=()
RTSTATD=$TRACED RTSTATD_TRACER=$TRACER
wait_for 30 grep -q '"fed"' "$WORK/rtstatd/rtstatd.out" || { cat "$WORK/rtstatd/rtstatd.err"; exit 1; }
HTTP="$(sed -n 's/.*"http":"\([^"]*\)".*/\1/p' "$WORK/rtstatd/rtstatd.out")"
curl -sf --noproxy '*' "http://$HTTP/metrics" >/dev/null
curl -sf --noproxy '*' "http://$HTTP/readyz" >/dev/null
curl -sf --noproxy '*' "http://$HTTP/api/v1/nes" >/dev/null
curl -sf --noproxy '*' -d "" -H "Authorization: Bearer unit-test-token" "http://$HTTP/api/v1/audit" >/dev/null
curl -sf --noproxy '*' -X POST -H "Authorization: Bearer unit-test-token" \
  -H 'Content-Type: application/x-ndjson' \
  --data-binary '{"op":"post","alarms":[{"listId":3,"ne":"ne3","fdn":"ne3","level":3}]}' \
  "http://$HTTP/api/v1/feed" >/dev/null
timeout 30 "$BIN/rtstat-watch" --naming "$NAMING" --once --json >/dev/null
# SIGTERM: the whole shutdown, which must end well.
kill -TERM "$RTSTATD"
status=0
wait "$RTSTATD_TRACER" || status=$?
[ "$status" = 0 ] || { echo "rtstatd ended with $status:"; cat "$WORK/rtstatd/rtstatd.err"; exit 1; }
cleanup

fault=0
check() {  # unit, traces...
  local unit="$1"; shift
  local outside
  outside="$(comm -23 <(calls "$@") <(allowed "$SRC/dist/systemd/$unit.service.in"))"
  if [ -n "$outside" ]; then
    echo "$unit.service: system calls outside its SystemCallFilter=:" $outside
    fault=1
  else
    echo "$unit.service: $(calls "$@" | wc -l) system calls, all allowed"
  fi
}
check rtstat-names "$WORK/names.trace"
check rtstat-events "$WORK/events.trace" "$WORK"/post-*.trace
check rtstatd "$WORK/rtstatd/rtstatd.trace"
exit "$fault"
