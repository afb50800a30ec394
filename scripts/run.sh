#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the hub demonstration on a hub
# instance of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
LOOMCAN_HUB="demo-$$" build/release/bin/loomcan-hub-demo
