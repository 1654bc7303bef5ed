#!/bin/sh
# Runs a test program beside a Secret Service of its own: gnome-keyring with
# a new login keyring, unlocked with an empty password, in a temporary home,
# on the session bus of the dbus-run-session this script runs under. Needs
# no display and works as root, so CI runs it.
#   keyring_session.sh <program> [arguments...]
set -eu
home="$(mktemp -d)"
keyring=""
cleanup() {
  if [ -n "$keyring" ]; then kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.log" 2>&1 &
keyring=$!
owned=""
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    owned=yes
    break
  fi
  sleep 0.05
done
if [ -z "$owned" ]; then
  echo "gnome-keyring-daemon did not start its Secret Service" >&2
  cat "$home/keyring.log" >&2
  exit 1
fi
status=0
"$@" || status=$?
exit "$status"
