#!/usr/bin/env bash
# Builds the `local` preset and starts what the system has: the REST service on SQLite at
# 127.0.0.1:8080 and, when there is a display, the desktop client pointing at it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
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
wait "$server_pid"
