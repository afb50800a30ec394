#!/bin/sh
# Runs one test program with a hub of its own: a unique LOOMCAN_HUB, a private runtime
# directory and state directory, removed afterwards. ctest starts every test through it.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/loomcan-test.XXXXXX") || exit 1
chmod 700 "$scratch"
mkdir -m 700 "$scratch/run" "$scratch/state" "$scratch/data" "$scratch/com"
LOOMCAN_HUB="t$$-$(basename "$scratch" | cut -d. -f2)"
XDG_RUNTIME_DIR="$scratch/run"
LOOMCAN_STATE_DIR="$scratch/state"
LOOMCAN_TEST_SCRATCH="$scratch"
export LOOMCAN_HUB XDG_RUNTIME_DIR LOOMCAN_STATE_DIR LOOMCAN_TEST_SCRATCH
# Everything else an engine could reach stays inside the scratch directory and loopback:
# the searched-device file, the COM ports, and the converter announcement broadcast.
export LOOMCAN_DATA_DIR="$scratch/data" LOOMCAN_COM_DIR="$scratch/com"
export LOOMCAN_GANNET_BROADCAST="${LOOMCAN_TEST_BROADCAST:-127.255.255.255}"
"$@"
status=$?
# Shared-memory objects and runtime directories of this hub (and of the "<hub>-suffix"
# hubs some tests make), should a test have left any behind.
rm -f "/dev/shm/$LOOMCAN_HUB".* "/dev/shm/$LOOMCAN_HUB"-*
rm -rf "/tmp/$LOOMCAN_HUB"-*
rm -rf "$scratch"
exit $status
