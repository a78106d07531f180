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
  libpq-dev postgresql
  nlohmann-json3-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  clang libclang-rt-14-dev
  gnuplot-nox time
  libcpp-httplib-dev prometheus-cpp-dev libsystemd-dev
  libyaml-cpp-dev libssl-dev libcrypt-dev openssl
  prometheus chromium tmux curl systemd help2man man-db
  strace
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
# Debian's postgresql makes a "main" cluster when installed, and starts it
# where services run. The tests start private clusters of their own: no
# cluster is made, so no database server runs as a system service.
if printf '%s\n' "${missing[@]}" | grep -qx postgresql; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends postgresql-common >/dev/null
  $SUDO mkdir -p /etc/postgresql-common/createcluster.d
  echo "create_main_cluster = false" |
    $SUDO tee /etc/postgresql-common/createcluster.d/rtstat-no-main-cluster.conf >/dev/null
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
