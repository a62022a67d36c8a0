#!/usr/bin/env bash
# Installs every Debian package the project needs (only what is missing, with one apt-get update),
# installs the browser-test tools, then configures and builds into build/ with all cores.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/quietly.sh"

PACKAGES=(
  cmake make g++ pkg-config
  clang libclang-rt-14-dev
  libgtest-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libpng-dev libqrcodegencpp-dev libcpp-httplib-dev
  zbar-tools chromium nodejs npm wrk
  iproute2 util-linux
  vde2 iperf3
  libglib2.0-dev libglib2.0-bin dbus-daemon python3-gi
  xvfb xfce4-panel imagemagick xdotool
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 xauth
  coturn nftables openssl curl jq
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
  quietly "${TMPDIR:-/tmp}/oskelo-setup-apt.log" \
    "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The TURN relay test starts coturn by hand in namespaces of its own; the package's system
  # service, which would serve on every interface, stays off when this script installed it.
  if [[ " ${missing[*]} " == *" coturn "* ]] && command -v systemctl >/dev/null 2>&1; then
    "${SUDO[@]}" systemctl disable --now coturn.service >/dev/null 2>&1 || true
  fi
fi

# Browser-test tools (playwright-core), skipped when node_modules is up to date.
BROWSER_DIR="$ROOT/tests/browser"
if [ -f "$BROWSER_DIR/package.json" ]; then
  stamp="$BROWSER_DIR/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$BROWSER_DIR/package.json" -nt "$stamp" ] ||
     { [ -f "$BROWSER_DIR/package-lock.json" ] && [ "$BROWSER_DIR/package-lock.json" -nt "$stamp" ]; }; then
    echo "setup: installing browser-test tools" >&2
    if [ -f "$BROWSER_DIR/package-lock.json" ]; then
      quietly "${TMPDIR:-/tmp}/oskelo-setup-npm.log" npm --prefix "$BROWSER_DIR" ci --no-audit --no-fund
    else
      quietly "${TMPDIR:-/tmp}/oskelo-setup-npm.log" npm --prefix "$BROWSER_DIR" install --no-audit --no-fund
    fi
  fi
fi

BUILD="${OSKELO_BUILD_DIR:-$ROOT/build}"
# Line tables only (-g1): backtraces keep their files and lines, and the build takes a fifth less
# CPU than with full debug information.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  quietly "$BUILD/configure.log" cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
fi
quietly "$BUILD/build.log" cmake --build "$BUILD" -j"$(nproc)"
