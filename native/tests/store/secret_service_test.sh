#!/bin/sh
# Runs the Secret Service cases against a real gnome-keyring inside a private session bus, with a
# throw-away home so no keyring of the machine's user is touched.
set -eu
test_binary=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
    printf "pw\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$1" --gtest_filter="SecretService*"
' sh "$test_binary"
