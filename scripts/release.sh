#!/usr/bin/env bash
# Publishes a launcher release: builds the Debian package with CPack, signs it with minisign and writes the
# update manifest that launchers fetch from /launcher/update.json.
#
#   scripts/release.sh --secret-key FILE [--out DIR] [--base-url URL] [--notes TEXT] [--unsigned-patches] [--build-dir DIR] [-- CMAKE_ARGS...]
#   scripts/release.sh --secret-key FILE --package DEB --public-key FILE [--out DIR] [--base-url URL] [--notes TEXT]
#
# The first form configures and builds build/release-deb, or the --build-dir given (Release; CMAKE_ARGS set the
# compiled-in settings, e.g. -DVELMORA_SERVER_HOST=... -DVELMORA_UPDATE_PUBKEY=...) and checks that the signature
# verifies with the update key the program was built to trust. It refuses to build a launcher that trusts no patch-signing key
# (VELMORA_PATCH_PUBKEY) unless told --unsigned-patches: the operator publishes unsigned game files. The second
# form signs a package made elsewhere, checked against the given public key. The secret key stays where it is:
# minisign reads it (and asks for its password).
#
# Output in DIR (default release/): the package, its .minisig signature, and update.json, whose download
# address is URL/<package file> (default http://127.0.0.1:8080/launcher/files, the dev server's release files).
# Serve it locally with: devserver/velmora-devserver --update-manifest DIR/update.json --releases DIR
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    sed -n 's/^#   \(scripts\/release.sh.*\)/usage: \1/p' "$0" >&2
    exit 2
}

secret_key=
public_key=
package=
out=release
base_url=http://127.0.0.1:8080/launcher/files
notes=
unsigned_patches=
build=build/release-deb
while [ $# -gt 0 ]; do
    case "$1" in
        --secret-key | --public-key | --package | --out | --base-url | --notes | --build-dir)
            [ $# -ge 2 ] || usage
            case "$1" in
                --secret-key) secret_key=$2 ;;
                --public-key) public_key=$2 ;;
                --package) package=$2 ;;
                --out) out=$2 ;;
                --base-url) base_url=${2%/} ;;
                --notes) notes=$2 ;;
                --build-dir) build=$2 ;;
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
if [ -n "$package" ]; then
    [ -f "$package" ] || fail "no package at $package"
    [ -n "$public_key" ] || fail "--package needs --public-key: the key the launchers trust"
    [ "${#cmake_args[@]}" -eq 0 ] || fail "CMake settings apply only when the package is built here"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$package" ]; then
    # A shipped program carries no test automation, no sanitizers and no test key, whatever was asked.
    cmake -S native -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${cmake_args[@]}" \
        -DVELMORA_AUTOMATION=OFF -DVELMORA_SANITIZE=OFF -DVELMORA_TEST_UPDATE_KEY=OFF -DVELMORA_TEST_PATCH_KEY=OFF \
        -DVELMORA_TEST_TLS=OFF \
        >/dev/null
    # Without a patch key the launcher installs and runs whatever the patch server (or anyone on the way) sends.
    patch_key=$(cmake -L -N "$build" | sed -n 's/^VELMORA_PATCH_PUBKEY:STRING=//p')
    if [ -z "${patch_key// /}" ] && [ -z "$unsigned_patches" ]; then
        fail "no patch-signing key: set -DVELMORA_PATCH_PUBKEY=... (see README)," \
            "or pass --unsigned-patches if the game files are published unsigned"
    fi
    cmake --build "$build" --parallel "$(nproc)" --target velmora-launcher
    rm -rf "$build/package"
    (cd "$build" && cpack -G DEB -B "$PWD/package" >/dev/null)
    package=$(find "$build/package" -maxdepth 1 -name '*.deb' | head -n 1)
    [ -n "$package" ] || fail "CPack made no package"
    # The update key compiled into this build.
    cmake -L -N "$build" | sed -n 's/^VELMORA_UPDATE_PUBKEY:STRING=//p' | base64 -d >"$work/trusted.pub" ||
        fail "cannot read VELMORA_UPDATE_PUBKEY of $build"
    public_key=$work/trusted.pub
fi

version=$(dpkg-deb -f "$package" Version)
architecture=$(dpkg-deb -f "$package" Architecture)
[ "$architecture" = amd64 ] || fail "the launcher updates only x86_64 (amd64) installations, not $architecture"
name=$(basename "$package")
mkdir -p "$out"
if [ "$(realpath "$package")" != "$(realpath -m "$out/$name")" ]; then
    cp "$package" "$out/$name"
fi

minisign -S -s "$secret_key" -m "$out/$name" -x "$out/$name.minisig" -t "velmora-launcher $version ($name)" \
    >/dev/null
minisign -V -q -p "$public_key" -m "$out/$name" -x "$out/$name.minisig" ||
    fail "the signature does not verify with the key the launchers trust ($public_key)"

RELEASE_VERSION=$version RELEASE_NOTES=$notes RELEASE_URL="$base_url/$name" \
    RELEASE_SIGNATURE=$(base64 -w0 "$out/$name.minisig") RELEASE_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ) \
    node -e '
        const e = process.env;
        const manifest = { version: e.RELEASE_VERSION };
        if (e.RELEASE_NOTES) manifest.notes = e.RELEASE_NOTES;
        manifest.pub_date = e.RELEASE_DATE;
        manifest.platforms = { "linux-x86_64-deb": { url: e.RELEASE_URL, signature: e.RELEASE_SIGNATURE } };
        process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");
    ' >"$out/update.json"

echo "release $version: $out/update.json, $out/$name, $out/$name.minisig"
echo "serve it locally with: devserver/velmora-devserver --update-manifest $out/update.json --releases $out"
