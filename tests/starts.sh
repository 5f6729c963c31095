#!/usr/bin/env bash
# The program starts under Wine, shows its main window and, asked to close, ends with exit code 0.
# For a build whose end-to-end suites do not run (the Clang build): its unit tests link the
# program's code but not its start-up, its resources or its delay-loaded imports.
#   starts.sh EMULATOR EXE     (needs a display)
set -uo pipefail
emulator=$1
exe=$2
title="澄岚网络工具箱v1.3"
START_SECONDS=60
CLOSE_SECONDS=20

log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$emulator" "$exe" 2> >(tee "$log" >&2) & pid=$!
fail() {
  echo "FAIL: $*"
  # A crashed program waits in Wine's debugger until it is ended.
  "$emulator" taskkill /f /im "$(basename "$exe")" >/dev/null 2>&1
  kill "$pid" 2>/dev/null
  exit 1
}

shown=0
for _ in $(seq 1 $((START_SECONDS * 2))); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    fail "the program ended with exit code $? before its window appeared"
  fi
  # Wine reports a fault and keeps the program in its debugger, which never ends by itself.
  if grep -q "Unhandled" "$log"; then fail "the program faulted: $(grep -m1 Unhandled "$log")"; fi
  if xwininfo -root -tree 2>/dev/null | grep -q -F "$title"; then shown=1; break; fi
  sleep 0.5
done
[ "$shown" -eq 1 ] || fail "no window titled $title within $START_SECONDS s"
echo "window shown"

# Without /f, taskkill posts WM_CLOSE to the program's windows: the ordinary way out.
"$emulator" taskkill /im "$(basename "$exe")" >/dev/null
for _ in $(seq 1 $((CLOSE_SECONDS * 2))); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || fail "the program ended with exit code $rc after the close"
    echo "closed with exit code 0"
    exit 0
  fi
  sleep 0.5
done
fail "the program did not end within $CLOSE_SECONDS s of the close"
