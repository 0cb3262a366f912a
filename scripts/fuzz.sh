#!/usr/bin/env bash
# Runs one fuzz harness for as long as asked, over its corpus in the repository plus what earlier runs found.
#   scripts/fuzz.sh NAME [SECONDS] [LIBFUZZER OPTION ...]
# NAME: patch_manifest, update_manifest, minisign_signature, path_mapper, url_reader or command_arguments.
# New inputs go to build/fuzz-found/NAME; a crash leaves its input in test-artifacts/fuzz/. Copy such an input
# into native/fuzz/corpus/NAME/ as regression-<what> once the fault is mended, so that every test run
# replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
name=${1:?usage: scripts/fuzz.sh NAME [SECONDS] [LIBFUZZER OPTION ...]}
seconds=${2:-600}
shift $(($# < 2 ? $# : 2))

build="$root/build/fuzz"
cmake -S native -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DVELMORA_FUZZ=ON -DVELMORA_BUILD_SHELL=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target "${name}_fuzz"

found="$root/build/fuzz-found/$name"
artifacts="$root/test-artifacts/fuzz"
mkdir -p "$found" "$artifacts"
exec "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$name-" "$@" "$found" "$root/native/fuzz/corpus/$name"
