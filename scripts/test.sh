#!/usr/bin/env bash
# Builds the four presets and runs each one's tests (`ctest --preset NAME`, whose label filter
# picks them):
#   release: unit tests and the HTTP tests of the REST service;
#   local:   the browser tests and the desktop tests (pages and client point at 127.0.0.1:8080);
#   asan:    the unit tests and the HTTP tests again, under AddressSanitizer and UBSan;
#   fuzz:    each libFuzzer target for a bounded time from its seed corpus (clang).
# Installs what is missing first (scripts/install-deps.sh test). Exits non-zero on any failure;
# the last line is the summary of all runs: "summary: N passed, N failed, N skipped".
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test || { echo "test.sh: installing dependencies failed"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
total_passed=0
total_failed=0
total_skipped=0
status=0

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null || return 1
  cmake --build --preset "$preset" -j "$jobs" || return 1
}

run_ctest() {
  local preset=$1
  local log
  log=$(mktemp)
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local failed total skipped
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    # ctest counts a skipped test as passed and names it under "did not run".
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\((Skipped)\)$' "$log" || true)
    total_passed=$((total_passed + total - failed - skipped))
    total_failed=$((total_failed + failed))
    total_skipped=$((total_skipped + skipped))
    [ "$failed" -eq 0 ] || status=1
  elif ! grep -q 'No tests were found' "$log"; then
    status=1
  fi
  rm -f "$log"
}

for preset in release local asan fuzz; do
  echo "== build: $preset"
  if ! build "$preset"; then
    echo "test.sh: the $preset build failed"
    status=1
    total_failed=$((total_failed + 1))
    continue
  fi
  run_ctest "$preset"
done

echo "summary: ${total_passed} passed, ${total_failed} failed, ${total_skipped} skipped"
exit $status
