#!/usr/bin/env bash
# korvante-server beside nginx on the same cores, in one run on one machine, loopback only:
# every server pinned to cores 0-3 (BENCH_SERVER_CORES), wrk to cores 4-7 (BENCH_CLIENT_CORES).
# Servers: the korvante-server given; a baseline korvante-server (BENCH_BASELINE_BIN, e.g. an
# earlier revision built outside the repository); nginx serving the same answer bytes as a
# static file with 4 and with 2 worker processes. Rounds interleave the servers. Rows:
#
#   lists    GET /api/products, 1,000 products, 64 and 256 connections (all four servers)
#   304      the same with If-None-Match of the current tag, 64 connections
#   large    GET /api/products, 20,000 products, 64 and 256 connections
#   mixed    50 companies; 70% lists with If-None-Match (the tag last seen for that company),
#            20% sales, 10% sale history; 256 connections; once as a plain client asks, once
#            as the page does (Accept-Encoding, and A-IM for a list's changes)
#   sales    POST /api/sales/batch of 3 lines, 8 and 64 connections
#   sign-in  patient sign-ins while other clients send sign-ins and give up after 100 ms, and
#            after the last of them has given up
#
# and each korvante-server's resident memory idle, at the peak of each group of rows, and 60 s
# (BENCH_SETTLE) after it. Not a test: it prints tables (requests/s are the median of the
# rounds, p99 the median of the rounds' p99).
#
#   bench/pinned_bench.sh PATH/TO/korvante-server BASELINE_BIN [SECONDS_PER_RUN] [ROUNDS]
#
# BENCH_ROWS picks groups of rows (default "lists 304 large mixed sales sign-in").
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
new_bin="$(realpath "${1:?the korvante-server to measure}")"
base_bin="$(realpath "${2:-${BENCH_BASELINE_BIN:?a baseline korvante-server}}")"
secs="${3:-8}"
rounds="${4:-3}"
server_cores="${BENCH_SERVER_CORES:-0-3}"
client_cores="${BENCH_CLIENT_CORES:-4-7}"
settle="${BENCH_SETTLE:-60}"
rows=" ${BENCH_ROWS:-lists 304 large mixed sales sign-in} "
want() { [[ "$rows" == *" $1 "* ]]; }
for tool in wrk nginx node curl taskset; do
  command -v "$tool" >/dev/null || { echo "pinned_bench: $tool is not installed" >&2; exit 1; }
done

source "$here/bench_lib.sh"
bench_launch=(taskset -c "$server_cores")

load() { cut -d' ' -f1 /proc/loadavg; }
rss_mib() { awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# run_wrk CONNECTIONS URL [WRK ARGS...]: prints "REQ_PER_S P99_MS NON2XX ERRORS".
run_wrk() {
  local conns=$1 url=$2
  shift 2
  local threads=$((conns < 4 ? conns : 4))
  taskset -c "$client_cores" wrk -t "$threads" -c "$conns" -d "${secs}s" --timeout 10s --latency "$@" "$url" \
    >"$tmp/wrk.txt" 2>&1 || true
  awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; ms = v + 0; if (v ~ /us$/) ms /= 1000; else if (v ~ /ms$/) ms += 0; else if (v ~ /s$/) ms *= 1000; p99 = ms }
    /Socket errors/ { err = "errors" }
    /Non-2xx/ { non2xx = $NF }
    END { printf "%s %s %s %s\n", (rps == "" ? 0 : rps), (p99 == "" ? "-" : sprintf("%.2f", p99)), (non2xx == "" ? 0 : non2xx), (err == "" ? "-" : err) }
  ' "$tmp/wrk.txt"
}

# list_tag URL TOKEN: the entity tag of the list at URL now.
list_tag() {
  curl -s -D - -o /dev/null -H "x-auth-token: $2" "$1" | awk 'tolower($1) == "etag:" { print $2 }' | tr -d '\r'
}

# record ROW SERVER "RPS P99 NON2XX ERR"
record() { echo "$1|$2|$3" >>"$tmp/results.txt"; }

# Resident memory of the korvante-servers: sampled while a group of rows runs, then once the
# servers have been idle for $settle seconds.
sampling=""
sample_start() {
  : >"$tmp/rss-base.txt"
  : >"$tmp/rss-new.txt"
  (while true; do
    rss_mib "$pid_base" >>"$tmp/rss-base.txt"; echo >>"$tmp/rss-base.txt"
    rss_mib "$pid_new" >>"$tmp/rss-new.txt"; echo >>"$tmp/rss-new.txt"
    sleep 0.2
  done) &
  sampling=$!
}
sample_end() {  # sample_end GROUP
  kill "$sampling" 2>/dev/null || true
  wait "$sampling" 2>/dev/null || true
  local peak_base peak_new
  peak_base=$(sort -n "$tmp/rss-base.txt" | tail -1)
  peak_new=$(sort -n "$tmp/rss-new.txt" | tail -1)
  local end_base end_new
  end_base=$(rss_mib "$pid_base")
  end_new=$(rss_mib "$pid_new")
  echo "  $1: settling ${settle}s" >&2
  sleep "$settle"
  echo "$1|baseline|$end_base|$peak_base|$(rss_mib "$pid_base")" >>"$tmp/memory.txt"
  echo "$1|korvante-server|$end_new|$peak_new|$(rss_mib "$pid_new")" >>"$tmp/memory.txt"
}

# fill NAME COMPANIES PRODUCTS: one database filled through the baseline (its schema opens in
# later builds), copied for each server; sets the lines of pinned_setup.mjs in $tmp/NAME.txt.
fill() {
  local name=$1
  mkdir -p "$tmp/db-$name"
  start fill "$base_bin" "$tmp/db-$name/k.db" --password-hash-cost min
  node "$here/pinned_setup.mjs" "http://127.0.0.1:$port_fill/api" "$2" "$3" >"$tmp/$name.txt"
  stop fill
  for s in base new; do
    mkdir -p "$tmp/db-$name-$s"
    cp "$tmp/db-$name"/k.db* "$tmp/db-$name-$s/"
  done
}
serve() {  # serve NAME: both korvante-servers on their copies of database NAME
  start base "$base_bin" "$tmp/db-$1-base/k.db"
  start new "$new_bin" "$tmp/db-$1-new/k.db"
}
unserve() {
  stop base
  stop new
}

echo "pinned_bench: servers on cores $server_cores, wrk on $client_cores, ${secs}s a run, $rounds rounds" >&2
echo "pinned_bench: $(uptime)" >&2
: >"$tmp/results.txt"
: >"$tmp/memory.txt"
load_samples=()
mkdir -p "$tmp/www/api"

list_rows() {  # list_rows SIZE NAME CONNS...: GET /api/products on all four servers
  local size=$1 name=$2
  shift 2
  read -r token _ <"$tmp/$name.txt"
  curl -s -H "x-auth-token: $token" "http://127.0.0.1:$port_new/api/products" >"$tmp/www/api/products"
  start_nginx nginx4 4
  start_nginx nginx2 2
  echo "  $size products, answer $(wc -c <"$tmp/www/api/products") bytes" >&2
  for conns in "$@"; do
    for round in $(seq "$rounds"); do
      for s in nginx4 nginx2 base new; do
        local port_var="port_$s"
        r=$(run_wrk "$conns" "http://127.0.0.1:${!port_var}/api/products" -H "x-auth-token: $token")
        record "GET /api/products, $size products, $conns conns" "$s" "$r"
        echo "  round $round $s $size x $conns: $r" >&2
        load_samples+=("$(load)")
      done
    done
  done
  if [ "$size" = 1000 ] && want 304; then
    for round in $(seq "$rounds"); do
      for s in nginx4 nginx2 base new; do
        local port_var="port_$s"
        local url="http://127.0.0.1:${!port_var}/api/products"
        tag=$(list_tag "$url" "$token")
        r=$(run_wrk 64 "$url" -H "x-auth-token: $token" -H "If-None-Match: $tag")
        record "GET /api/products with If-None-Match (304), 64 conns" "$s" "$r"
        echo "  round $round $s 304: $r" >&2
        load_samples+=("$(load)")
      done
    done
  fi
  stop nginx4
  stop nginx2
}

if want lists || want 304; then
  fill small 1 1000
  serve small
  echo "idle|baseline|$(rss_mib "$pid_base")|-|-" >>"$tmp/memory.txt"
  echo "idle|korvante-server|$(rss_mib "$pid_new")|-|-" >>"$tmp/memory.txt"
  sample_start
  list_rows 1000 small 64 256
  sample_end "lists and 304, 1,000 products"
  unserve
fi

if want large; then
  fill large 1 20000
  serve large
  sample_start
  list_rows 20000 large 64 256
  sample_end "20,000 products"
  unserve
fi

if want sales; then
  fill small 1 1000
  serve small
  read -r token s1 s2 s3 _ <"$tmp/small.txt"
  cat >"$tmp/sale3.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-auth-token"] = "$token"
wrk.body = '{"items":[{"productId":"$s1","quantitySold":1},{"productId":"$s2","quantitySold":1},{"productId":"$s3","quantitySold":1}],"customerName":"","notes":"","amountPaid":3.45}'
LUA
  sample_start
  for conns in 8 64; do
    for round in $(seq "$rounds"); do
      for s in base new; do
        port_var="port_$s"
        r=$(run_wrk "$conns" "http://127.0.0.1:${!port_var}/api/sales/batch" -s "$tmp/sale3.lua")
        record "POST /api/sales/batch, 3 lines, $conns conns" "$s" "$r"
        echo "  round $round $s sales x $conns: $r" >&2
        load_samples+=("$(load)")
      done
    done
  done
  sample_end "sales of 3 lines"
  unserve
fi

if want mixed; then
  fill mixed 50 200
  serve mixed
  # Each request picks the next company; a list carries the tag last seen for its company (a
  # product list is told by its company's stock product, made last and so among its first rows).
  # The page style asks as the page does: compressed answers, and only what changed since the
  # version of each list it names (its sales list too). Its answers are mostly compressed, so
  # it starts from the tags the server gives each company's lists just before the run, and
  # follows them through the answers it can read (304s and short changes answers).
  mixed_lua() {  # mixed_lua STYLE SERVER: writes $tmp/mixed-STYLE-SERVER.lua
    local style=$1 port_var="port_$2"
    {
      if [ "$style" = page ]; then
        echo 'local extra = {["Accept-Encoding"] = "gzip, deflate, br", ["A-IM"] = "list-changes"}'
        echo 'local answered, track_sales = {[200] = true, [226] = true}, true'
      else
        echo 'local extra, answered, track_sales = {}, {[200] = true}, false'
      fi
      echo "local companies = {"
      while read -r token s1 _; do
        local ptag="" stag=""
        if [ "$style" = page ]; then
          ptag=$(list_tag "http://127.0.0.1:${!port_var}/api/products" "$token")
          stag=$(list_tag "http://127.0.0.1:${!port_var}/api/sales" "$token")
        fi
        echo "  {token = \"$token\", stock = \"$s1\", tag = '$ptag', sales_tag = '$stag'},"
      done <"$tmp/mixed.txt"
      echo "}"
      cat <<'LUA'
local owner, tags, sales_tags, n = {}, {}, {}, 0
for i, c in ipairs(companies) do
  owner[c.stock] = i
  if c.tag ~= "" then tags[i] = c.tag end
  if c.sales_tag ~= "" then sales_tags[i] = c.sales_tag end
end
math.randomseed(os.time())
local function with(h)
  for k, v in pairs(extra) do h[k] = v end
  return h
end
request = function()
  n = n + 1
  local i = (n % #companies) + 1
  local c = companies[i]
  local roll = math.random(100)
  if roll <= 70 then
    local h = with({["x-auth-token"] = c.token})
    if tags[i] then h["If-None-Match"] = tags[i] end
    return wrk.format("GET", "/api/products", h)
  elseif roll <= 90 then
    local body = '{"items":[{"productId":"' .. c.stock .. '","quantitySold":1}],"customerName":"","notes":"","amountPaid":1.15}'
    return wrk.format("POST", "/api/sales/batch", {["Content-Type"] = "application/json", ["x-auth-token"] = c.token}, body)
  end
  local h = with({["x-auth-token"] = c.token})
  if track_sales and sales_tags[i] then h["If-None-Match"] = sales_tags[i] end
  return wrk.format("GET", "/api/sales", h)
end
response = function(status, headers, body)
  if not answered[status] or not headers["ETag"] then return end
  if body:find('"receiptNo"', 1, true) then
    -- A sales list, or its new sales: told by the product sold.
    local id = body:match('"productId":"(%x+)"')
    if track_sales and id and owner[id] then sales_tags[owner[id]] = headers["ETag"] end
    return
  end
  local seen = 0
  for id in body:gmatch('"_id":"(%x+)"') do
    local i = owner[id]
    if i then tags[i] = headers["ETag"]; return end
    seen = seen + 1
    if seen > 4 then return end
  end
end
LUA
    } >"$tmp/mixed-$style-$2.lua"
  }
  sample_start
  for style in plain page; do
    label="mixed: 50 companies, 70% lists with If-None-Match, 20% sales, 10% history, 256 conns"
    [ "$style" = page ] && label="mixed as the page asks (compressed, list changes), 256 conns"
    for round in $(seq "$rounds"); do
      for s in base new; do
        port_var="port_$s"
        mixed_lua "$style" "$s"
        r=$(run_wrk 256 "http://127.0.0.1:${!port_var}/api/products" -s "$tmp/mixed-$style-$s.lua")
        record "$label" "$s" "$r"
        echo "  round $round $s mixed $style: $r" >&2
        load_samples+=("$(load)")
      done
    done
  done
  sample_end "mixed"
  unserve
fi

if want sign-in; then
  # The default hash cost: one sign-in is a real Argon2id computation.
  for s in base new; do
    bin_var=base_bin
    [ "$s" = new ] && bin_var=new_bin
    mkdir -p "$tmp/db-signin-$s"
    start "$s" "${!bin_var}" "$tmp/db-signin-$s/k.db" --trusted-proxy 127.0.0.1
  done
  for s in base new; do
    port_var="port_$s"
    node "$here/pinned_setup.mjs" "http://127.0.0.1:${!port_var}/api" 1 0 >"$tmp/signin-$s.txt"
  done
  for round in $(seq "$rounds"); do
    for s in base new; do
      port_var="port_$s"
      read -r _ _ _ _ email password _ <"$tmp/signin-$s.txt"
      r=$(taskset -c "$client_cores" node "$here/sign_in_abandon.mjs" "${!port_var}" "$email" "$password" "$secs")
      echo "$s|$r" >>"$tmp/signin.txt"
      echo "  round $round $s sign-in: $r" >&2
      load_samples+=("$(load)")
    done
  done
  unserve
fi

echo "load average during the run: $(printf '%s\n' "${load_samples[@]}" | sort -n | awk '{a[NR]=$1} END {print a[1] " to " a[NR]}'); $(uptime)"
echo
echo "| request | server | requests/s | p99 ms | non-2xx | |"
echo "| --- | --- | ---: | ---: | ---: | --- |"
awk -F'|' '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { split($3, f, " "); key = $1 "|" $2; if (!(key in rps)) order[++k] = key
    rps[key] = rps[key] " " f[1]; if (f[2] != "-") p99[key] = p99[key] " " f[2]; non[key] += f[3]
    if (f[4] != "-") err[key] = "socket errors" }
  END { for (i = 1; i <= k; i++) { key = order[i]; split(key, p, "|")
          name = p[2] == "new" ? "korvante-server" : p[2] == "base" ? "baseline" : p[2] == "nginx4" ? "nginx, 4 workers" : "nginx, 2 workers"
          printf "| %s | %s | %.0f | %s | %d | %s |\n", p[1], name, median(rps[key]), (p99[key] == "" ? "-" : sprintf("%.2f", median(p99[key]))), non[key], err[key] } }
' "$tmp/results.txt"
echo
echo "| resident memory, MiB | server | at the end | peak | ${settle} s later |"
echo "| --- | --- | ---: | ---: | ---: |"
awk -F'|' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$tmp/memory.txt"
if [ -s "$tmp/signin.txt" ]; then
  echo
  echo "| sign-ins while others give up | server | patient answers | 200 | 503 | other | abandoned | p50 ms | p99 ms | after: answers | 200 | 503 |"
  echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  awk -F'|' '{ split($2, f, " "); name = $1 == "new" ? "korvante-server" : "baseline"
    printf "| round | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", name, f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10] }' "$tmp/signin.txt"
fi
