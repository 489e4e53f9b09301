#!/usr/bin/env bash
# The real client in a real window under Xvfb, on a stand-in for the hosted front-end at
# 127.0.0.1:PORT: the window `main` exists with its title and size, shows the page, the page's
# call of a shell command is refused, the local scheme answers with its headers, and closing the
# window ends the process with exit code 0.
#
# Usage: window_test.sh KORVANTE CLOSE_WINDOW WEB_DIR OUT_DIR LOCAL_SCHEME [PORT]
# (PORT, 8080 by default, must be the port of the client's compiled-in start address; ctest
# passes the configured one.)
set -euo pipefail
if [ -z "${KORVANTE_TEST_IN_XVFB:-}" ]; then
  KORVANTE_TEST_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1400x1000x24" "$0" "$@"
fi

korvante=$1 close_window=$2 web=$3 out=$4 scheme=$5 port=${6:-8080}
here=$(cd "$(dirname "$0")" && pwd)
title='KORVANTE SALES AND PRODUCT INVENTORY SYSTEMS'
mkdir -p "$out"
report="$out/report.txt"
: >"$report"
rm -f "$out/window.png"

fail() {
  echo "FAIL: $*"
  echo "--- stand-in server saw:"; cat "$report"
  echo "--- client stderr:"; cat "$out/korvante.err" 2>/dev/null || true
  exit 1
}

# Polls `condition` (a command) every 0.2 s for up to $2 seconds.
wait_for() {
  local condition=$1 seconds=$2 i
  for ((i = 0; i < seconds * 5; i++)); do
    if eval "$condition"; then return 0; fi
    sleep 0.2
  done
  return 1
}

node "$here/standin_server.js" "$port" "$web" "$report" "$scheme" &
server=$!
client=""
trap 'kill $server 2>/dev/null || true; [ -n "$client" ] && kill $client 2>/dev/null || true' EXIT
wait_for 'grep -q LISTENING "$report"' 620 || fail "the stand-in server did not start on $port"

"$korvante" >"$out/korvante.out" 2>"$out/korvante.err" &
client=$!

wait_for '[ -n "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null)" ]' 30 ||
  fail "no visible window titled \"$title\""
window=$(xdotool search --onlyvisible --name "^$title\$" | head -n 1)
[ "$(xdotool search --onlyvisible --name "^$title\$" | wc -l)" -eq 1 ] || fail "more than one window"
geometry=$(xwininfo -id "$window")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
[ "$width" = 1200 ] && [ "$height" = 800 ] || fail "window is ${width}x${height}, not 1200x800"

# The default window icon of the context, and no size limits: the window is resizable.
xprop -id "$window" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "the window has no 32x32 icon"
xprop -id "$window" WM_NORMAL_HINTS | grep -q 'maximum size' && fail "the window is not resizable"

# The page reports itself and the answer to its bridge call to the stand-in server.
wait_for 'grep -q "^REPORT invoke " "$report" && grep -q "^REPORT wrongkey " "$report" &&
  grep -q "^REPORT local " "$report"' 30 ||
  fail "the page did not report its bridge calls"
grep -qx "REPORT loaded http://127.0.0.1:$port/" "$report" || fail "the page did not load the start address"
grep -qx "REPORT title KORVANTE SALES AND INVENTORY SYSTEMS" "$report" || fail "the page's title is wrong"
grep -qx 'GET /css/style.css' "$report" || fail "the page did not load its style sheet"
grep -qx 'GET /js/script.js' "$report" || fail "the page did not load its script"
grep -qx 'REPORT invoke refused Command plugin:window|title not allowed by ACL' "$report" ||
  fail "the shell command was not refused by the ACL"
grep -qx 'REPORT wrongkey Invalid invoke key' "$report" || fail "a wrong invoke key was not refused"
# The embedded copy of the front-end, fetched by the page under the local scheme: its answer
# carries its type, and the page may read it only because its Access-Control-Allow-Origin names
# the page's origin.
grep -qx 'REPORT local 200 text/html page' "$report" || fail "the local scheme did not serve /terms"

# What the window shows: the page's landing screen, not a blank view. A loaded machine may take
# a while to paint it after the page has run, so the window is looked at until it shows.
shows_page() {
  import -window "$window" "$out/window.png" 2>/dev/null || return 1
  colours=$(convert "$out/window.png" -format '%k' info:)
  [ "$colours" -gt 50 ]
}
colours=0
wait_for shows_page 120 || fail "the window shows only $colours colours"
size=$(identify -format '%wx%h' "$out/window.png")
[ "$size" = 1200x800 ] || fail "screenshot is $size"

"$close_window" "$window"
wait_for '! kill -0 $client 2>/dev/null' 20 || fail "the client did not end after its window was closed"
set +e
wait "$client"
code=$?
set -e
client=""
[ "$code" -eq 0 ] || fail "the client ended with exit code $code"
echo "desktop window test passed (screenshot: $out/window.png, $colours colours)"
