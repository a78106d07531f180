#!/usr/bin/env bash
# Starts a private naming service (omniNames) and event service (omniEvents)
# on free ports of 127.0.0.1, in a directory of their own, creates the event
# channel(s), waits until both answer, and prints what a caller needs as
# shell assignments:
#
#   LIVE_DIR=...  NAMING_URI=corbaloc::127.0.0.1:PORT/NameService
#   EVENTS_URI=corbaloc::127.0.0.1:PORT/omniEvents  NAMES_PID=...  EVENTS_PID=...
#
# usage: scripts/live-services.sh start [CHANNEL...]   (default channel: RtStatEvents)
#        scripts/live-services.sh restart-events LIVE_DIR
#        scripts/live-services.sh stop LIVE_DIR
#
# `eval "$(scripts/live-services.sh start)"` sets the variables; `stop` ends
# exactly the processes that `start` and `restart-events` started (by the
# pids they recorded) and removes the directory. A failed start stops what
# it had started. `restart-events` stops the event service and starts it
# again on the same port and data directory (its channels survive), waits
# until it answers and prints EVENTS_PID=... for eval.
set -euo pipefail

WAIT_SECONDS=10

die() { echo "live-services: $*" >&2; exit 1; }

free_port() {
  # Port 0 makes the kernel choose a free port; the socket is closed at once.
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

stop_pid() {  # pid: TERM, up to 3 s, then KILL
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

is_service() {  # pid: true while it runs omniNames or omniEvents
  case "$(cat "/proc/$1/comm" 2>/dev/null)" in
    omniNames|omniEvents) return 0 ;;
    *) return 1 ;;
  esac
}

stop_dir() {  # dir
  local dir="$1"
  [ -d "$dir" ] || die "no such directory: $dir"
  [ -f "$dir/pids" ] || die "$dir was not made by live-services.sh start"
  local pid
  # Only a recorded pid that still runs one of the services: a pid whose
  # process has ended may since have been given to another.
  for pid in $(cat "$dir/pids"); do
    if is_service "$pid"; then stop_pid "$pid"; fi
  done
  rm -rf "$dir"
}

# omniEvents on the port and data directory recorded in dir; prints its pid.
start_events() {  # dir
  local dir="$1"
  local port naming
  port="$(cat "$dir/events.port")"
  naming="$(cat "$dir/naming.uri")"
  command -v omniEvents >/dev/null || PATH="$PATH:/usr/sbin"
  # omniEvents listens on every interface (-p binds the wildcard address, an
  # -ORBendPoint would only add a listener): the transport rules make it
  # close every connection whose peer is not a loopback address, and the
  # references it hands out carry the loopback address only.
  # A full refresh of a large network is one event: allow big messages.
  # The same command starts it again: it finds its channels in the directory.
  setsid omniEvents -f -p "$port" -l "$dir" \
    -ORBendPointPublish "giop:tcp:127.0.0.1:$port" -ORBgiopMaxMsgSize 268435456 \
    -ORBserverTransportRule "127.0.0.0/255.0.0.0 unix,tcp" -ORBserverTransportRule "* none" \
    -ORBInitRef "NameService=$naming" </dev/null >>"$dir/omniEvents.log" 2>&1 &
  echo $!
}

restart_events() {  # dir
  local dir="$1"
  [ -f "$dir/events.port" ] || die "$dir was not made by live-services.sh start"
  local pid kept=""
  # Every recorded pid that is still omniEvents is stopped and leaves the
  # record, so that stop never signals its number again.
  for pid in $(cat "$dir/pids"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = omniEvents ]; then
      stop_pid "$pid"
    else
      kept+="$pid"$'\n'
    fi
  done
  printf '%s' "$kept" >"$dir/pids"
  local events_pid
  events_pid="$(start_events "$dir")"
  echo "$events_pid" >>"$dir/pids"
  local port i
  port="$(cat "$dir/events.port")"
  for i in $(seq $((WAIT_SECONDS * 10))); do
    if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
        "$port" 2>/dev/null; then
      echo "EVENTS_PID=$events_pid"
      return 0
    fi
    kill -0 "$events_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/omniEvents.log" >&2
  die "the event service did not answer on port $port within $WAIT_SECONDS s"
}

start() {
  local channels=("$@")
  [ "${#channels[@]}" -gt 0 ] || channels=(RtStatEvents)
  local c
  for c in "${channels[@]}"; do
    case "$c" in *.*|*/*|"") die "a channel name has no '.' or '/': \"$c\"" ;; esac
  done
  command -v omniNames >/dev/null || die "omniNames not found (package omniorb-nameserver)"
  command -v omniEvents >/dev/null || PATH="$PATH:/usr/sbin"
  command -v omniEvents >/dev/null || die "omniEvents not found (package omnievents)"

  local dir
  dir="$(mktemp -d "${TMPDIR:-/tmp}/rtstat-live.XXXXXX")"
  : >"$dir/pids"
  # From here on a failure stops what was started.
  trap 'stop_dir "$dir" >/dev/null 2>&1 || true' ERR
  local names_port events_port
  names_port="$(free_port)"
  events_port="$(free_port)"
  local naming="corbaloc::127.0.0.1:$names_port/NameService"
  local events="corbaloc::127.0.0.1:$events_port/omniEvents"

  mkdir -p "$dir/names"
  # setsid: the services do not get the caller's terminal signals (Ctrl-C).
  setsid omniNames -start "$names_port" -datadir "$dir/names" \
    -ORBendPoint "giop:tcp:127.0.0.1:$names_port" </dev/null >"$dir/omniNames.log" 2>&1 &
  local names_pid=$!
  echo "$names_pid" >>"$dir/pids"

  local i ok=0
  for i in $(seq $((WAIT_SECONDS * 10))); do
    if nameclt -ORBInitRef "NameService=$naming" list >/dev/null 2>&1; then ok=1; break; fi
    kill -0 "$names_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$ok" != 1 ]; then
    cat "$dir/omniNames.log" >&2
    stop_dir "$dir"
    die "the naming service did not answer within $WAIT_SECONDS s"
  fi

  echo "$events_port" >"$dir/events.port"
  echo "$naming" >"$dir/naming.uri"
  local events_pid
  events_pid="$(start_events "$dir")"
  echo "$events_pid" >>"$dir/pids"

  for c in "${channels[@]}"; do
    ok=0
    for i in $(seq $((WAIT_SECONDS * 10))); do
      if eventc -n "$c" -ORBInitRef "NameService=$naming" "$events" >>"$dir/eventc.log" 2>&1; then
        ok=1; break
      fi
      kill -0 "$events_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ "$ok" != 1 ]; then
      cat "$dir/omniEvents.log" "$dir/eventc.log" >&2 || true
      stop_dir "$dir"
      die "the event service did not create the channel $c within $WAIT_SECONDS s"
    fi
  done
  trap - ERR

  echo "LIVE_DIR=$dir"
  echo "NAMING_URI=$naming"
  echo "EVENTS_URI=$events"
  echo "NAMES_PID=$names_pid"
  echo "EVENTS_PID=$events_pid"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  restart-events) [ $# -eq 2 ] || die "usage: $0 restart-events LIVE_DIR"; restart_events "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop LIVE_DIR"; stop_dir "$2" ;;
  -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' ;;
  *) die "usage: $0 start [CHANNEL...] | restart-events LIVE_DIR | stop LIVE_DIR" ;;
esac
