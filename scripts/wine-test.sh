#!/usr/bin/env bash
# Runs a Windows program under wine64 in the build tree's own Wine prefix, made on first use:
#   wine-test.sh BUILD_DIR PROGRAM.exe [ARGS...]
# Wine says nothing of its own (WINEDEBUG=-all), and the Linux certificate variables are unset
# so that OpenSSL inside the program sees only what Windows gives it.
set -euo pipefail

BUILD="$(cd "$1" && pwd)"
shift
export WINEPREFIX="${OSKELO_WINEPREFIX:-$BUILD/wine-prefix}"
export WINEDEBUG=-all
# No offer to install Wine's .NET and HTML engines into the prefix, and no debugger started on a
# crash (it would wait for ever with the test's output pipe open): a crashed program just ends.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset SSL_CERT_FILE SSL_CERT_DIR

WINE="$(command -v wine64 || true)"
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64

if [ ! -f "$WINEPREFIX/.ready" ]; then
  mkdir -p "$WINEPREFIX"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    "$WINE" wineboot --init >/dev/null 2>&1 || true
    "$(dirname "$WINE")/wineserver" -w || true
    touch "$WINEPREFIX/.ready"
  fi
  flock -u 9
fi

exec "$WINE" "$@"
