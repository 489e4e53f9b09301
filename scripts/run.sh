#!/usr/bin/env bash
# Builds the `local` preset and starts what the system has: the REST service on SQLite at
# 127.0.0.1:8080 and, when there is a display, the desktop client pointing at it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset local >/dev/null
cmake --build --preset local -j "$(nproc)"
echo "run.sh: built build/local"
