#!/usr/bin/env bash
# Load run of korvante-server with wrk: requests per second and p50/p99 latency of GET
# /api/products (1,000 products) and POST /api/sales/batch at 1, 8 and 64 connections, and the
# server's resident memory idle and under load. Not a test: it prints figures.
#
#   bench/server_bench.sh [PATH/TO/korvante-server] [SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../build/release/server/korvante-server}"
secs="${2:-10}"
threads="${BENCH_SERVER_THREADS:-64}"
command -v wrk >/dev/null || { echo "server_bench: wrk is not installed" >&2; exit 1; }

tmp="$(mktemp -d)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18631)
"$bin" --listen "127.0.0.1:$port" --db "$tmp/bench.db" --threads "$threads" --log-level warn \
  --password-hash-cost min &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
api="http://127.0.0.1:$port/api"
for _ in $(seq 100); do curl -s -o /dev/null "$api/ping" && break; sleep 0.05; done

read -r token product < <(node "$here/server_setup.mjs" "$api" 1000 "$tmp/sale.lua")
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
sleep 1
idle_kb=$(rss)

peak_kb=$idle_kb
echo "cores: $(nproc); server worker threads: $threads; ${secs}s per run"
printf '%-22s %6s %10s %10s %10s\n' request conns req/s p50 p99
for what in products sales; do
  for conns in 1 8 64; do
    wt=$(( conns < 4 ? conns : 4 ))
    if [ "$what" = products ]; then
      args=(-H "x-auth-token: $token" -H "Content-Type: application/json" "$api/products")
      label="GET /products"
    else
      args=(-s "$tmp/sale.lua" "$api/sales/batch")
      label="POST /sales/batch"
    fi
    wrk -t "$wt" -c "$conns" -d "${secs}s" --latency "${args[@]}" > "$tmp/out.txt" &
    wrk_pid=$!
    while kill -0 $wrk_pid 2>/dev/null; do
      now=$(rss); [ "$now" -gt "$peak_kb" ] && peak_kb=$now
      sleep 0.5
    done
    wait $wrk_pid
    rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/out.txt")
    p50=$(awk '$1=="50%" {print $2}' "$tmp/out.txt")
    p99=$(awk '$1=="99%" {print $2}' "$tmp/out.txt")
    errors=$(grep -E 'Non-2xx|Socket errors' "$tmp/out.txt" | tr '\n' ' ' || true)
    printf '%-22s %6s %10s %10s %10s %s\n' "$label" "$conns" "$rps" "$p50" "$p99" "$errors"
  done
done
echo "resident memory: idle $((idle_kb / 1024)) MiB, peak under load $((peak_kb / 1024)) MiB"
