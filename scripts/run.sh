#!/usr/bin/env bash
# Builds the launcher as it ships and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S native -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release --parallel "$(nproc)" --target velmora-launcher
exec build/release/src/app/velmora-launcher
