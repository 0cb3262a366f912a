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
    minisign dpkg-dev file chromium gperf brotli nginx aria2 openssl clang-16 libclang-rt-16-dev
    nodejs npm fonts-dejavu-core fonts-noto-color-emoji ca-certificates
)

source scripts/lib/debian-packages.sh
ensure_debian_packages "${packages[@]}"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
