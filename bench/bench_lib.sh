# Shared pieces of the HTTP benchmarks, sourced after `set -euo pipefail`: a scratch folder and
# the processes started in it, all stopped when the script ends; free loopback ports; servers
# started and stopped by name. A script may set, after sourcing:
#   bench_launch        a command prefix for every server and nginx (e.g. taskset -c 0-3)
#   bench_server_flags  flags given to every korvante-server it starts
tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx's workers run as another user and read the files below it
pids=()
bench_launch=()
bench_server_flags=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_listening PORT: until something answers HTTP on the port (at most 15 s).
wait_listening() {
  for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return; sleep 0.05; done
}

# start NAME BIN DB [FLAGS...]: a korvante-server on a free port; sets port_NAME and pid_NAME.
start() {
  local name=$1 bin=$2 db=$3
  shift 3
  local port
  port=$(free_port)
  "${bench_launch[@]}" "$bin" --listen "127.0.0.1:$port" --db "$db" --log-level warn \
    "${bench_server_flags[@]}" "$@" >>"$tmp/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_listening "$port"
  printf -v "port_$name" '%s' "$port"
  printf -v "pid_$name" '%s' "$pid"
}
stop() {
  local pid_var="pid_$1"
  kill -TERM "${!pid_var}" 2>/dev/null || true
  wait "${!pid_var}" 2>/dev/null || true
}

# start_nginx NAME WORKERS: nginx serving $tmp/www on a free port; sets port_NAME and pid_NAME.
start_nginx() {
  local name=$1 workers=$2 port
  port=$(free_port)
  local dir="$tmp/$name"
  mkdir -p "$dir/tmp"
  local user=""
  [ "$(id -u)" -eq 0 ] && user="user $(id -un);"
  cat >"$dir/nginx.conf" <<CONF
$user
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
daemon off;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_timeout 15s;
  keepalive_requests 1000000;
  default_type "application/json; charset=utf-8";
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp; uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server { listen 127.0.0.1:$port; root $tmp/www; }
}
CONF
  "${bench_launch[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  local pid=$!
  pids+=("$pid")
  wait_listening "$port"
  printf -v "port_$name" '%s' "$port"
  printf -v "pid_$name" '%s' "$pid"
}
