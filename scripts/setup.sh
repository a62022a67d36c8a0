#!/usr/bin/env bash
# Installs every Debian package the project needs (only what is missing, with one apt-get update),
# installs the browser-test tools, then configures and builds into build/ with all cores.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  cmake make g++ pkg-config
  clang libclang-rt-14-dev
  libgtest-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libpng-dev libqrcodegencpp-dev libcpp-httplib-dev
  zbar-tools chromium nodejs npm wrk
  iproute2 util-linux
  libglib2.0-dev libglib2.0-bin dbus-daemon python3-gi
  xvfb xfce4-panel imagemagick xdotool
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 xauth
)

is_present() {
  local status
  status="$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)"
  [ "$status" = installed ] && return 0
  # Node.js from another source brings its own npm.
  [ "$1" = npm ] && command -v npm >/dev/null 2>&1 && return 0
  return 1
}

missing=()
for p in "${PACKAGES[@]}"; do
  is_present "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=()
  [ "$(id -u)" -ne 0 ] && SUDO=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# Browser-test tools (playwright-core), skipped when node_modules is up to date.
BROWSER_DIR="$ROOT/tests/browser"
if [ -f "$BROWSER_DIR/package.json" ]; then
  stamp="$BROWSER_DIR/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$BROWSER_DIR/package.json" -nt "$stamp" ] ||
     { [ -f "$BROWSER_DIR/package-lock.json" ] && [ "$BROWSER_DIR/package-lock.json" -nt "$stamp" ]; }; then
    echo "setup: installing browser-test tools" >&2
    if [ -f "$BROWSER_DIR/package-lock.json" ]; then
      (cd "$BROWSER_DIR" && npm ci --no-audit --no-fund >&2)
    else
      (cd "$BROWSER_DIR" && npm install --no-audit --no-fund >&2)
    fi
  fi
fi

BUILD="${OSKELO_BUILD_DIR:-$ROOT/build}"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$BUILD" -j"$(nproc)" >&2
