#!/usr/bin/env bash
# Installs, from Debian's packages, everything needed to build rtstat, run its
# tests and its benchmarks. Safe to run again: when every package is present
# it returns at once without touching apt.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config make
  libace-dev
  libomniorb4-dev omniidl
  libcos4-dev omniorb omniorb-nameserver omnievents
  libsqlite3-dev libncurses-dev libsimdjson-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  clang libclang-rt-14-dev
  gnuplot-nox time
  libcpp-httplib-dev prometheus-cpp-dev libsystemd-dev
  prometheus chromium tmux curl systemd help2man man-db
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
