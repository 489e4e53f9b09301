#!/usr/bin/env bash
# The fatal stops of the client's start-up, against the real binaries. Each ends the process with
# exit code 101 and its report on standard error; no display is given, so no window can open.
#
# Usage: startup_failures_test.sh no-display KORVANTE
#        startup_failures_test.sh thread-stack KORVANTE
#        startup_failures_test.sh bad-context KORVANTE_WITH_BAD_START_ADDRESS
set -uo pipefail
mode=$1 binary=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- stderr:"; cat "$out/err" 2>/dev/null
  exit 1
}

# Runs the binary without a display; extra arguments go to `env` (variables, then the command).
run_headless() {
  env -u DISPLAY -u WAYLAND_DISPLAY "$@" >"$out/out" 2>"$out/err"
}

case $mode in
  no-display)
    # The shell cannot reach a window system: the run fails after the context was built.
    expected="korvante: fatal error in thread 'main' at src/lib:15:6: running the application failed: failed to initialise the window system: cannot open a display"$'\n'
    run_headless "$binary"
    code=$?
    [ "$code" -eq 101 ] || fail "exit code $code, not 101"
    [ "$(cat "$out/err"; echo x)" = "${expected}x" ] || fail "unexpected report"
    cp "$out/err" "$out/plain"
    # Arguments and environment variables change nothing in the start-up.
    run_headless KORVANTE_HOSTED_APP_URL=http://127.0.0.1:9/ HOME=/nonexistent "$binary" \
      --url http://127.0.0.1:9/ --help
    code=$?
    [ "$code" -eq 101 ] || fail "with arguments: exit code $code, not 101"
    cmp -s "$out/err" "$out/plain" || fail "arguments or environment changed the start-up"
    ;;

  thread-stack)
    # Under a virtual-memory limit just large enough to start the program, reserving the
    # context thread's 8 MiB stack fails. The smallest limit (to 64 KiB) under which the
    # program stops with 101 lies in that window: below it the program cannot even be loaded.
    low=1024 high=$((4 * 1024 * 1024))  # KiB
    # (Below the window, libraries that cannot reserve their memory kill the process by a
    # signal; the shell's notice of that is not wanted in the log.)
    (ulimit -v "$high"; run_headless "$binary") 2>/dev/null
    [ $? -eq 101 ] || fail "no exit code 101 even with 4 GiB of address space"
    while [ $((high - low)) -gt 64 ]; do
      mid=$(((low + high) / 2))
      (ulimit -v "$mid"; run_headless "$binary") 2>/dev/null
      if [ $? -eq 101 ]; then high=$mid; else low=$mid; fi
    done
    (ulimit -v "$high"; run_headless "$binary")
    code=$?
    [ "$code" -eq 101 ] || fail "exit code $code at the limit of $high KiB"
    grep -qE "^korvante: fatal error in thread 'main' at src/lib:14:10: unable to create thread with 8MiB stack: [^()]+ \(E[A-Z0-9]+\)\$" "$out/err" ||
      fail "the report does not name the main thread, src/lib:14:10 and the thread that could not be created (limit $high KiB)"
    [ "$(wc -l <"$out/err")" -eq 1 ] || fail "more than the report was written"
    ;;

  bad-context)
    # The compiled-in start address does not parse: the context thread writes its report, then
    # the run routine writes its one line and stops.
    run_headless "$binary"
    code=$?
    [ "$code" -eq 101 ] || fail "exit code $code, not 101"
    # The thread's whole 32-character name, though the system keeps only 15 of it.
    head -n 1 "$out/err" | grep -qE "^korvante: fatal error in thread 'creating generated app's context' at src/lib:14:10: unexpected error result: invalid address: .+" ||
      fail "the first line is not the context thread's report"
    [ "$(wc -l <"$out/err")" -eq 2 ] || fail "not the report and one line"
    last=$(tail -n 1 "$out/err")
    [ "$last" = "korvante: the generated application context failed during its creation" ] ||
      fail "the last line is not the run routine's line"
    grep -q 'src/lib:15:6' "$out/err" && fail "the run went on to the shell"
    ;;

  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
echo "startup failure test $mode passed"
