#!/usr/bin/env bash
# Start-up time and memory of the launcher beside a bare WebKitGTK view (see startup_memory.mjs).
# Builds a Release launcher with WebDriver automation and the bare view in build/bench-startup, then runs the
# bench under its own Xvfb with its own dev server. Arguments go to the bench, e.g. --runs 9,
# --screenshots DIR, or --patch-files 20000 [--scale-only] for the launcher installing and verifying a large tree
# beside velmora-patch. Needs the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
# A loopback address of its own, so the bench's dev server meets no other one on port 8080.
host=127.0.0.87
cmake -S native -B build/bench-startup -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DVELMORA_AUTOMATION=ON \
    -DVELMORA_SERVER_HOST=$host -DVELMORA_PORTAL_URL=http://$host:8080 >/dev/null
cmake --build build/bench-startup --parallel "$(nproc)" --target velmora-launcher bare-webview \
    velmora-patch velmora-bench-measure
exec node native/bench/startup_memory.mjs --launcher build/bench-startup/src/app/velmora-launcher \
    --bare build/bench-startup/bench/bare-webview --server-host $host \
    --patch-tool build/bench-startup/src/patcher/velmora-patch --measure build/bench-startup/bench/velmora-bench-measure "$@"
