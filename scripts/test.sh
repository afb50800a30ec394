#!/usr/bin/env bash
# The test command: installs what is missing, builds with warnings as errors, runs every
# test. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
