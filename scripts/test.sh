#!/usr/bin/env bash
# Builds the release, local and asan presets and runs every test:
#   release: unit tests and the HTTP tests of the REST service;
#   local:   the browser tests and the desktop window test (pages and client point at 127.0.0.1:8080);
#   asan:    the unit tests and the HTTP tests again, under AddressSanitizer and UBSan;
#   fuzz:    each libFuzzer target for a bounded time from its seed corpus (clang).
# Exits non-zero on any failure; the last line is the summary of all runs.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test || { echo "test.sh: installing dependencies failed"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
total_passed=0
total_failed=0
status=0

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null || return 1
  cmake --build --preset "$preset" -j "$jobs" || return 1
}

run_ctest() {
  local preset=$1; shift
  local log
  log=$(mktemp)
  ctest --preset "$preset" -j "$jobs" "$@" 2>&1 | tee "$log"
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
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
  case $preset in
    release) run_ctest release -LE 'e2e|desktop' ;;
    local) run_ctest local -L 'e2e|desktop' ;;
    asan) run_ctest asan -LE 'e2e|desktop|bench' ;;
    fuzz) run_ctest fuzz -L fuzz ;;
  esac
done

echo "summary: ${total_passed} passed, ${total_failed} failed"
exit $status
