#!/usr/bin/env bash
# Runs clang-tidy over every C++ source of the project in a build folder's compile_commands.json, in parallel,
# with the repository's .clang-tidy files. Any finding fails the run.
#
#   scripts/clang-tidy.sh BUILD_DIR [JOBS]
#
# Given the mingw-w64 build of scripts/test-windows.sh (build/windows), it reads the Windows-only sources
# (win32/ folders, *_win32.cpp, *_win32_test.cpp, the WebView2 stand-in) with that build's compile commands, for
# the mingw-w64 target; everything else is read in a Linux build.
#
# Debian 12's clang-tidy-19 is used: the default clang-tidy 14 (and 15, 16) cannot read GCC 12's <expected>,
# whose guard asks for a compiler that reports __cpp_concepts >= 202002L. The static analyzer runs in its
# shallow mode (less inlining across calls), which more than halves the time of a run.
set -euo pipefail
build=${1:?usage: scripts/clang-tidy.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
# C++ sources only; generated ones (asset tables) live in the build folder and are left out.
tidy() {
    run-clang-tidy-19 -p "$1" -j "$jobs" -quiet -warnings-as-errors='*' \
        -extra-arg=-Xclang -extra-arg=-analyzer-config -extra-arg=-Xclang -extra-arg=mode=shallow "${@:3}" "$2"
}
if grep -q '^CMAKE_TOOLCHAIN_FILE:.*mingw' "$build/CMakeCache.txt" 2>/dev/null; then
    tidy "$build" "^$root/native/(src|tests)/(.*/win32/.*|.*_win32(_test)?|.*/webview2_standin/.*)\.cpp$" \
        -extra-arg=--target=x86_64-w64-mingw32
    exit 0
fi
tidy "$build" "^$root/native/(src|tests|tools|bench)/.*\.cpp$"
# The fuzz harnesses are compiled only in the clang sub-build, so they are read with its commands.
if [ -f "$build/fuzz-build/compile_commands.json" ]; then
    tidy "$build/fuzz-build" "^$root/native/fuzz/.*\.cpp$"
fi
