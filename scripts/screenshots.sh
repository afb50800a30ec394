#!/usr/bin/env bash
# Takes the documentation's pictures of the engine's window on a private X server (Xvfb),
# with the default simulated plant (every hardware family) and a hub, runtime, state and
# data directory of their own:
#   docs/screenshots/wait-window.png   the wait window during the device search
#   docs/screenshots/main-window.png   the plant mapped onto LoomCAN ports
#   docs/screenshots/worker-page.png   a worker's page with "Show Message" and traffic
# and of the OPC server's window (a configuration of its own, no engine needed):
#   docs/screenshots/opc-main-window.png, opc-device-dialog.png, opc-device-dialog-48-ports.png,
#   opc-tag-properties.png
# LOOMCAN_BUILD_DIR picks the build directory (default build/release, configured here).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build_dir=${LOOMCAN_BUILD_DIR:-build/release}
if [ "$build_dir" = build/release ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build_dir" --target spindle_screenshots vestrel_screenshots loomcan-sim corvina_standin tvora_can_standin
bin="$build_dir/bin"
out=$PWD/docs/screenshots
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/loomcan-shots.XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/run" "$work/state" "$work/data"
xvfb_pid="" sim_pid=""
cleanup() {
  for pid in $sim_pid $xvfb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work" "/tmp/shots-$$-$(id -u)"
}
trap cleanup EXIT

# Xvfb chooses a free display and writes its number to fd 3 once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"

# The plant: its converters answer only on loopback, its COM ports are ptys of its own.
export LOOMCAN_HUB="shots-$$" LOOMCAN_STATE_DIR="$work/state" LOOMCAN_DATA_DIR="$work/data"
"$bin/loomcan-sim" --env-file "$work/sim.env" --no-stdin >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.env" ] && break; sleep 0.1; done
[ -s "$work/sim.env" ] || { cat "$work/sim.log" >&2; echo "the plant did not start" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/sim.env"

# No searched-device file: the engine searches, which shows the wait window.
DISPLAY="$display" QT_QPA_PLATFORM=xcb timeout 120 "$bin/spindle-screenshots" "$out" 2>"$work/shots.log" ||
  { cat "$work/shots.log" >&2; exit 1; }
# The OPC server's window on its own configuration (its profile in the scratch directory).
XDG_CONFIG_HOME="$work/config" DISPLAY="$display" QT_QPA_PLATFORM=xcb timeout 60 "$bin/vestrel-screenshots" "$out" \
  2>"$work/opc-shots.log" || { cat "$work/opc-shots.log" >&2; exit 1; }
