#!/usr/bin/env bash
# Builds the launcher and starts it against a local game network: the dev server with its demo
# accounts and patch trees (started here unless something already answers on 127.0.0.1:8080).
# Demo sign-in: demo@velmora.example / demo123.
#
# Without a display (no DISPLAY or WAYLAND_DISPLAY) it runs a short tour instead: the launcher under Xvfb,
# driven through WebKitWebDriver (scripts/demo-tour.mjs), with a screenshot of each step in demo-output/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    build=build/release
    options=()
else
    # The tour drives the launcher through the driver, which needs the automation support built in.
    build=build/demo
    options=(-DVELMORA_AUTOMATION=ON)
fi
# The demo launcher trusts a patch key made for its build folder, with which the dev server signs the demo game.
cmake -S native -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVELMORA_PORTAL_URL=http://127.0.0.1:8080 -DVELMORA_TEST_PATCH_KEY=ON "${options[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target velmora-launcher velmora-publish

server_pid=
if ! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    devserver/velmora-devserver --patches devserver/demo/patches --publish-tool "$build/src/patcher/velmora-publish" \
        --patch-secret-key "$build/test-patch-key/patch.key" --quiet &
    server_pid=$!
    trap 'kill "$server_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
        sleep 0.1
    done
else
    echo "a server already answers on 127.0.0.1:8080: it must sign the demo game with $build/test-patch-key/patch.key"
fi

if [ "$build" = build/release ]; then
    "$build/src/app/velmora-launcher"
else
    echo "no display: touring the launcher under Xvfb instead"
    node scripts/demo-tour.mjs "$build/src/app/velmora-launcher" demo-output
fi
