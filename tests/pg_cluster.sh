#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for tests and benchmarks: initdb in a new temporary folder,
# started with pg_ctl on a free loopback port, password sign-in only, no Unix socket outside the
# folder. Run as root (as CI does), the cluster runs as the unprivileged user `nobody`, since
# PostgreSQL refuses to run as root; the folder then belongs to that user.
#
#   pg_cluster.sh start [--owner PID] [-c NAME=VALUE ...]
#       prints the folder, then the URI of its "postgres" database. With --owner, a watchdog
#       stops the cluster and removes the folder once process PID has ended, so that a killed
#       test leaves nothing running.
#   pg_cluster.sh createdb DIR NAME    creates an empty database; prints its URI
#   pg_cluster.sh sql URI SQL          runs SQL on the database; prints the rows, fields by "|"
#   pg_cluster.sh restart DIR          restarts the cluster at once, as after a crash (immediate
#                                      shutdown: the server recovers from its log on start)
#   pg_cluster.sh stop DIR             stops the cluster by its process id; removes the folder
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

bindir=""
for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && bindir=$d; done
[ -n "$bindir" ] || { echo "pg_cluster: PostgreSQL server binaries not found (install postgresql)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

postmaster_pid() { head -n 1 "$1/data/postmaster.pid" 2>/dev/null || true; }

stop_cluster() {
  local dir=$1 pid
  pid=$(postmaster_pid "$dir")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true  # fast shutdown
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

cmd=${1:-}
shift || true
case $cmd in
  start)
    owner=""
    if [ "${1:-}" = "--owner" ]; then owner=$2; shift 2; fi
    extra=("$@")
    base=${TMPDIR:-/tmp}
    [ "$(id -u)" -ne 0 ] || base=/tmp  # a root-only TMPDIR would be closed to the cluster's user
    dir=$(mktemp -d "$base/korvante-pg-XXXXXX")
    chmod 700 "$dir"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$dir"
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    printf '%s\n' "$password" > "$dir/pwfile"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$dir/pwfile"
    cd "$dir"
    if ! as_owner "$bindir/initdb" -D "$dir/data" -U korvante --pwfile="$dir/pwfile" \
        --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 -N >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2
      rm -rf "$dir"
      exit 1
    fi
    rm -f "$dir/pwfile"
    started=""
    for _ in $(seq 20); do
      port=$((20000 + RANDOM % 40000))
      opts="-p $port -k $dir -c listen_addresses=127.0.0.1"
      for o in "${extra[@]}"; do opts="$opts $o"; done
      if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 -o "$opts" start \
          >/dev/null 2>&1; then
        started=1
        break
      fi
    done
    if [ -z "$started" ]; then
      cat "$dir/server.log" >&2 2>/dev/null || true
      stop_cluster "$dir"
      echo "pg_cluster: the server did not start" >&2
      exit 1
    fi
    uri="postgresql://korvante:$password@127.0.0.1:$port"
    printf '%s\n' "$uri" > "$dir/uri"
    if [ -n "$owner" ]; then
      # In a session of its own, so that killing the caller's process group spares it, and
      # detached from the caller's pipes, so that the caller sees the end of this output.
      setsid -f bash "$self" watch "$owner" "$dir" </dev/null >/dev/null 2>&1
    fi
    printf '%s\n%s/postgres\n' "$dir" "$uri"
    ;;
  createdb)
    dir=$1 name=$2
    [[ $name =~ ^[a-z][a-z0-9_]*$ ]] || { echo "pg_cluster: bad database name" >&2; exit 2; }
    uri=$(cat "$dir/uri")
    "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -d "$uri/postgres" -c "CREATE DATABASE $name" >&2
    printf '%s/%s\n' "$uri" "$name"
    ;;
  watch)
    while kill -0 "$1" 2>/dev/null && [ -d "$2/data" ]; do sleep 1; done
    stop_cluster "$2"
    ;;
  sql)
    "$bindir/psql" -X -q -A -t -v ON_ERROR_STOP=1 -d "$1" -c "$2"
    ;;
  restart)
    dir=$1
    cd "$dir"
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m immediate -w -t 60 restart \
      >/dev/null
    ;;
  stop)
    stop_cluster "$1"
    ;;
  *)
    echo "usage: pg_cluster.sh start [--owner PID] [-c NAME=VALUE ...] | createdb DIR NAME | sql URI SQL | restart DIR | stop DIR" >&2
    exit 2
    ;;
esac
