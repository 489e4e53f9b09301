#!/usr/bin/env bash
# Side-by-side load run of the list and sale answers: korvante-server as built here against a
# baseline revision built by this script, in interleaved rounds on one machine. For each round
# and server, wrk runs GET /api/products (1,000 products) at 8 and 64 connections, and POST
# /api/sales/batch at 8 connections; this build runs twice, once with its list cache and once
# with it turned off (--list-cache-bytes 0), so that every list request builds its answer anew.
# Prints one line per run and the median of the rounds. Not a test.
#
#   bench/list_bench.sh [PATH/TO/korvante-server] [SECONDS] [ROUNDS]
#   BENCH_BASE_REV (default fbeabfc): the revision to compare with.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="${1:-$root/build/release/server/korvante-server}"
secs="${2:-5}"
rounds="${3:-3}"
rev="${BENCH_BASE_REV:-fbeabfc}"
command -v wrk >/dev/null || { echo "list_bench: wrk is not installed" >&2; exit 1; }

# The baseline, exported from git history and built once into build/bench-<rev>.
base_dir="$root/build/bench-$rev"
base_bin="$base_dir/build/server/korvante-server"
if [ ! -x "$base_bin" ]; then
  rm -rf "$base_dir" && mkdir -p "$base_dir/src"
  git -C "$root" archive "$rev" | tar -x -C "$base_dir/src"
  cmake -S "$base_dir/src" -B "$base_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANTE_DESKTOP=OFF >/dev/null
  cmake --build "$base_dir/build" -j3 --target korvante-server >/dev/null
fi

tmp="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start NAME BINARY [FLAGS...]: a server on a fresh database, filled by server_setup.mjs.
declare -A api token product
start() {
  local name=$1 server=$2; shift 2
  local port; port=$(free_port)
  "$server" --listen "127.0.0.1:$port" --db "$tmp/$name.db" --threads 64 --log-level warn \
    --password-hash-cost min "$@" &
  pids+=($!)
  api[$name]="http://127.0.0.1:$port/api"
  for _ in $(seq 100); do curl -s -o /dev/null "${api[$name]}/ping" && break; sleep 0.05; done
  read -r token[$name] product[$name] < <(node "$here/server_setup.mjs" "${api[$name]}" 1000)
  cat > "$tmp/$name-sale.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-auth-token"] = "${token[$name]}"
wrk.body = '{"items":[{"productId":"${product[$name]}","quantitySold":1}],"customerName":"","notes":"","amountPaid":1.15}'
LUA
}
start base "$base_bin"
start new "$bin"
start new-uncached "$bin" --list-cache-bytes 0

echo "cores: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg); baseline $rev; ${secs}s per run, $rounds rounds"
printf '%-6s %-14s %-22s %5s %10s %10s %10s\n' round server request conns req/s p50 p99
: > "$tmp/results"
run() {  # run ROUND SERVER LABEL CONNS WRK-ARGS...
  local round=$1 name=$2 label=$3 conns=$4; shift 4
  wrk -t 4 -c "$conns" -d "${secs}s" --latency "$@" > "$tmp/out.txt"
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/out.txt")
  p50=$(awk '$1=="50%" {print $2}' "$tmp/out.txt")
  p99=$(awk '$1=="99%" {print $2}' "$tmp/out.txt")
  local errors; errors=$(grep -E 'Non-2xx|Socket errors' "$tmp/out.txt" | tr '\n' ' ' || true)
  printf '%-6s %-14s %-22s %5s %10s %10s %10s %s\n' "$round" "$name" "$label" "$conns" "$rps" "$p50" "$p99" "$errors"
  echo "$name|$label|$conns $rps" >> "$tmp/results"
}
for round in $(seq "$rounds"); do
  for conns in 8 64; do
    for name in base new new-uncached; do
      run "$round" "$name" "GET /products" "$conns" -H "x-auth-token: ${token[$name]}" "${api[$name]}/products"
    done
  done
  for name in base new; do
    run "$round" "$name" "POST /sales/batch" 8 -s "$tmp/$name-sale.lua" "${api[$name]}/sales/batch"
  done
done
echo
echo "median requests/s over $rounds rounds:"
python3 - "$tmp/results" <<'PY'
import sys, statistics, collections
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    key, rps = line.rsplit(' ', 1)
    runs[key].append(float(rps))
for key, values in runs.items():
    name, label, conns = key.split('|')
    print(f"  {name:<14} {label:<22} {conns:>4} {statistics.median(values):>10.0f}")
PY
