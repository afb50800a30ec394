#!/usr/bin/env bash
# Builds the release preset and runs every benchmark (or those named) with a hub of its own.
#   bench/run.sh            all benchmarks
#   bench/run.sh hub_bench  one of them
#   OPC_BENCH_BASELINE=<an earlier build's vestrel-rudido> bench/run.sh opc_dbus_bench
#                           the OPC cases on that server too, in the same run
set -euo pipefail
cd "$(dirname "$0")/.."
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
    python_can_bench) tests/support/hub_sandbox.sh /usr/bin/python3 bench/python_can_bench.py build/release ;;
    opcua_bench) tests/support/hub_sandbox.sh /usr/bin/env NODE_PATH="$PWD/build/release/opcua/modules/node_modules" \
                   LOOMCAN_BIN="$PWD/build/release/bin" node bench/opcua_bench.js ;;
    *) tests/support/hub_sandbox.sh "build/release/bin/$b" ;;
  esac
done
