#!/usr/bin/env bash
# Builds the `local` preset and starts what the system has: the REST service on SQLite at
# 127.0.0.1:8080 and, when there is a display, the desktop client pointing at it. Installs
# only what building and running need (scripts/install-deps.sh run); Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake --preset local >/dev/null
cmake --build --preset local -j "$(nproc)"
echo "run.sh: built build/local"

# What this script starts, stopped when it ends, by Ctrl-C or otherwise: started in the
# background, they ignore the terminal's interrupt themselves.
started=()
stop_started() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The REST service on SQLite, in the background while this script runs.
server=build/local/server/korvante-server
db="${KORVANTE_DB:-./data/korvante.db}"
"$server" --listen 127.0.0.1:8080 --db "$db" &
server_pid=$!
started+=("$server_pid")
echo "run.sh: korvante-server on http://127.0.0.1:8080/ (database $db); Ctrl-C stops it and the client"
echo "run.sh: to add the first service administrator (password read from standard input):"
echo "  $server create-superadmin --email ADDRESS --db $db"
# The desktop client on that service, when there is a display for its window.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  for _ in $(seq 50); do
    curl -fsS -o /dev/null http://127.0.0.1:8080/ 2>/dev/null && break
    sleep 0.1
  done
  build/local/src/korvante &
  started+=("$!")
  echo "run.sh: the client opens its window on http://127.0.0.1:8080/; closing it leaves the service running"
else
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset), so the client is not opened;"
  echo "  on a desktop run build/local/src/korvante, or without one: xvfb-run -a build/local/src/korvante"
fi
# Until the service ends; the script's exit then stops the client too.
wait "$server_pid"
