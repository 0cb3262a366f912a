#!/usr/bin/env bash
# Builds the launcher and starts it against a local game network: the dev server with its demo
# accounts and patch trees (started here unless something already answers on 127.0.0.1:8080).
# Demo sign-in: demo@velmora.example / demo123.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S native -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVELMORA_PORTAL_URL=http://127.0.0.1:8080 >/dev/null
cmake --build build/release --parallel "$(nproc)" --target velmora-launcher

server_pid=
if ! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    devserver/velmora-devserver --patches devserver/demo/patches --quiet &
    server_pid=$!
    trap 'kill "$server_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
        sleep 0.1
    done
fi

build/release/src/app/velmora-launcher
