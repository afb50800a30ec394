#!/usr/bin/env bash
# Builds the release preset and runs every benchmark (or those named) with a hub of its own.
#   bench/run.sh            all benchmarks
#   bench/run.sh hub_bench  one of them
#   bench/run.sh build_bench  two builds of the ci preset from nothing (not among "all": about
#                             25 processor-minutes)
# plant_bench compares the engine with a baseline engine in the same run (its cases 9-11:
# processor time per frame, 50 ports at 250 kbit/s, the idle engine) when given one:
#   bench/run.sh --baseline-engine PATH plant_bench   a spindle binary (or its directory)
#   bench/run.sh --baseline-commit REV plant_bench    spindle built from commit REV first
#                                                     (git archive into build/baseline-REV);
#                                                     its vestrel-rudido is opc_dbus_bench's
#   OPC_BENCH_BASELINE=<an earlier build's vestrel-rudido> bench/run.sh opc_dbus_bench
#                           the OPC cases on that server too, in the same run
set -euo pipefail
cd "$(dirname "$0")/.."
baseline=()
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline-engine) baseline=(--baseline-engine "$(realpath "$2")"); shift 2 ;;
    --baseline-commit)
      rev=$(git rev-parse --short "$2")
      dir="$PWD/build/baseline-$rev"
      if [ ! -x "$dir/src/build/release/bin/spindle" ] || [ ! -x "$dir/src/build/release/bin/vestrel-rudido" ]; then
        rm -rf "$dir" && mkdir -p "$dir/src"
        git archive "$rev" | tar -x -C "$dir/src"
        (cd "$dir/src" && cmake --preset release >/dev/null &&
           cmake --build --preset release --target spindle vestrel-rudido)
      fi
      baseline=(--baseline-engine "$dir/src/build/release/bin/spindle")
      # The same commit's OPC server is opc_dbus_bench's baseline unless one is named.
      export OPC_BENCH_BASELINE=${OPC_BENCH_BASELINE:-$dir/src/build/release/bin/vestrel-rudido}
      shift 2 ;;
    *) break ;;
  esac
done
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(hub_bench uart_bench engine_bench sim_bench plant_bench tdb_bench opc_binding_bench
                                    opc_group_bench opc_dbus_bench opc_program_bench python_can_bench
                                    qt_canbus_bench opcua_bench)
for b in "${benches[@]}"; do
  echo "== $b"
  case "$b" in
    build_bench) bash bench/build_bench.sh ;;
    python_can_bench) tests/support/hub_sandbox.sh /usr/bin/python3 bench/python_can_bench.py build/release ;;
    opcua_bench) tests/support/hub_sandbox.sh /usr/bin/env NODE_PATH="$PWD/build/release/opcua/modules/node_modules" \
                   LOOMCAN_BIN="$PWD/build/release/bin" node bench/opcua_bench.js ;;
    plant_bench) tests/support/hub_sandbox.sh build/release/bin/plant_bench "${baseline[@]}" ;;
    *) tests/support/hub_sandbox.sh "build/release/bin/$b" ;;
  esac
done
