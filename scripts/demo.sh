#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds
# rtstat-replay and plays the walkthrough scenario through the library.
# Extra arguments go to rtstat-replay (e.g. --trace 3).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja >/dev/null
cmake --build "$ROOT/build" --target rtstat-replay >/dev/null
exec "$ROOT/build/bin/rtstat-replay" --echo "$@" "$ROOT/examples/walkthrough.jsonl"
