#!/usr/bin/env bash
# Load run of korvante-server on PostgreSQL with 1, 2 and 4 processes on one database, beside
# SQLite with one process, in one run: requests per second and p99 latency of GET /api/products
# (1,000 products) and POST /api/sales/batch, and the CPU that the server processes and the
# database spent, which shows where the database starts to bind. Not a test: it prints figures.
#
#   bench/pg_bench.sh [PATH/TO/korvante-server] [SECONDS]
#
# Each row runs CONNS (32) keep-alive connections in total, split evenly over the processes, one
# wrk per process (standing in for a load balancer that spreads connections); requests/s is
# their sum and p99 the worst of them. Every configuration gets a fresh database, filled by
# server_setup.mjs. The PostgreSQL cluster is a throw-away one (tests/pg_cluster.sh) with fsync
# on, as SQLite runs with synchronous = FULL. Loopback only; every load loop ends after SECONDS.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../build/release/server/korvante-server}"
secs="${2:-5}"
conns="${CONNS:-32}"
command -v wrk >/dev/null || { echo "pg_bench: wrk is not installed" >&2; exit 1; }

tmp="$(mktemp -d)"
pids=()
cluster=""
stop_servers() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_servers
  [ -z "$cluster" ] || bash "$here/../tests/pg_cluster.sh" stop "$cluster"
  rm -rf "$tmp"
}
trap cleanup EXIT

out=$(bash "$here/../tests/pg_cluster.sh" start --owner $$ -c max_connections=200 \
  -c shared_buffers=256MB)
cluster=$(head -n 1 <<<"$out")
postmaster=$(head -n 1 "$cluster/data/postmaster.pid")

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# CPU seconds (user + system) of the given processes and of the database's processes.
cpu_of() {
  local total=0 p t
  for p in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
db_pids() { echo "$postmaster" $(ps --ppid "$postmaster" -o pid= 2>/dev/null); }
ticks=$(getconf CLK_TCK)

# wrk's latency ("812.00us", "1.24ms", "1.02s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); ${secs}s per row; $conns connections per row"
printf '%-20s %-12s %5s %10s %10s %12s %10s %s\n' request store procs req/s p99_ms server_cpu db_cpu errors

run_config() {
  local store=$1 procs=$2 db ports=() i
  if [ "$store" = sqlite ]; then
    db="$tmp/sqlite-$procs/bench.db"
  else
    db=$(bash "$here/../tests/pg_cluster.sh" createdb "$cluster" "bench_$procs")
  fi
  local per=$((conns / procs))
  for ((i = 0; i < procs; i++)); do
    local port
    port=$(free_port)
    "$bin" --listen "127.0.0.1:$port" --db "$db" --threads $((per + 8)) --db-pool "${DB_POOL:-8}" \
      --log-level warn --password-hash-cost min &
    pids+=($!)
    ports+=("$port")
    for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/api/ping" && break; sleep 0.05; done
  done
  local token product
  read -r token product < <(node "$here/server_setup.mjs" "http://127.0.0.1:${ports[0]}/api" 1000 "$tmp/sale.lua")
  local what
  for what in products sales; do
    local label wrk_pids=() server_before db_before
    server_before=$(cpu_of "${pids[@]}")
    db_before=$(cpu_of $(db_pids))
    for ((i = 0; i < procs; i++)); do
      local api="http://127.0.0.1:${ports[$i]}/api" args
      if [ "$what" = products ]; then
        args=(-H "x-auth-token: $token" "$api/products")
        label="GET /products"
      else
        args=(-s "$tmp/sale.lua" "$api/sales/batch")
        label="POST /sales/batch"
      fi
      wrk -t $((per < 4 ? per : 4)) -c "$per" -d "${secs}s" --latency "${args[@]}" > "$tmp/wrk-$i.txt" &
      wrk_pids+=($!)
    done
    for p in "${wrk_pids[@]}"; do wait "$p"; done
    local server_cpu db_cpu rps=0 p99=0 errors=""
    server_cpu=$(( ($(cpu_of "${pids[@]}") - server_before) * 100 / ticks / secs ))
    db_cpu=$(( ($(cpu_of $(db_pids)) - db_before) * 100 / ticks / secs ))
    [ "$store" = postgres ] || db_cpu="-"
    for ((i = 0; i < procs; i++)); do
      local r q
      r=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk-$i.txt")
      q=$(to_ms "$(awk '$1=="99%" {print $2}' "$tmp/wrk-$i.txt")")
      rps=$(awk -v a="$rps" -v b="$r" 'BEGIN {printf "%.0f", a + b}')
      p99=$(awk -v a="$p99" -v b="$q" 'BEGIN {print (b > a ? b : a)}')
      errors+=$(grep -E 'Non-2xx|Socket errors' "$tmp/wrk-$i.txt" | tr '\n' ' ' || true)
    done
    printf '%-20s %-12s %5s %10s %10s %11s%% %9s%s %s\n' "$label" "$store" "$procs" "$rps" "$p99" \
      "$server_cpu" "$db_cpu" "$([ "$db_cpu" = - ] || echo %)" "$errors"
  done
  stop_servers
}

run_config sqlite 1
for procs in 1 2 4; do run_config postgres "$procs"; done
