#!/usr/bin/env bash
# The main job: builds the system and shows it working on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
echo "The host tool and the extension are built under $build; the demo grows as the runtime does."
