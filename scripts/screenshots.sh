#!/usr/bin/env bash
# Builds spindle and takes a screenshot of its main window on a private X server (Xvfb),
# with a hub instance, runtime, state and data directory of its own:
#   docs/screenshots/main-window.png
# LOOMCAN_BUILD_DIR picks the build directory (default build/release, configured here).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build_dir=${LOOMCAN_BUILD_DIR:-build/release}
if [ "$build_dir" = build/release ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build_dir" --target spindle
spindle="$build_dir/bin/spindle"
out=docs/screenshots
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/loomcan-shots.XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/run" "$work/state" "$work/data" "$work/com"
hub="shots-$$"
xvfb_pid=""
spindle_pid=""
cleanup() {
  if [ -n "$spindle_pid" ] && kill -0 "$spindle_pid" 2>/dev/null; then
    kill -TERM "$spindle_pid" 2>/dev/null || true
    wait "$spindle_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -f "/dev/shm/$hub".* "/dev/shm/$hub"-*
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb chooses a free display and writes its number to fd 3 once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"

# A searched-device file naming some hardware, so the window shows a mapping and worker
# pages. Workers contact their hardware only once an application opens their port, and
# none does here; the converters' addresses are on loopback all the same.
cat >"$work/data/SearchedDevice.ini" <<'EOF_INI'
[ORVANE]
ORVANE=GOOD
[Gannet]
TotalModule=2
IP_01=127.0.0.21
IP_02=127.0.0.22
[Plover]
TotalModule=0
[Dunlin]
TotalModule=1
COM_01=3
[Corvina]
TotalBoard=0
[Tarrock-x]
TotalModule=1
Name_01=Tarrock-2
COM_01=5
TotalPortNo_01=2
EOF_INI

# Any device search stays on this machine: loopback announcements, an empty COM directory.
env DISPLAY="$display" QT_QPA_PLATFORM=xcb LOOMCAN_HUB="$hub" XDG_RUNTIME_DIR="$work/run" \
  LOOMCAN_STATE_DIR="$work/state" LOOMCAN_DATA_DIR="$work/data" LOOMCAN_COM_DIR="$work/com" \
  LOOMCAN_GANNET_BROADCAST=127.255.255.255 "$spindle" 2>"$work/spindle.log" &
spindle_pid=$!

# The window is there once xwd finds it by its title; give it a moment to paint.
shot="$work/main-window.xwd"
for _ in $(seq 100); do
  if DISPLAY="$display" xwd -silent -name Spindle -out "$shot" 2>/dev/null; then break; fi
  kill -0 "$spindle_pid" 2>/dev/null || { cat "$work/spindle.log" >&2; exit 1; }
  sleep 0.1
done
sleep 1.5
DISPLAY="$display" xwd -silent -name Spindle -out "$shot"
convert "xwd:$shot" "$out/main-window.png"
echo "wrote $out/main-window.png"
