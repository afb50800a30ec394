#!/usr/bin/env bash
# What a build from nothing costs: the ci preset's tree (the one both README commands build)
# configured and built without ccache in a directory of its own, wall time and processor
# time, beside a baseline built the same way in the same run: full debug information, the
# tests' own code at -O2 and no precompiled header (-g, LOOMCAN_LIGHT_TESTS=OFF).
# Processor time is the steadier figure: wall time follows whatever else the machine runs.
#   bench/build_bench.sh              both builds, 2 jobs each (about 25 processor-minutes)
#   bench/build_bench.sh --only-ci    the ci preset's build alone
set -euo pipefail
cd "$(dirname "$0")/.."
only_ci=0
[ "${1:-}" = "--only-ci" ] && only_ci=1
export LOOMCAN_BENCH_JOBS=${LOOMCAN_BENCH_JOBS:-2}
jobs=$LOOMCAN_BENCH_JOBS
work=$(mktemp -d "${TMPDIR:-/tmp}/loomcan-build-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Prints "<wall seconds> <processor seconds>" for one configure and build from nothing.
build_once() {
  local dir=$1; shift
  local times=$work/times
  CCACHE_DISABLE=1 /usr/bin/time -f "%e %U %S" -o "$times" sh -c '
    cmake --preset ci -B "$0" "$@" >"$0.log" 2>&1 && cmake --build "$0" -j "$LOOMCAN_BENCH_JOBS" >>"$0.log" 2>&1' \
    "$dir" "$@" ||
    { tail -20 "$dir.log"; echo "the build in $dir failed" >&2; exit 1; }
  awk '{printf "%.0f %.0f\n", $1, $2 + $3}' "$times"
  rm -rf "$dir"
}

read -r wall cpu < <(build_once "$work/ci")
printf 'ci preset from nothing (%s jobs): %d s wall, %d processor-s\n' "$jobs" "$wall" "$cpu"
[ $only_ci = 1 ] && exit 0
read -r bwall bcpu < <(build_once "$work/baseline" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG" \
                         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG" -DLOOMCAN_LIGHT_TESTS=OFF)
printf 'baseline (-g, tests at -O2, no precompiled header): %d s wall, %d processor-s\n' "$bwall" "$bcpu"
awk -v a="$cpu" -v b="$bcpu" -v w="$wall" -v bw="$bwall" \
  'BEGIN { printf "ratio ci/baseline: processor time %.2f, wall time %.2f\n", a / b, w / bw }'
