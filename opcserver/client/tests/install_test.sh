#!/bin/sh
# Installs the runtime and development components into a scratch prefix and builds
# tests/consumer.cpp against it with pkg-config and with find_package(LoomCANOpc).
# install_test.sh BUILD_DIR CONSUMER_CPP CMAKE
set -eu
build=$1 consumer=$2 cmake=$3
scratch=$(mktemp -d "${LOOMCAN_TEST_SCRATCH:-${TMPDIR:-/tmp}}/opc-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
for component in runtime dev; do
  "$cmake" --install "$build" --component "$component" --prefix "$prefix" >/dev/null
done
libdir=$(dirname "$(find "$prefix" -name libloomcan_opc.so.0 | head -n 1)")
test -f "$prefix/include/loomcan/opc_client.h"
test -f "$prefix/include/loomcan/opc/com/variant.h"
test -f "$prefix/share/dbus-1/system.d/org.loomcan.Vestrel.conf"
test -x "$prefix/bin/vestrel-rudido"
expected="CAN In 0 {39C13A4D-011E-11D0-9675-0020AFD8ADB3}"

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
c++ -o "$scratch/with-pkg-config" "$consumer" $(pkg-config --cflags --libs loomcan_opc)
out=$(XDG_DATA_HOME=$scratch/none LD_LIBRARY_PATH=$libdir "$scratch/with-pkg-config")
[ "$out" = "$expected" ] || { echo "pkg-config build printed: $out"; exit 1; }

mkdir "$scratch/cmake"
cat >"$scratch/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(consumer CXX)
find_package(LoomCANOpc REQUIRED)
add_executable(consumer $consumer)
target_link_libraries(consumer PRIVATE LoomCAN::opc)
CMAKE
"$cmake" -S "$scratch/cmake" -B "$scratch/cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$scratch/cmake/build" >/dev/null
out=$(XDG_DATA_HOME=$scratch/none LD_LIBRARY_PATH=$libdir "$scratch/cmake/build/consumer")
[ "$out" = "$expected" ] || { echo "CMake build printed: $out"; exit 1; }
echo "installed library used with pkg-config and with CMake"
