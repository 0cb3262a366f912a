#!/usr/bin/env bash
# Installs the Debian packages and npm packages that building and testing need.
# Idempotent and quiet: packages already present are not fetched again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    build-essential cmake pkg-config ninja-build clang-tidy-19
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libasio-dev libbrotli-dev
    libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
    gnome-keyring dbus dbus-x11 xvfb xauth webkit2gtk-driver
    minisign dpkg-dev file chromium gperf brotli nginx openssl clang-16 libclang-rt-16-dev
    nodejs npm fonts-dejavu-core ca-certificates
)

missing=()
for p in "${packages[@]}"; do
    # nodejs and npm may come from another source than Debian; any working copy will do.
    if [ "$p" = nodejs ] && command -v node >/dev/null; then continue; fi
    if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
