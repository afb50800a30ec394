#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the simulated plant (every
# hardware family on one virtual CAN bus) and the engine on it (with its window when a
# display exists, headless otherwise), then sends a frame on every LoomCAN port and shows
# what the other ports receive. Everything runs on a hub of its own and on loopback.
#   scripts/run.sh            run the demonstration, then stop
# Then the OPC server (vestrel-rudido) serves two of the ports on a D-Bus of its own: a
# message written to one port's "CAN Out" tag with loomcan-opc arrives in the other port's
# "CAN In" tag, which loomcan-opc watches.
#   scripts/run.sh            run the demonstration, then stop
#   scripts/run.sh --stay     leave plant, engine and OPC server running until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
stay=0
[ "${1:-}" = "--stay" ] && stay=1

bash scripts/install-deps.sh
# The same build tree as the test command (scripts/test.sh): whichever runs first builds it.
cmake --preset ci >/dev/null
cmake --build --preset ci
bin=$PWD/build/ci/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/loomcan-demo.XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/state" "$work/data"
export LOOMCAN_TRACE_FILE="$work/trace.txt"
export LOOMCAN_HUB="demo-$$" LOOMCAN_STATE_DIR="$work/state" LOOMCAN_DATA_DIR="$work/data"
sim_pid="" engine_pid="" dump_pids=() opc_pid="" bus_pid="" watch_pid=""
cleanup() {
  for p in "${dump_pids[@]}" $watch_pid; do kill "$p" 2>/dev/null || true; done
  [ -n "$opc_pid" ] && { kill -TERM "$opc_pid" 2>/dev/null || true; wait "$opc_pid" 2>/dev/null || true; }
  [ -n "$bus_pid" ] && { kill "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; }
  [ -n "$engine_pid" ] && { kill -TERM "$engine_pid" 2>/dev/null || true; wait "$engine_pid" 2>/dev/null || true; }
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  rm -rf "$work" "/tmp/$LOOMCAN_HUB-$(id -u)"
}
trap cleanup EXIT INT TERM

echo "== starting the simulated plant"
"$bin/loomcan-sim" --env-file "$work/sim.env" --no-stdin > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.env" ] && break; sleep 0.1; done
[ -s "$work/sim.env" ] || { cat "$work/sim.log"; echo "the plant did not start" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/sim.env"
grep '^#' "$work/sim.log" || true

echo "== starting the engine"
mode=--headless
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=""; fi
"$bin/spindle" $mode > "$work/engine.log" 2>&1 &
engine_pid=$!
for _ in $(seq 300); do
  "$bin/loomcan-ports" >/dev/null 2>&1 && break
  sleep 0.1
done
"$bin/loomcan-ports"

ports=$("$bin/loomcan-ports" | awk '/^ *[0-9]+ /{print $1}' | sort -n | uniq)
[ -n "$ports" ] || { echo "no LoomCAN ports were mapped" >&2; exit 1; }
echo "== a frame from each port; every other port should receive it"
others=$(($(echo "$ports" | wc -l) - 1))
for p in $ports; do
  "$bin/loomcan-dump" --consume -n "$others" -T 4000 "$p" > "$work/dump-$p.txt" 2>&1 &
  dump_pids+=($!)
done
sleep 1
for p in $ports; do
  "$bin/loomcan-send" "$p" "$(printf '%03X' $((0x100 + p)))#C0FFEE$(printf '%02X' "$p")"
  sleep 0.2
done
for p in "${dump_pids[@]}"; do wait "$p" 2>/dev/null || true; done
dump_pids=()
for p in $ports; do echo "-- port $p received:"; cat "$work/dump-$p.txt"; done

# Every port must have received the frame of every other port, and nothing of its own.
# A port that maps a device of another plant, or a frame lost on the way, fails the demo.
missing=0
for p in $ports; do
  for q in $ports; do
    line="  $(printf '%03X' $((0x100 + q)))   \[4\]  C0 FF EE $(printf '%02X' "$q")\$"
    if [ "$p" = "$q" ]; then
      if grep -qE "$line" "$work/dump-$p.txt"; then echo "port $p received its own frame" >&2; missing=1; fi
    elif ! grep -qE "$line" "$work/dump-$p.txt"; then
      echo "port $p did not receive the frame of port $q" >&2
      missing=1
    fi
  done
done
if [ "$missing" != 0 ]; then
  echo "== FAILED: not every port received what it should; the end of the engine log:" >&2
  tail -n 20 "$work/engine.log" >&2 || true
  exit 1
fi
echo "== every port received the frame of every other port"

first=$(echo "$ports" | sed -n 1p) second=$(echo "$ports" | sed -n 2p)
echo "== the OPC server on ports $first and $second"
# A D-Bus session bus of the demo's own, so that no other server or client takes part.
exec 3> "$work/bus.address"
dbus-daemon --session --nofork --nosyslog --print-address=3 > "$work/bus.log" 2>&1 &
bus_pid=$!
exec 3>&-
for _ in $(seq 50); do [ -s "$work/bus.address" ] && break; sleep 0.1; done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
export DBUS_SESSION_BUS_ADDRESS
# Two devices, each with a "CAN In" and a "CAN Out" tag.
device() {
  printf '{"name": "LoomCAN_Port_%02d", "portNo": %d, "baudIndex": 4, "accMask": [255, 255, 255, 255], "nextTagNumber": 3, "tags": [
    {"name": "In", "strRange": "CAN In", "strRange2": "CAN In", "canonicalType": 8, "_whichDeviceType": 3},
    {"name": "Out", "strRange": "CAN Out", "strRange2": "CAN Out", "canonicalType": 8, "_whichDeviceType": 3}]}' "$1" "$1"
}
printf '{"nextDeviceNumber": 3, "root": {"name": "Root", "groups": [%s, %s]}}\n' \
  "$(device "$first")" "$(device "$second")" > "$work/demo.json"
"$bin/vestrel-tdb" build "$work/demo.json" -o "$work/demo.tdb"
"$bin/vestrel-rudido" --headless "$work/demo.tdb" > "$work/opc.log" 2>&1 &
opc_pid=$!
for _ in $(seq 100); do "$bin/loomcan-opc" status >/dev/null 2>&1 && break; sleep 0.1; done
"$bin/loomcan-opc" status
in_item=$(printf 'LoomCAN_Port_%02d.In' "$second") out_item=$(printf 'LoomCAN_Port_%02d.Out' "$first")
"$bin/loomcan-opc" watch --rate 100 "$in_item" > "$work/watch.txt" 2>&1 &
watch_pid=$!
for _ in $(seq 50); do grep -q "$in_item" "$work/watch.txt" && break; sleep 0.1; done
echo "\$ loomcan-opc write $out_item t1238C0FFEE0012345678"
"$bin/loomcan-opc" write "$out_item" t1238C0FFEE0012345678
arrived=0
for _ in $(seq 50); do grep -q "t1238C0FFEE0012345678" "$work/watch.txt" && { arrived=1; break; }; sleep 0.1; done
kill -INT "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
watch_pid=""
echo "\$ loomcan-opc watch --rate 100 $in_item"
cat "$work/watch.txt"
if [ "$arrived" != 1 ]; then
  echo "== FAILED: the message written to $out_item did not arrive in $in_item; the server log:" >&2
  tail -n 20 "$work/opc.log" >&2 || true
  exit 1
fi
echo "== the message written to $out_item arrived in $in_item"

if [ "$stay" = 1 ]; then
  echo "== plant, engine and OPC server keep running; Ctrl-C stops them"
  wait "$engine_pid"
fi
