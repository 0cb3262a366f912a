#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows core with mingw-w64 into a cache folder outside
# the clone, once: OpenSSL's libcrypto, brotli and libcurl (Schannel for TLS) from Debian's source
# packages at pinned versions; GoogleTest from Debian's source copy; the header-only nlohmann/json, Asio
# and cpp-httplib beside them, so the cross-build never looks into the host's /usr/include.
#
# Usage: scripts/windows-deps.sh   (prints the prefix folder last; VELMORA_WINDOWS_CACHE moves the cache)
# A prefix whose stamp matches the pins below is reused as it stands; change a pin or the recipe number
# and the next run builds afresh. Needs the mingw-w64 compilers, dpkg-dev and apt-get (scripts/test-windows.sh
# installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
prefix="$cache/prefix"
toolchain="$root/native/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc)
host=x86_64-w64-mingw32

# Source packages: name, pinned Debian version. They come from the main suite (bookworm): the security
# suite's mirror has lacked some of their files.
sources=(
    "openssl 3.0.20-1~deb12u2"
    "brotli 1.0.9-2"
    "curl 7.88.1-10+deb12u15"
    "cpp-httplib 0.11.4+ds-1+deb12u1"
)
# Raise when the build steps below change, so existing prefixes are rebuilt.
recipe=1

installed_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none
}

stamp_text() {
    echo "recipe $recipe"
    printf '%s\n' "${sources[@]}"
    for p in g++-mingw-w64-x86-64-posix googletest nlohmann-json3-dev libasio-dev; do
        echo "$p $(installed_version "$p")"
    done
}

if [ -f "$prefix/velmora-deps.stamp" ] && [ "$(cat "$prefix/velmora-deps.stamp")" = "$(stamp_text)" ]; then
    echo "$prefix"
    exit 0
fi

log() { echo "windows-deps: $*" >&2; }

# Runs one build step with its output in $cache/logs/<step>.log, shown only when the step fails.
quietly() {
    local step=$1
    shift
    mkdir -p "$cache/logs"
    if ! "$@" >"$cache/logs/$step.log" 2>&1; then
        log "$step failed; the end of $cache/logs/$step.log:"
        tail -n 40 "$cache/logs/$step.log" >&2
        exit 1
    fi
}

# apt-get source needs deb-src entries for the same mirror as the binary packages.
ensure_deb_src() {
    if apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl'; then
        return
    fi
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/velmora-deb-src.sources >/dev/null
    else
        grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed 's/^deb /deb-src /' |
            "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/velmora-deb-src.list >/dev/null
    fi
    "${sudo_cmd[@]}" apt-get update -qq
}

# Downloads and unpacks one pinned source package into $cache/src; prints its folder.
fetch_source() {
    local name=$1 version=$2
    local upstream=${version%-*}
    upstream=${upstream#*:}
    local folder="$cache/src/$name-$upstream"
    if [ ! -d "$folder" ]; then
        mkdir -p "$cache/src"
        (
            cd "$cache/src"
            apt-get source --download-only "$name/bookworm" >/dev/null 2>&1 || true
            local dsc="${name}_${version#*:}.dsc"
            if [ ! -f "$dsc" ]; then
                log "$name $version is not on the mirror (found: $(ls "${name}"_*.dsc 2>/dev/null || echo nothing)); update the pin"
                exit 1
            fi
            # apt-get checked the files against the signed index already.
            quietly "$name-unpack" dpkg-source --no-check -x "$dsc" "$folder"
        )
    fi
    echo "$folder"
}

build_openssl() {
    local src=$1 build="$cache/build/openssl"
    rm -rf "$build" && cp -a "$src" "$build"
    (
        cd "$build"
        # no-apps and no-docs do not exist in 3.0; build_libs leaves the command-line program out.
        quietly openssl-configure ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests \
            no-engine no-module --prefix="$prefix" --libdir=lib
        quietly openssl-build make -j"$jobs" build_libs
        quietly openssl-install make install_dev
    )
}

build_brotli() {
    local src=$1 build="$cache/build/brotli"
    quietly brotli-configure cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBROTLI_DISABLE_TESTS=ON
    quietly brotli-build cmake --build "$build" --parallel "$jobs"
    quietly brotli-install cmake --install "$build"
    # brotli always builds DLLs too and names its static archives *-static.a: keep only the archives,
    # under the names its pkg-config files and -lbrotlidec expect.
    rm -f "$prefix"/bin/libbrotli*.dll "$prefix"/lib/libbrotli*.dll.a
    for lib in brotlicommon brotlidec brotlienc; do
        mv "$prefix/lib/lib$lib-static.a" "$prefix/lib/lib$lib.a"
    done
}

build_curl() {
    local src=$1 build="$cache/build/curl"
    rm -rf "$build" && cp -a "$src" "$build"
    (
        cd "$build"
        # Without LDFLAGS and LIBS the brotli link check fails silently and libcurl.pc lacks brotlicommon.
        quietly curl-configure ./configure --host=$host --prefix="$prefix" --with-schannel --without-openssl \
            --disable-shared --enable-static --without-libpsl --without-zstd --without-nghttp2 \
            --without-libidn2 --without-librtmp --without-libssh2 --without-zlib --with-brotli="$prefix" \
            --disable-ldap --disable-ldaps --disable-manual \
            LDFLAGS="-L$prefix/lib" LIBS=-lbrotlicommon
        grep -q '^#define HAVE_BROTLI 1' lib/curl_config.h || {
            log "curl was configured without brotli"
            exit 1
        }
        quietly curl-build make -j"$jobs" -C lib
        quietly curl-install make -C lib install
        quietly curl-install-headers make -C include install
        quietly curl-install-pkgconfig make install-pkgconfigDATA
    )
}

build_googletest() {
    local build="$cache/build/googletest"
    quietly googletest-configure cmake -S /usr/src/googletest -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    quietly googletest-build cmake --build "$build" --parallel "$jobs"
    quietly googletest-install cmake --install "$build"
}

copy_headers() {
    local httplib_src=$1
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -a /usr/include/nlohmann "$prefix/include/"
    # The package's CMake files find their headers relative to themselves: three folders up.
    cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    cp -a /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
    # Debian's own httplib.h is a declarations-only split of a shared library; the source keeps the
    # upstream header-only form.
    cp "$httplib_src/httplib.h" "$prefix/include/"
}

started=$SECONDS
ensure_deb_src
rm -rf "$prefix" "$cache/build"
mkdir -p "$prefix" "$cache/build"
declare -A folders
for entry in "${sources[@]}"; do
    read -r name version <<<"$entry"
    folders[$name]=$(fetch_source "$name" "$version")
done

log "sources ready in $((SECONDS - started)) s; building OpenSSL libcrypto"
build_openssl "${folders[openssl]}"
log "building brotli"
build_brotli "${folders[brotli]}"
log "building curl"
build_curl "${folders[curl]}"
log "building GoogleTest"
build_googletest
copy_headers "${folders[cpp-httplib]}"
rm -rf "$cache/build"
stamp_text >"$prefix/velmora-deps.stamp"
log "done in $((SECONDS - started)) s"
echo "$prefix"
