#!/usr/bin/env bash
# Runs the Windows tree's CTest suite under wine64 (scripts/wine-test.sh) with a private X
# display for the windowed facilities (clipboard, message box, notification-area icon):
#   windows-tests.sh BUILD_DIR [ctest options...]
# scripts/test.sh calls it inside the loopback-only network namespace.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "$1" && pwd)"
shift

export WINEPREFIX="${OSKELO_WINEPREFIX:-$BUILD/wine-prefix}"
WINESERVER="$(command -v wineserver || true)"
[ -n "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver

displayfile="$(mktemp)"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$displayfile" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  WINEDEBUG=-all "$WINESERVER" -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$displayfile"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
[ -s "$displayfile" ] || { echo "windows-tests: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$displayfile")"

# The prefix is made once, before tests start in parallel. Then one wine server serves them all
# until the clean-up ends it: it is started only once the server that made the prefix has gone
# (a second server for the same prefix refuses to start), and it never times out on its own.
# Wine's own services start with the server's first program and keep its output open as long as
# they run, so that program is one whose output goes nowhere, not a test that CTest waits for.
bash "$ROOT/scripts/wine-test.sh" "$BUILD" cmd /c exit 0 >/dev/null 2>&1 || true
WINEDEBUG=-all "$WINESERVER" -w
WINEDEBUG=-all "$WINESERVER" -p || { echo "windows-tests: the wine server did not start" >&2; exit 1; }
bash "$ROOT/scripts/wine-test.sh" "$BUILD" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true

ctest --test-dir "$BUILD" --output-on-failure "$@"
