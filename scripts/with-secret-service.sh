#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own unlocked
# gnome-keyring, so keychain tests talk to a real Secret Service and never to
# the user's own keyring. Needs no desktop session: works as root on a bare
# machine (packages dbus, gnome-keyring).
set -euo pipefail
if [ "${KESTRO_INSIDE_SECRET_SERVICE:-0}" = 1 ]; then exec "$@"; fi
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export KESTRO_INSIDE_SECRET_SERVICE=1
HOME_FOR_KEYRING="$keyring_home" dbus-run-session -- bash -c '
  set -eu
  export XDG_DATA_HOME="$HOME_FOR_KEYRING/data" XDG_RUNTIME_DIR="$HOME_FOR_KEYRING/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  # An empty password creates and unlocks the login keyring for this session.
  eval "$(printf "\n" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
  # The daemon takes its bus name in the background: wait for it, or the first
  # client would have the bus start a second, locked daemon.
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      exec "$@"
    fi
    sleep 0.1
  done
  echo "with-secret-service: gnome-keyring-daemon did not start" >&2
  exit 1
' bash "$@"
