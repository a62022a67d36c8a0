#!/usr/bin/env bash
# Runs a demo: the stand-in signaling server on 127.0.0.1 and the agent against it, with the
# agent and its folders in the given folder (default ~/OskeloShare-demo, or ./run without HOME).
# Ctrl-C ends both.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
BUILD="${OSKELO_BUILD_DIR:-$ROOT/build}"

if [ $# -ge 1 ] && [ -n "$1" ]; then
  BASE="$1"
elif [ -n "${HOME:-}" ]; then
  BASE="$HOME/OskeloShare-demo"
else
  BASE="$ROOT/run"
fi
mkdir -p "$BASE"
BASE="$(cd "$BASE" && pwd)"

# The agent keeps config.json and its default folders beside its executable.
ln -f "$BUILD/oskelo-agent" "$BASE/oskelo-agent" 2>/dev/null ||
  cp -f "$BUILD/oskelo-agent" "$BASE/oskelo-agent"

SIGNAL_OUT="$(mktemp)"
"$BUILD/oskelo-signal" -listen 127.0.0.1:0 >"$SIGNAL_OUT" &
SIGNAL_PID=$!
cleanup() {
  kill "$SIGNAL_PID" 2>/dev/null || true
  wait "$SIGNAL_PID" 2>/dev/null || true
  rm -f "$SIGNAL_OUT"
}
trap cleanup EXIT

ADDR=""
for _ in $(seq 1 100); do
  ADDR="$(head -n 1 "$SIGNAL_OUT" | grep -oE '127\.0\.0\.1:[0-9]+' || true)"
  [ -n "$ADDR" ] && break
  kill -0 "$SIGNAL_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ADDR" ]; then
  echo "run: the signaling server did not start" >&2
  exit 1
fi
PORT="${ADDR##*:}"

echo "Signaling server: ws://$ADDR/ws"
echo "Agent folder:     $BASE"
echo "Press Ctrl-C to stop."
status=0
"$BASE/oskelo-agent" -dir "$BASE/ShareOskelo" \
  -url "http://127.0.0.1:$PORT" -ws "ws://127.0.0.1:$PORT/ws" || status=$?
exit "$status"
