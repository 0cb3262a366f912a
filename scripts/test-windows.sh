#!/usr/bin/env bash
# Builds the Windows programs (velmora-launcher.exe on WebView2, velmora-patch.exe), the launcher's NSIS
# installer and the native test suites with mingw-w64 and makensis, and runs them under Wine through CTest: the
# launcher's shell against a stand-in for the WebView2 runtime, which cannot run here, and the release path
# (install, self-update to the next version, refusals, uninstall) in a fresh Wine prefix of its own.
#
# Installs the Debian packages it needs, cross-builds the third-party libraries once into
# ${VELMORA_WINDOWS_CACHE:-~/.cache/velmora-windows} (scripts/windows-deps.sh), fetches the WebView2 SDK there
# once (scripts/webview2-sdk.sh, which needs the .NET SDK for its one restore) and keeps its Wine prefix
# there too. Arguments are handed to ctest. The heavy steps take /tmp/velmora-heavy.lock so that one heavy
# job runs at a time on a shared machine (VELMORA_HEAVY_LOCK= turns that off).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
build="$root/build/windows"
lock=${VELMORA_HEAVY_LOCK-/tmp/velmora-heavy.lock}
wine_dir=/usr/lib/wine

packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev
    cmake ninja-build pkg-config googletest nlohmann-json3-dev libasio-dev nodejs
    # The installers (makensis) and the signed releases of the release test.
    nsis minisign
)
source scripts/lib/debian-packages.sh
ensure_debian_packages "${packages[@]}"

# Runs a command holding the machine's heavy-job lock. The descriptor is closed for the programs the
# command leaves running (wineserver), so the lock ends with the command.
heavy() {
    if [ -z "$lock" ]; then
        "$@"
        return
    fi
    (
        exec 9>"$lock"
        flock 9
        "$@" 9>&-
    )
}

started=$SECONDS
prefix=$(VELMORA_WINDOWS_CACHE="$cache" heavy scripts/windows-deps.sh | tail -n 1)
echo "third-party libraries ready in $((SECONDS - started)) s: $prefix"
started=$SECONDS
webview2_sdk=$(VELMORA_WINDOWS_CACHE="$cache" scripts/webview2-sdk.sh | tail -n 1)
echo "WebView2 SDK ready in $((SECONDS - started)) s: $webview2_sdk"

# A quiet Wine of its own: no debug channels, no Mono or Gecko installer prompts.
export WINEPREFIX="$cache/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine64=$(command -v wine64 || echo "$wine_dir/wine64")
wineserver=$(command -v wineserver || echo "$wine_dir/wineserver")

stop_wine() {
    "$wineserver" -k >/dev/null 2>&1 || true
}

build_and_test() {
    # CTest waits for end-of-file on each test's output, and Wine's service processes would inherit those
    # pipes and keep them open: start a persistent wineserver and the services first, with their output
    # going nowhere. The first start also creates the prefix (about 10 s). "start" goes through
    # ShellExecuteExW and so brings up the desktop process and the RPC service now, not inside the
    # installer hand-off test, which CTest would then wait on.
    trap stop_wine EXIT
    # Windows without a display: Wine's null graphics driver makes real windows and message boxes that
    # nobody sees, so the launcher's window and its start-failure box run headless. It must be set before the
    # desktop process starts, and the first command of a new prefix starts that process while it creates the
    # prefix: Wine is stopped once the setting is in, and everything starts again with it.
    "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    stop_wine
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
    "$wineserver" -p </dev/null >/dev/null 2>&1 &
    "$wine64" cmd /c 'start /wait /b cmd /c exit' </dev/null >/dev/null 2>&1
    # Wine ends its desktop process a few seconds after the last program ends, and the next test to need
    # it would start it again with that test's pipes: a command prompt reading a FIFO nobody writes to
    # keeps a program running until the tests are done.
    local keeper_input
    keeper_input=$(mktemp -u "${TMPDIR:-/tmp}/velmora-wine-keeper.XXXXXX")
    mkfifo "$keeper_input"
    "$wine64" cmd <"$keeper_input" >/dev/null 2>&1 &
    exec 8<>"$keeper_input"  # read and write: opening does not wait for the reader
    rm -f "$keeper_input"

    local launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S native -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/native/cmake/mingw-w64-x86_64.cmake" -DVELMORA_WINDOWS_PREFIX="$prefix" \
        -DVELMORA_WEBVIEW2_SDK="$webview2_sdk" -DBUILD_TESTING=ON "${launcher[@]}" >/dev/null
    local build_started=$SECONDS
    cmake --build "$build" --parallel "$(nproc)"
    echo "Windows build done in $((SECONDS - build_started)) s"
    local status=0
    (cd "$build" && ctest --output-on-failure --parallel 2 --timeout 300 "$@") || status=$?
    exec 8>&-  # end of input: the keeper ends
    return "$status"
}

heavy build_and_test "$@"
