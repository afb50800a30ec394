#!/usr/bin/env bash
# Installs every Debian package LoomCAN builds, tests and runs with. Safe to run again:
# packages already present are left as they are.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config binutils ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  qt6-base-dev fonts-dejavu-core xvfb xauth
  qt6-serialbus-dev libqt6serialbus6-bin
  libcli11-dev nlohmann-json3-dev
  python3 python3-can iproute2 util-linux
  dpkg-dev file help2man lintian
  libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev dbus-daemon dbus-bin python3-dbus python3-gi
)

# vestrel-ua runs on Node.js (18 or later): Debian's, unless a node is installed already.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# apt-get update ignores the dpkg lock time-out, so retry it while another apt runs.
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  $sudo apt-get update -o Acquire::Retries=3 && break
  echo "apt-get update failed (attempt $attempt), retrying" >&2
  sleep 10
done
$sudo apt-get install -y --no-install-recommends --no-upgrade \
  -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 "${missing[@]}"
