#!/usr/bin/env bash
# Builds the `local` preset and starts what the system has: the REST service on SQLite at
# 127.0.0.1:8080 and, when there is a display, the desktop client pointing at it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake --preset local >/dev/null
cmake --build --preset local -j "$(nproc)"
echo "run.sh: built build/local"

# The REST service on SQLite, in the background while this script runs; Ctrl-C stops it.
server=build/local/server/korvante-server
db="${KORVANTE_DB:-./data/korvante.db}"
"$server" --listen 127.0.0.1:8080 --db "$db" &
server_pid=$!
trap 'kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
echo "run.sh: korvante-server on http://127.0.0.1:8080/ (database $db)"
echo "run.sh: to add the first service administrator (password read from standard input):"
echo "  $server create-superadmin --email ADDRESS --db $db"
# The desktop client on that service, when there is a display for its window.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  for _ in $(seq 50); do
    curl -fsS -o /dev/null http://127.0.0.1:8080/ 2>/dev/null && break
    sleep 0.1
  done
  build/local/src/korvante &
  echo "run.sh: the client opens its window on http://127.0.0.1:8080/; closing it leaves the service running"
else
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset), so the client is not opened;"
  echo "  on a desktop run build/local/src/korvante, or without one: xvfb-run -a build/local/src/korvante"
fi
wait "$server_pid"
