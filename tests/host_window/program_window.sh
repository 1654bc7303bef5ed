#!/bin/sh
# The quelo program opens its window by default: under a virtual display it
# starts on a temporary data folder, its page loads in the window and
# reports through the bridge, and SIGTERM closes the window and stops it
# cleanly.
#   program_window.sh <quelo>
set -eu
program="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
log="$dir/data/quelo.log"
"$program" --data-dir "$dir/data" >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  if grep -q "page: started at /index.html" "$log" 2>/dev/null; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q "page: started at /index.html" "$log" 2>/dev/null; then
  echo "the page did not report from the window" >&2
  cat "$dir/out" "$log" >&2 || true
  kill -TERM "$pid" 2>/dev/null || true
  exit 1
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
if [ "$status" -ne 0 ] || ! grep -q "Shutting down." "$log"; then
  echo "quelo did not stop cleanly (status $status)" >&2
  cat "$dir/out" >&2
  exit 1
fi
