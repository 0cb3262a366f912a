#!/usr/bin/env bash
# Installs what is needed, builds everything with the sanitizers and the test automation on,
# and runs every test (native suites, page tests, end-to-end tests) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

build="$root/build/test"
# The end-to-end tests stand the dev server in for the web portal too, and sign releases and the demo game's
# manifests with keys made for this build folder.
cmake -S native -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_SANITIZE=ON -DVELMORA_AUTOMATION=ON -DBUILD_TESTING=ON -DVELMORA_CLANG_TIDY=ON \
    -DVELMORA_PORTAL_URL=http://127.0.0.1:8080 -DVELMORA_TEST_UPDATE_KEY=ON -DVELMORA_TEST_PATCH_KEY=ON -DVELMORA_TEST_TLS=ON \
    >/dev/null
cmake --build "$build" --parallel "$(nproc)"

mkdir -p "$root/test-artifacts"
cd "$build"
ctest --output-on-failure --parallel 2 --timeout 600 "$@"
