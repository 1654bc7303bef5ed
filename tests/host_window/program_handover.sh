#!/bin/sh
# With a session bus (run under dbus-run-session) a second launch on the
# same data folder, however it is spelled, hands over to the running window and ends at once with
# status 0; the first one then stops cleanly on SIGTERM.
#   program_handover.sh <quelo>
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
# Any spelling of the folder hands over: the same one, a relative one with
# a final slash, and a link to it.
ln -s "$dir/data" "$dir/link"
failed=""
for spelling in "$dir/data" "./data/" "link/../data" "$dir/link"; do
  second=0
  (cd "$dir" && "$program" --data-dir "$spelling") >"$dir/second" 2>&1 || second=$?
  if [ "$second" -ne 0 ] || ! grep -q "its window was brought to the front" "$dir/second"; then
    echo "a second launch with --data-dir $spelling did not hand over (status $second)" >&2
    cat "$dir/second" >&2
    failed=yes
  fi
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
if [ -n "$failed" ]; then
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "quelo did not stop cleanly (status $status)" >&2
  cat "$dir/out" >&2
  exit 1
fi
