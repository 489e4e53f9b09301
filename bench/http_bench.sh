#!/usr/bin/env bash
# The HTTP front side by side, in one run on one machine, loopback only: korvante-server (the
# binary given), the same answer bytes as a static file from nginx (the ceiling), and the
# server of revision fbeabfc (the baseline, built here from `git archive`). Rounds interleave
# the three. Rows: GET /api/products at 1,000 and 20,000 products x 8, 64 and 256 connections;
# a cheap request's p99 while 1,000 idle and 64 slow-header connections are open; the product
# list with its cache missed on every request (a sale before each); POST /api/sales/batch at 8
# connections. Not a test: it prints a table (requests/s are the mean of the rounds, p99 the
# worst round).
#
#   bench/http_bench.sh [PATH/TO/korvante-server] [SECONDS_PER_RUN] [ROUNDS]
#
# BENCH_BASELINE_BIN: a baseline binary to use instead of building one (the build needs
# libcpp-httplib-dev, which the current tree no longer installs). BENCH_NGINX_WORKERS: nginx
# worker processes and the current server's --io-threads (default 2). BENCH_SIZES: product counts.
# BENCH_ROWS: which groups of rows to run, of "lists slow writes" (default all three).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
new_bin="$(realpath "${1:-$repo/build/release/server/korvante-server}")"
secs="${2:-5}"
rounds="${3:-2}"
baseline_rev=fbeabfc
sizes=(${BENCH_SIZES:-1000 20000})
nginx_workers="${BENCH_NGINX_WORKERS:-2}"
rows=" ${BENCH_ROWS:-lists slow writes} "
want() { [[ "$rows" == *" $1 "* ]]; }
for tool in wrk nginx node curl; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed" >&2; exit 1; }
done

source "$here/bench_lib.sh"
bench_server_flags=(--password-hash-cost min)

# The baseline server, built once into build/bench-baseline-<rev>.
base_bin="${BENCH_BASELINE_BIN:-}"
if [ -z "$base_bin" ]; then
  base_dir="$repo/build/bench-baseline-$baseline_rev"
  base_bin="$base_dir/build/server/korvante-server"
  if [ ! -x "$base_bin" ]; then
    echo "http_bench: building the baseline server of $baseline_rev in $base_dir" >&2
    rm -rf "$base_dir/src"
    mkdir -p "$base_dir/src"
    git -C "$repo" archive "$baseline_rev" | tar -x -C "$base_dir/src"
    cmake -S "$base_dir/src" -B "$base_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKORVANTE_DESKTOP=OFF >/dev/null
    cmake --build "$base_dir/build" --target korvante-server -j 3 >/dev/null
  fi
fi

# run_wrk CONNECTIONS URL [WRK ARGS...]: prints "REQ_PER_S P99_MS ERRORS".
run_wrk() {
  local conns=$1 url=$2
  shift 2
  local threads=$((conns < 4 ? conns : 4))
  wrk -t "$threads" -c "$conns" -d "${secs}s" --timeout 10s --latency "$@" "$url" >"$tmp/wrk.txt" 2>&1 || true
  awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; ms = v + 0; if (v ~ /us$/) ms /= 1000; else if (v ~ /ms$/) ms += 0; else if (v ~ /s$/) ms *= 1000; p99 = ms }
    /Socket errors/ { err = err "socket errors " $0 }
    /Non-2xx/ { non2xx = $NF }
    END { printf "%s %s %s\n", (rps == "" ? 0 : rps), (p99 == "" ? "-" : sprintf("%.2f", p99)), (err == "" ? "-" : "errors") }
  ' "$tmp/wrk.txt"
}

# record ROW SERVER "RPS P99 ERR"
record() { echo "$1|$2|$3" >>"$tmp/results.txt"; }

echo "http_bench: $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "http_bench: ${secs}s per run, $rounds rounds, nginx with $nginx_workers workers" >&2
: >"$tmp/results.txt"
mkdir -p "$tmp/www/api/auth"
load_samples=()

for size in "${sizes[@]}"; do
  # One database per size, filled through the baseline (its schema opens in later builds).
  mkdir -p "$tmp/db-$size"
  start fill "$base_bin" "$tmp/db-$size/k.db"
  read -r token product < <(node "$here/server_setup.mjs" "http://127.0.0.1:$port_fill/api" "$size")
  stop fill
  for name in base new; do
    mkdir -p "$tmp/db-$size-$name"
    cp "$tmp/db-$size"/k.db* "$tmp/db-$size-$name/"
  done
  start base "$base_bin" "$tmp/db-$size-base/k.db"
  start new "$new_bin" "$tmp/db-$size-new/k.db" --io-threads "$nginx_workers"
  curl -s -H "x-auth-token: $token" "http://127.0.0.1:$port_new/api/products" >"$tmp/www/api/products"
  curl -s "http://127.0.0.1:$port_new/api/auth/me" >"$tmp/www/api/auth/me"
  start_nginx nginx "$nginx_workers"
  echo "http_bench: $size products, answer $(wc -c <"$tmp/www/api/products") bytes" >&2
  for conns in 8 64 256; do
    want lists || continue
    for round in $(seq "$rounds"); do
      for name in nginx base new; do
        port_var="port_$name"
        r=$(run_wrk "$conns" "http://127.0.0.1:${!port_var}/api/products" -H "x-auth-token: $token")
        record "GET /api/products, $size products, $conns conns" "$name" "$r"
        echo "  round $round $name $conns: $r" >&2
        load_samples+=("$(cut -d' ' -f1 /proc/loadavg)")
      done
    done
  done

  if [ "$size" = "${sizes[0]}" ]; then
    # A cheap request (401 without a token; nginx: the same bytes) during the slow-client
    # attack. The new server's per-address cap is raised: every client here is 127.0.0.1.
    stop new
    start new "$new_bin" "$tmp/db-$size-new/k.db" --max-connections-per-address 5000 \
      --io-threads "$nginx_workers"
    for round in $(seq "$rounds"); do
      want slow || break
      for name in nginx base new; do
        port_var="port_$name"
        node "$here/slow_clients.mjs" "${!port_var}" 1000 64 $((secs + 20)) >"$tmp/slow.txt" &
        slow_pid=$!
        for _ in $(seq 300); do grep -q ready "$tmp/slow.txt" 2>/dev/null && break; sleep 0.1; done
        r=$(run_wrk 4 "http://127.0.0.1:${!port_var}/api/auth/me")
        kill "$slow_pid" 2>/dev/null || true
        wait "$slow_pid" 2>/dev/null || true
        record "cheap request during 1,000 idle + 64 slow-header connections, 4 conns" "$name" "$r"
        echo "  round $round $name slow clients ($(cat "$tmp/slow.txt")): $r" >&2
      done
    done

    # Sales, and the list with its cache missed on every request: a sale before each list.
    cat >"$tmp/sale.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-auth-token"] = "$token"
wrk.body = '{"items":[{"productId":"$product","quantitySold":1}],"customerName":"","notes":"","amountPaid":1.15}'
LUA
    cat >"$tmp/missed.lua" <<LUA
local n = 0
local sale = '{"items":[{"productId":"$product","quantitySold":1}],"customerName":"","notes":"","amountPaid":1.15}'
request = function()
  n = n + 1
  if n % 2 == 1 then
    return wrk.format("POST", "/api/sales/batch", {["Content-Type"] = "application/json", ["x-auth-token"] = "$token"}, sale)
  end
  return wrk.format("GET", "/api/products", {["x-auth-token"] = "$token"})
end
LUA
    for round in $(seq "$rounds"); do
      want writes || break
      for name in base new; do
        port_var="port_$name"
        r=$(run_wrk 8 "http://127.0.0.1:${!port_var}/api/sales/batch" -s "$tmp/sale.lua")
        record "POST /api/sales/batch, 8 conns" "$name" "$r"
        echo "  round $round $name sales: $r" >&2
        r=$(run_wrk 8 "http://127.0.0.1:${!port_var}/api/products" -s "$tmp/missed.lua")
        record "sale + GET /api/products (cache missed), $size products, 8 conns" "$name" "$r"
        echo "  round $round $name missed-cache pairs: $r" >&2
        load_samples+=("$(cut -d' ' -f1 /proc/loadavg)")
      done
    done
  fi
  stop base
  stop new
  kill -TERM "$pid_nginx" 2>/dev/null || true
  wait "$pid_nginx" 2>/dev/null || true
done

echo "load average during the run: $(printf '%s\n' "${load_samples[@]}" | sort -n | awk '{a[NR]=$1} END {print a[1] " to " a[NR]}')"
echo
echo "| request | server | requests/s | p99 ms | |"
echo "| --- | --- | ---: | ---: | --- |"
awk -F'|' '
  { split($3, f, " "); key = $1 "|" $2; if (!(key in n)) order[++k] = key; n[key]++; rps[key] += f[1];
    if (f[2] != "-" && (p99[key] == "" || f[2] + 0 > p99[key] + 0)) p99[key] = f[2];
    if (f[3] != "-") err[key] = "errors or timeouts" }
  END { for (i = 1; i <= k; i++) { key = order[i]; split(key, p, "|");
          name = p[2] == "new" ? "korvante-server" : p[2] == "base" ? "baseline" : "nginx";
          printf "| %s | %s | %.0f | %s | %s |\n", p[1], name, rps[key] / n[key], (p99[key] == "" ? "-" : p99[key]), err[key] } }
' "$tmp/results.txt"
