#!/usr/bin/env bash
# Cross-builds the Windows agent, oskelo-signal.exe and the Windows tests into build-windows/
# with Debian's mingw-w64. Installs the Debian packages it needs (only the missing ones), then
# cross-builds the libraries that Debian ships for Linux only (OpenSSL, libpng, qrcodegen,
# GoogleTest) from Debian's own original source tarballs into a cache outside the repository,
# one folder per library version and compiler version, which later runs (and other clones on this
# machine) reuse. The source tarballs are fetched through a private sources list and lists
# folder: the system's apt configuration and state are never changed.
#
# Environment: OSKELO_WINDOWS_BUILD_DIR (default build-windows/), OSKELO_WINDOWS_CACHE (default
# /var/cache/oskelo-windows as root, else ${XDG_CACHE_HOME:-~/.cache}/oskelo-windows).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OSKELO_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
TRIPLE=x86_64-w64-mingw32
JOBS="$(nproc)"

if [ -n "${OSKELO_WINDOWS_CACHE:-}" ]; then
  CACHE="$OSKELO_WINDOWS_CACHE"
elif [ "$(id -u)" -eq 0 ]; then
  CACHE=/var/cache/oskelo-windows
else
  CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/oskelo-windows"
fi

log() { echo "build-windows: $*" >&2; }

# Runs a noisy step with its output kept in a log file, shown only when the step fails.
quiet() {
  local name="$1"
  shift
  local out="$CACHE/logs/$name.log"
  mkdir -p "$CACHE/logs"
  if ! "$@" >"$out" 2>&1; then
    tail -n 60 "$out" >&2
    log "$name failed (whole log: $out)"
    return 1
  fi
}

# --- Debian packages ---
PACKAGES=(
  cmake make perl
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  wine64 xvfb xauth
)
missing=()
for p in "${PACKAGES[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)"
  [ "$status" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  SUDO=()
  [ "$(id -u)" -ne 0 ] && SUDO=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

mkdir -p "$CACHE/sources" "$CACHE/apt/lists/partial" "$CACHE/apt/cache/archives/partial"

# --- original source tarballs through a private apt setup ---
APT_LIST="$CACHE/apt/sources.list"
APT_OPTS=(-o "Dir::Etc::SourceList=$APT_LIST" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$CACHE/apt/lists" -o "Dir::Cache=$CACHE/apt/cache"
          -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Get::AllowUnauthenticated=false)

write_source_list() {
  # The main archive the system already uses for its own bookworm packages; its security suite's
  # source files cannot be reached here, so only the release suite is listed.
  local uri
  uri="$(apt-get indextargets --format '$(REPO_URI)|$(RELEASE)|$(COMPONENT)' |
         awk -F'|' '$2 == "bookworm" && $3 == "main" { print $1; exit }')"
  if [ -z "$uri" ]; then
    log "no bookworm main archive in the system's apt sources"
    return 1
  fi
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main" >"$APT_LIST.new"
  mv "$APT_LIST.new" "$APT_LIST"
}

lists_ready=0
refresh_lists() {
  [ "$lists_ready" = 1 ] && return 0
  [ -f "$APT_LIST" ] || write_source_list
  quiet apt-update apt-get "${APT_OPTS[@]}" update
  lists_ready=1
}

# Upstream version of a source package, read from the private lists (refreshed when missing).
upstream_version() {
  local pkg="$1" v=""
  if compgen -G "$CACHE/apt/lists/*Sources" >/dev/null; then
    v="$(apt-cache "${APT_OPTS[@]}" showsrc "$pkg" 2>/dev/null | awk '/^Version:/ { print $2; exit }')"
  fi
  if [ -z "$v" ]; then
    refresh_lists
    v="$(apt-cache "${APT_OPTS[@]}" showsrc "$pkg" | awk '/^Version:/ { print $2; exit }')"
  fi
  [ -n "$v" ] || { log "no source package $pkg"; return 1; }
  v="${v#*:}"
  echo "${v%-*}"
}

# Path of the original tarball of a source package, fetched into the cache once. apt-get may
# fail on the Debian part of a package (qr-code-generator) after the original tarball arrived;
# only the original tarball is used.
orig_tarball() {
  local pkg="$1" ver="$2" found
  found="$(compgen -G "$CACHE/sources/${pkg}_${ver}.orig.tar.*" | grep -v '\.asc$' | head -n 1 || true)"
  if [ -z "$found" ]; then
    refresh_lists
    log "fetching the source of $pkg $ver"
    (cd "$CACHE/sources" && apt-get "${APT_OPTS[@]}" source --download-only "$pkg" >/dev/null 2>&1) || true
    found="$(compgen -G "$CACHE/sources/${pkg}_${ver}.orig.tar.*" | grep -v '\.asc$' | head -n 1 || true)"
  fi
  [ -n "$found" ] || { log "could not fetch the source of $pkg $ver"; return 1; }
  echo "$found"
}

unpack() {
  local tarball="$1" dest="$2"
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xf "$tarball" -C "$dest" --strip-components=1
}

CC_VERSION="$($TRIPLE-g++-posix -dumpfullversion)"
DEPS="$CACHE/$TRIPLE-gcc$CC_VERSION"
WORK="$CACHE/work"
mkdir -p "$DEPS"

# Each library is built into its own prefix under $DEPS, marked complete by a stamp file.
PREFIXES=()
dep_prefix() { echo "$DEPS/$1-$2"; }
have() { [ -f "$1/.complete" ]; }
done_with() {
  touch "$1/.complete"
  rm -rf "$WORK"
}

TOOLCHAIN="$ROOT/cmake/toolchain-mingw64.cmake"
cross_cmake() {
  local src="$1" prefix="$2"
  shift 2
  cmake -S "$src" -B "$src/_build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
    cmake --build "$src/_build" -j"$JOBS" && cmake --install "$src/_build"
}

# Builds one library from the original source of Debian package $2 into its own prefix, named
# $1, under $DEPS, unless a complete one is there. $3 is the step that builds and installs it,
# called with the version, the unpacked source folder and the prefix.
dependency() {
  local name="$1" pkg="$2" step="$3" ver prefix src
  ver="$(upstream_version "$pkg")"
  prefix="$(dep_prefix "$name" "$ver")"
  PREFIXES+=("$prefix")
  have "$prefix" && return 0
  src="$WORK/$name"
  unpack "$(orig_tarball "$pkg" "$ver")" "$src"
  "$step" "$ver" "$src" "$prefix"
  done_with "$prefix"
}

build_openssl() {
  local ver="$1" src="$2" prefix="$3"
  log "cross-building OpenSSL $ver"
  (cd "$src" &&
    quiet openssl-configure ./Configure mingw64 no-shared no-tests \
      --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
      CC="$TRIPLE-gcc-posix" AR="$TRIPLE-ar" RANLIB="$TRIPLE-ranlib" RC="$TRIPLE-windres" &&
    quiet openssl-build make -j"$JOBS" build_libs &&
    quiet openssl-install make install_dev)
}

build_libpng() {
  local ver="$1" src="$2" prefix="$3"
  log "cross-building libpng $ver"
  quiet libpng cross_cmake "$src" "$prefix" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
}

# qrcodegen's C++ library is one source file; it is compiled the way Debian's package does.
build_qrcodegen() {
  local ver="$1" src="$2" prefix="$3"
  log "cross-building qrcodegen $ver"
  mkdir -p "$prefix/include/qrcodegen" "$prefix/lib"
  quiet qrcodegen-compile "$TRIPLE-g++-posix" -std=c++17 -O2 -c "$src/cpp/qrcodegen.cpp" -o "$src/qrcodegen.o"
  quiet qrcodegen-archive "$TRIPLE-ar" rcs "$prefix/lib/libqrcodegencpp.a" "$src/qrcodegen.o"
  cp "$src/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
}

build_googletest() {
  local ver="$1" src="$2" prefix="$3"
  log "cross-building GoogleTest $ver"
  quiet googletest cross_cmake "$src" "$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# cpp-httplib in its single-header form (Debian's Linux package ships it split in two halves).
take_httplib() {
  local src="$2" prefix="$3"
  mkdir -p "$prefix/include"
  cp "$src/httplib.h" "$prefix/include/"
}

# Boost's header-only libraries, from the build machine's headers (they are the same for every
# target); Boost.JSON and Boost.URL are compiled by the project from their src.hpp.
take_boost_headers() {
  local ver prefix
  ver="$(awk '/#define BOOST_LIB_VERSION/ { gsub(/"/, "", $3); print $3 }' /usr/include/boost/version.hpp)"
  prefix="$(dep_prefix boost-headers "$ver")"
  PREFIXES+=("$prefix")
  have "$prefix" && return 0
  mkdir -p "$prefix/include"
  ln -sfn /usr/include/boost "$prefix/include/boost"
  touch "$prefix/.complete"
}

# One build of the dependencies at a time on this machine (a CI clone may start beside a
# developer's tree).
exec 9>"$CACHE/.lock"
flock 9
dependency openssl openssl build_openssl
dependency libpng libpng1.6 build_libpng
dependency qrcodegen qr-code-generator build_qrcodegen
dependency googletest googletest build_googletest
dependency cpp-httplib cpp-httplib take_httplib
take_boost_headers
flock -u 9

# The application icon is drawn at build time by a generator that runs here, on the build machine.
HOST_TOOLS="$BUILD/host-tools"
ICON_GENERATOR="$HOST_TOOLS/oskelo-make-icon"
ICON_SOURCES=("$ROOT/tools/icon/make_app_icon.cpp" "$ROOT/src/shell/icon_picture.cpp" "$ROOT/src/shell/ico_file.cpp")
stale=0
[ -x "$ICON_GENERATOR" ] || stale=1
for f in "${ICON_SOURCES[@]}" "$ROOT"/src/shell/icon_picture.h "$ROOT"/src/shell/ico_file.h; do
  [ -f "$f" ] && [ "$f" -nt "$ICON_GENERATOR" ] && stale=1
done
if [ "$stale" = 1 ]; then
  mkdir -p "$HOST_TOOLS"
  quiet icon-generator g++ -std=c++20 -O1 -I "$ROOT/src" "${ICON_SOURCES[@]}" -o "$ICON_GENERATOR"
fi

prefix_list="$(IFS=';'; echo "${PREFIXES[*]}")"
# A tree configured against other dependency versions starts afresh (find results are cached).
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -qxF "OSKELO_WINDOWS_PREFIXES:STRING=$prefix_list" "$BUILD/CMakeCache.txt"; then
  rm -f "$BUILD/CMakeCache.txt"
fi
quiet configure-windows cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DCMAKE_BUILD_TYPE=Release -DOSKELO_WINDOWS_PREFIXES="$prefix_list" -DOSKELO_ICON_GENERATOR="$ICON_GENERATOR"
quiet build-windows cmake --build "$BUILD" -j"$JOBS"
