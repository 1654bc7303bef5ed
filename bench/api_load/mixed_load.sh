#!/usr/bin/env bash
# The real program under a mixed load of many clients, as the page sends
# its requests: quelo-devserver and the quelo program started as children
# on a fresh folder (the default configuration: hosted mode, no AI service,
# reminders on), an account registered, then phases of 50 clients each
# uploading notes, editing, listing, searching, opening items, reading the
# due reviews, acting on reviews (POST /api/review/action) and reading the
# weekly digest (GET /api/digest/weekly). After each phase the program is
# left idle for 10 s and its resident memory read; per phase the p50 and
# p99 of the routes and the load average.
#
#   bench/api_load/mixed_load.sh [phases] [seconds-per-phase] [clients]   # 5 40 50
#   QUELO_BENCH_BUILD_DIR=build bench/api_load/mixed_load.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${QUELO_BENCH_BUILD_DIR:-build}"
phases="${1:-5}"; seconds="${2:-40}"; clients="${3:-50}"
work="$(mktemp -d /tmp/quelo-mixed-load.XXXXXX)"
mkdir -p "$work/data"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n "${QUELO_BENCH_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT
"$build/devserver/quelo-devserver" --dir "$work/devserver" --port 0 > "$work/devserver.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/devserver.out" && break; sleep 0.1; done
url="$(grep -o 'http://[^ ]*' "$work/devserver.out" | head -1)"
printf '{"ServerUrl":"%s","AutoSync":false,"ImportFlag":false,"PeriodicAnalysisEnabled":false}\n' "$url" \
  > "$work/data/settings.json"
"$build/host/quelo" --data-dir "$work/data" --no-browser > "$work/quelo.out" 2>&1 &
program=$!
pids+=($program)
for _ in $(seq 100); do grep -q "token=" "$work/quelo.out" && break; sleep 0.1; done
port="$(grep -o '127.0.0.1:[0-9]*' "$work/quelo.out" | head -1 | cut -d: -f2)"
token="$(grep -o 'token=.*' "$work/quelo.out" | cut -d= -f2)"
call() {
  curl -s -H "X-Quelo-Token: $token" -H "Origin: http://127.0.0.1:$port" -H "Content-Type: application/json" \
    -d "$2" "http://127.0.0.1:$port$1"
}
call /api/account/request-code '{"email":"load@example.com"}' > /dev/null
for _ in $(seq 50); do grep -q "Verification code for load@example.com" "$work/devserver.out" && break; sleep 0.1; done
code="$(grep -o 'Verification code for load@example.com.*' "$work/devserver.out" | awk '{print $NF}')"
call /api/account/register \
  "{\"email\":\"load@example.com\",\"userName\":\"Load\",\"password\":\"load-password-1\",\"code\":\"$code\"}" > /dev/null
echo "idle RSS at the start: $(awk '/VmRSS/{print int($2/1024)}' /proc/$program/status) MB"
python3 bench/api_load/mixed_load.py "$port" "$token" "$program" "$phases" "$seconds" "$clients"
