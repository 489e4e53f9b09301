#!/usr/bin/env bash
# Sales of three lines side by side, in one run on one machine, loopback only: korvante-server
# (the binary given) with and without an Idempotency-Key on each sale, and the baseline server
# (BENCH_BASELINE_BIN, for example one of revision 5541ee5 built in a folder of its own) without
# one (and with one, when BENCH_ORDER names "base keyed"), at 8 and 64 connections. Each server runs on its own copy of one database (a company with
# three products of ample stock) with its defaults. Rounds interleave the rows. Not a test: it
# prints a table (requests/s and bytes written are the median of the rounds, p99 the worst round).
#
#   BENCH_BASELINE_BIN=/path/to/old/korvante-server bench/sale_bench.sh [PATH/TO/korvante-server] [SECONDS] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
new_bin="$(realpath "${1:-$repo/build/release/server/korvante-server}")"
secs="${2:-5}"
rounds="${3:-3}"
# The order of the rows in each round (BENCH_ORDER, "SERVER KIND" pairs separated by commas).
IFS=, read -r -a order <<<"${BENCH_ORDER:-base plain,new plain,new keyed}"
base_bin="${BENCH_BASELINE_BIN:?BENCH_BASELINE_BIN must name the baseline korvante-server}"
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "sale_bench: $tool is not installed" >&2; exit 1; }
done

source "$here/bench_lib.sh"
bench_server_flags=(--password-hash-cost min)

# One company with three products, filled through the baseline (its schema opens in later builds).
mkdir -p "$tmp/db"
start fill "$base_bin" "$tmp/db/k.db"
api="http://127.0.0.1:$port_fill/api"
token=$(curl -s -H 'Content-Type: application/json' "$api/auth/register" -d '{"companyName":"Bench","companySlug":"bench","companyEmail":"b@bench.example","username":"bench","email":"bench@bench.example","password":"bench-pass"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
ids=()
for i in 1 2 3; do
  ids+=("$(curl -s -H "x-auth-token: $token" "$api/products" -F name="Item $i" -F sku="SKU-$i" -F category=Bench \
    -F quantity=1000000000 -F price="$i.50" | python3 -c 'import json,sys; print(json.load(sys.stdin)["_id"])')")
done
stop fill
body="{\"items\":[{\"productId\":\"${ids[0]}\",\"quantitySold\":1},{\"productId\":\"${ids[1]}\",\"quantitySold\":2},{\"productId\":\"${ids[2]}\",\"quantitySold\":1}],\"customerName\":\"\",\"notes\":\"\",\"amountPaid\":0}"

cat >"$tmp/plain.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-auth-token"] = "$token"
wrk.body = '$body'
LUA
# A new key for every sale, as the point of sale makes them: 32 random hex digits. Each thread's
# generator starts from the run's own mark (each run of wrk starts again: without it a later round
# would send the keys of an earlier one and be answered from what they kept) and its number.
cat >"$tmp/keyed.lua" <<LUA
local run = os.getenv("BENCH_RUN")
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
local seeded = false
function request()
  if not seeded then
    math.randomseed(tonumber(run:sub(-9)) + id * 1000003)
    seeded = true
  end
  local key = {}
  for i = 1, 8 do key[i] = string.format("%04x", math.random(0, 65535)) end
  return wrk.format("POST", "/api/sales/batch", {["Content-Type"] = "application/json",
    ["x-auth-token"] = "$token", ["Idempotency-Key"] = table.concat(key)},
    '$body')
end
LUA

for name in base new; do
  mkdir -p "$tmp/db-$name"
  cp "$tmp/db"/k.db* "$tmp/db-$name/"
done
bin_base=$base_bin
bin_new=$new_bin
start base "$base_bin" "$tmp/db-base/k.db"
start new "$new_bin" "$tmp/db-new/k.db"

# run CONNECTIONS SERVER SCRIPT: prints "REQ_PER_S P99_MS NON_2XX WRITTEN", the last the bytes the
# server wrote per request (its log, database and answers: less noisy than the rate on a busy
# machine).
run() {
  local conns=$1 name=$2 script=$3 port_var="port_$2" pid_var="pid_$2" written
  written=$(awk '/^wchar/ { print $2 }' "/proc/${!pid_var}/io")
  BENCH_RUN=$(date +%s%N) wrk -t 4 -c "$conns" -d "${secs}s" --timeout 10s --latency -s "$script" \
    "http://127.0.0.1:${!port_var}/api/sales/batch" >"$tmp/wrk.txt" 2>&1 || true
  awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; ms = v + 0; if (v ~ /us$/) ms /= 1000; else if (v ~ /ms$/) ms += 0; else if (v ~ /s$/) ms *= 1000; p99 = ms }
    /Non-2xx/ { bad = $NF }
    / requests in / { n = $1 }
    END { printf "%s %.2f %s %d\n", (rps == "" ? 0 : rps), p99, (bad == "" ? 0 : bad), (n ? (after - before) / n : 0) }
  ' before="$written" after="$(awk '/^wchar/ { print $2 }' "/proc/${!pid_var}/io")" "$tmp/wrk.txt"
}

echo "sale_bench: $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
: >"$tmp/results.txt"
for round in $(seq "$rounds"); do
  for conns in 8 64; do
    for row in "${order[@]}"; do
      set -- $row
      r=$(run "$conns" "$1" "$tmp/$2.lua")
      echo "$conns|$1 $2|$r" >>"$tmp/results.txt"
      echo "sale_bench: round $round, $conns conns, $1 $2: $r" >&2
    done
  done
done
echo "sale_bench: load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$tmp/results.txt" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    conns, server, figures = line.strip().split('|')
    rps, p99, bad, written = figures.split()
    rows.setdefault((int(conns), server), []).append((float(rps), float(p99), int(bad), int(written)))
names = {'base plain': 'baseline', 'base keyed': 'baseline, Idempotency-Key', 'new plain': 'this build',
         'new keyed': 'this build, Idempotency-Key'}
print('| server | connections | sales/s | p99 | non-2xx | bytes written a sale | against the baseline |')
print('| --- | ---: | ---: | ---: | ---: | ---: | ---: |')
for conns in (8, 64):
    base = statistics.median(r[0] for r in rows[(conns, 'base plain')])
    for server in names:
        rs = rows.get((conns, server))
        if not rs:
            continue
        rps = statistics.median(r[0] for r in rs)
        print(f"| {names[server]} | {conns} | {rps:,.0f} | {max(r[1] for r in rs):.1f} ms | "
              f"{sum(r[2] for r in rs)} | {statistics.median(r[3] for r in rs):,.0f} | {rps / base:.2f}x |")
PY
