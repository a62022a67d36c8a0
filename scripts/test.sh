#!/usr/bin/env bash
# Builds everything and runs the whole CTest suite inside a network namespace that has only
# loopback (WebRTC peers and every server in the tests stay on 127.0.0.1).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
BUILD="${OSKELO_BUILD_DIR:-$ROOT/build}"

if [ "$(id -u)" -eq 0 ]; then
  NS=(unshare -n)
else
  NS=(unshare -rn)
fi
# Agents started by the tests never reach the desktop's own session bus (their tray icons would
# appear on the user's panel); the tray tests start private buses of their own.
export DBUS_SESSION_BUS_ADDRESS=disabled:
OSKELO_TEST_ALLOW_LOOPBACK=1 "${NS[@]}" sh -c 'ip link set lo up && exec ctest --test-dir "$1" --output-on-failure -j8' sh "$BUILD"
