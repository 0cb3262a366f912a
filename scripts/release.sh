#!/usr/bin/env bash
# Publishes a launcher release: builds the Debian package (CPack) and the Windows installer (NSIS, cross-built
# with mingw-w64), signs each with minisign and writes the one update manifest that launchers fetch from
# /launcher/update.json, with an entry per platform ("linux-x86_64-deb", "windows-x86_64-nsis").
#
#   scripts/release.sh --secret-key FILE [--platform all|linux|windows] [--out DIR] [--base-url URL] [--notes TEXT] [--unsigned-patches] [-- CMAKE_ARGS...]
#   scripts/release.sh --secret-key FILE --package FILE [--package FILE] --public-key FILE [--out DIR] [--base-url URL] [--notes TEXT]
#
# The first form configures and builds build/release-deb and build/release-windows (Release; CMAKE_ARGS set the
# compiled-in settings of both, e.g. -DVELMORA_SERVER_HOST=... -DVELMORA_UPDATE_PUBKEY=...) and checks each
# signature against the update key the programs were built to trust. The Windows build needs what
# scripts/test-windows.sh installs (mingw-w64, nsis) and the cross-built libraries and WebView2 SDK it keeps in
# ${VELMORA_WINDOWS_CACHE:-~/.cache/velmora-windows} (made on first use). It refuses to build a launcher that
# trusts no patch-signing key (VELMORA_PATCH_PUBKEY) unless told --unsigned-patches: the operator publishes
# unsigned game files. The second form signs packages made elsewhere (a .deb, a Windows installer .exe, or one
# of each of the same version), checked against the given public key. The secret key stays where it is:
# minisign reads it (and asks for its password).
#
# Output in DIR (default release/): the packages, their .minisig signatures, and update.json, whose download
# addresses are URL/<package file> (default http://127.0.0.1:8080/launcher/files, the dev server's release
# files). Serve it locally with: devserver/velmora-devserver --update-manifest DIR/update.json --releases DIR
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    sed -n 's/^#   \(scripts\/release.sh.*\)/usage: \1/p' "$0" >&2
    exit 2
}

secret_key=
public_key=
packages=()
platform=all
out=release
base_url=http://127.0.0.1:8080/launcher/files
notes=
unsigned_patches=
while [ $# -gt 0 ]; do
    case "$1" in
        --secret-key | --public-key | --package | --platform | --out | --base-url | --notes)
            [ $# -ge 2 ] || usage
            case "$1" in
                --secret-key) secret_key=$2 ;;
                --public-key) public_key=$2 ;;
                --package) packages+=("$2") ;;
                --platform) platform=$2 ;;
                --out) out=$2 ;;
                --base-url) base_url=${2%/} ;;
                --notes) notes=$2 ;;
            esac
            shift 2
            ;;
        --unsigned-patches) unsigned_patches=1; shift ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
cmake_args=("$@")

fail() {
    echo "release.sh: $*" >&2
    exit 1
}
[ -n "$secret_key" ] || { echo "release.sh: --secret-key is required" >&2; usage; }
[ -f "$secret_key" ] || fail "no secret key at $secret_key"
case "$platform" in all | linux | windows) ;; *) fail "--platform is all, linux or windows, not $platform" ;; esac
if [ "${#packages[@]}" -gt 0 ]; then
    for package in "${packages[@]}"; do
        [ -f "$package" ] || fail "no package at $package"
    done
    [ -n "$public_key" ] || fail "--package needs --public-key: the key the launchers trust"
    [ "${#cmake_args[@]}" -eq 0 ] || fail "CMake settings apply only when the packages are built here"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The update key compiled into a build folder, as a minisign public key file.
trusted_key_of() {
    cmake -L -N "$1" | sed -n 's/^VELMORA_UPDATE_PUBKEY:STRING=//p' | base64 -d >"$2" ||
        fail "cannot read VELMORA_UPDATE_PUBKEY of $1"
}

# A shipped program carries no test automation, no sanitizers and no test keys, whatever was asked.
release_settings=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${cmake_args[@]}" -DVELMORA_AUTOMATION=OFF
    -DVELMORA_SANITIZE=OFF -DVELMORA_TEST_UPDATE_KEY=OFF -DVELMORA_TEST_PATCH_KEY=OFF)

# Without a patch key the launcher installs and runs whatever the patch server (or anyone on the way) sends.
require_patch_key() {
    local patch_key
    patch_key=$(cmake -L -N "$1" | sed -n 's/^VELMORA_PATCH_PUBKEY:STRING=//p')
    if [ -z "${patch_key// /}" ] && [ -z "$unsigned_patches" ]; then
        fail "no patch-signing key: set -DVELMORA_PATCH_PUBKEY=... (see README)," \
            "or pass --unsigned-patches if the game files are published unsigned"
    fi
}

build_linux_package() {
    local build=build/release-deb
    cmake -S native -B "$build" -G Ninja "${release_settings[@]}" >/dev/null
    require_patch_key "$build"
    cmake --build "$build" --parallel "$(nproc)" --target velmora-launcher
    rm -rf "$build/package"
    (cd "$build" && cpack -G DEB -B "$PWD/package" >/dev/null)
    local made
    made=$(find "$build/package" -maxdepth 1 -name '*.deb' | head -n 1)
    [ -n "$made" ] || fail "CPack made no package"
    trusted_key_of "$build" "$work/trusted-linux.pub"
    packages+=("$made")
    package_keys+=("$work/trusted-linux.pub")
}

build_windows_installer() {
    local build=build/release-windows cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
    local prefix sdk
    prefix=$(VELMORA_WINDOWS_CACHE="$cache" scripts/windows-deps.sh | tail -n 1)
    sdk=$(VELMORA_WINDOWS_CACHE="$cache" scripts/webview2-sdk.sh | tail -n 1)
    cmake -S native -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/native/cmake/mingw-w64-x86_64.cmake" \
        -DVELMORA_WINDOWS_PREFIX="$prefix" -DVELMORA_WEBVIEW2_SDK="$sdk" "${release_settings[@]}" >/dev/null
    require_patch_key "$build"
    # The build runs its asset-table generator under Wine, in the Wine prefix of the Windows tests.
    WINEPREFIX=${WINEPREFIX:-$cache/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        cmake --build "$build" --parallel "$(nproc)" --target velmora-installer
    local made
    made=$(ls -t "$build"/installer/velmora-launcher-*-windows-x86_64.exe 2>/dev/null | head -n 1)
    [ -n "$made" ] || fail "the build made no installer"
    trusted_key_of "$build" "$work/trusted-windows.pub"
    packages+=("$made")
    package_keys+=("$work/trusted-windows.pub")
}

# The key each package must verify with: the one its build trusts, or --public-key for every given package.
package_keys=()
if [ "${#packages[@]}" -eq 0 ]; then
    if [ "$platform" != windows ]; then build_linux_package; fi
    if [ "$platform" != linux ]; then build_windows_installer; fi
else
    for package in "${packages[@]}"; do package_keys+=("$public_key"); done
fi

# Each package: its platform key, its version, signed and checked. Every package of a release has one version.
version=
entries=()
mkdir -p "$out"
for i in "${!packages[@]}"; do
    package=${packages[$i]}
    name=$(basename "$package")
    case "$name" in
        *.deb)
            key=linux-x86_64-deb
            package_version=$(dpkg-deb -f "$package" Version)
            architecture=$(dpkg-deb -f "$package" Architecture)
            [ "$architecture" = amd64 ] ||
                fail "the launcher updates only x86_64 (amd64) installations, not $architecture"
            ;;
        *.exe)
            key=windows-x86_64-nsis
            # The installer's own version block, which the build gives the program's version.
            package_version=$(node scripts/lib/pe-version.mjs "$package" ProductVersion) ||
                fail "$name is not a Windows installer with a version"
            ;;
        *) fail "$name is neither a Debian package (.deb) nor a Windows installer (.exe)" ;;
    esac
    if [ -n "$version" ] && [ "$package_version" != "$version" ]; then
        fail "one release, one version: $name is $package_version, not $version"
    fi
    version=$package_version
    for entry in "${entries[@]}"; do
        [ "${entry%% *}" != "$key" ] || fail "two packages for $key"
    done
    if [ "$(realpath "$package")" != "$(realpath -m "$out/$name")" ]; then
        cp "$package" "$out/$name"
    fi
    minisign -S -s "$secret_key" -m "$out/$name" -x "$out/$name.minisig" -t "velmora-launcher $version ($name)" \
        >/dev/null
    minisign -V -q -p "${package_keys[$i]}" -m "$out/$name" -x "$out/$name.minisig" ||
        fail "the signature of $name does not verify with the key the launchers trust (${package_keys[$i]})"
    entries+=("$key $name")
done

RELEASE_VERSION=$version RELEASE_NOTES=$notes RELEASE_BASE_URL=$base_url RELEASE_DIR=$out \
    RELEASE_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ) node -e '
        const { readFileSync } = require("node:fs");
        const e = process.env;
        const manifest = { version: e.RELEASE_VERSION };
        if (e.RELEASE_NOTES) manifest.notes = e.RELEASE_NOTES;
        manifest.pub_date = e.RELEASE_DATE;
        manifest.platforms = {};
        for (const entry of process.argv.slice(1)) {
            const [key, name] = [entry.slice(0, entry.indexOf(" ")), entry.slice(entry.indexOf(" ") + 1)];
            const signature = readFileSync(`${e.RELEASE_DIR}/${name}.minisig`).toString("base64");
            manifest.platforms[key] = { url: `${e.RELEASE_BASE_URL}/${encodeURIComponent(name)}`, signature };
        }
        process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");
    ' "${entries[@]}" >"$out/update.json"

echo "release $version: $out/update.json"
for entry in "${entries[@]}"; do
    echo "  ${entry%% *}: $out/${entry#* }, $out/${entry#* }.minisig"
done
echo "serve it locally with: devserver/velmora-devserver --update-manifest $out/update.json --releases $out"
