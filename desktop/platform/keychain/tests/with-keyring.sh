#!/bin/sh
# Runs a command on a private session bus with an unlocked keyring daemon,
# so the Secret Service tests never touch the user's own keyring.
set -eu
scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-keyring.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 0700 "$scratch/home" "$scratch/runtime"
HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/home/data" \
XDG_CONFIG_HOME="$scratch/home/config" XDG_CACHE_HOME="$scratch/home/cache" \
  dbus-run-session -- sh -c '
    set -eu
    printf pw | gnome-keyring-daemon --daemonize --login >/dev/null
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
    exec "$@"' sh "$@"
