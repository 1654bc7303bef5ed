#!/usr/bin/env bash
# Requests per second for one small fixed answer, one request per
# connection, 64 connections at once: the loopback server against nginx
# serving the same bytes on another loopback port, in the same run. Then
# the same load on the loopback server while http_pressure holds 1,000
# idle and 33 slow-drip connections open, and the latency of single normal
# requests under that pressure (without and with the load).
#   bench/http/run.sh [seconds]      (default 10 per round, six rounds;
#                                     builds the release flavour)
# Environment: QUELO_BENCH_PORT (default 18174; nginx takes the next port),
# QUELO_BENCH_THREADS (wrk threads, default 4), QUELO_BENCH_BUILD_DIR (use that
# build as it is instead of building the release flavour).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-10}"
port="${QUELO_BENCH_PORT:-18174}"
nginx_port=$((port + 1))
threads="${QUELO_BENCH_THREADS:-4}"
answer='{"ok":true,"message":"hello from quelo"}'

dir="${QUELO_BENCH_BUILD_DIR:-$(./scripts/build release | tail -1)}"
work="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$dir/bench/http/http_bench_server" "$port" > "$work/server.out" &
server_pid=$!

mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "application/json; charset=utf-8";
      add_header Cache-Control no-store;
      return 200 '$answer';
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

wait_for() {
  for _ in $(seq 100); do
    curl -fs --noproxy '*' "http://127.0.0.1:$1/" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
wait_for "$port"
wait_for "$nginx_port"
[ "$(curl -s --noproxy '*' "http://127.0.0.1:$port/")" = "$answer" ] || { echo "wrong answer from the server" >&2; exit 1; }
[ "$(curl -s --noproxy '*' "http://127.0.0.1:$nginx_port/")" = "$answer" ] || { echo "wrong answer from nginx" >&2; exit 1; }

run_wrk() {
  wrk -t "$threads" -c 64 -d "${seconds}s" -H "Connection: close" "http://127.0.0.1:$1/" | tee "$work/wrk.$1" >&2
  awk '/Requests\/sec/ { print $2 }' "$work/wrk.$1"
}
# Two rounds in alternating order, so neither side always runs on a
# loopback full of the other's TIME_WAIT sockets; the better round counts.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
echo "== LoopbackServer (port $port)" >&2
ours="$(run_wrk "$port")"
echo "== nginx (port $nginx_port)" >&2
theirs="$(run_wrk "$nginx_port")"
echo "== nginx again" >&2
theirs="$(best "$theirs" "$(run_wrk "$nginx_port")")"
echo "== LoopbackServer again" >&2
ours="$(best "$ours" "$(run_wrk "$port")")"
ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"

# Pressure: 1,000 idle and 33 slow-drip connections (reopened a second
# after the server drops one). First alone, for the latency of single
# requests; then under the same wrk load.
echo "== pressure alone (5 s)" >&2
alone="$("$dir/bench/http/http_pressure" "$port" 1000 33 5)"
echo "$alone" >&2
echo "== LoopbackServer under pressure" >&2
"$dir/bench/http/http_pressure" "$port" 1000 33 $((seconds + 4)) > "$work/pressure.out" &
pressure_pid=$!
sleep 2
pressed="$(run_wrk "$port")"
wait "$pressure_pid"
loaded="$(cat "$work/pressure.out")"
echo "$loaded" >&2
pressed_ratio="$(awk -v a="$pressed" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')"
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
echo "LoopbackServer: $ours req/s; nginx: $theirs req/s; ratio: $ratio"
echo "Under 1,000 idle + 33 drip connections: $pressed req/s; ratio to the free run: $pressed_ratio"
echo "Single request latency under the pressure alone: p50 $(field p50_ms "$alone") ms, p99 $(field p99_ms "$alone") ms, max $(field max_ms "$alone") ms"
echo "Single request latency under pressure and load: p50 $(field p50_ms "$loaded") ms, p99 $(field p99_ms "$loaded") ms, max $(field max_ms "$loaded") ms"
