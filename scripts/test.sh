#!/usr/bin/env bash
# Builds everything and runs the whole CTest suite inside a network namespace that has only
# loopback (WebRTC peers and every server in the tests stay on 127.0.0.1), then the Windows tree
# under Wine (scripts/windows-tests.sh). Then the same tests
# built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, the browser test left
# to the normal build), a short run of every fuzz target (build-fuzz/, clang's libFuzzer), and the
# same tests built with ThreadSanitizer (build-tsan/, built at the lowest priority while the rest
# runs). OSKELO_SANITIZERS=0 runs the normal suites alone. Non-zero when any part fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/quietly.sh"
bash "$ROOT/scripts/setup.sh"
BUILD="${OSKELO_BUILD_DIR:-$ROOT/build}"
ASAN_BUILD="${OSKELO_ASAN_BUILD_DIR:-$ROOT/build-asan}"
FUZZ_BUILD="${OSKELO_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
TSAN_BUILD="${OSKELO_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
SANITIZERS="${OSKELO_SANITIZERS:-1}"
WINDOWS_BUILD="${OSKELO_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
# The Linux suite's Windows-Linux transfer test runs the Windows agent of this tree (and fails
# rather than skips when it is missing).
export OSKELO_WINDOWS_BUILD_DIR="$WINDOWS_BUILD"

if [ "$(id -u)" -eq 0 ]; then
  NS=(unshare -n)
else
  NS=(unshare -rn)
fi
# Agents started by the tests never reach the desktop's own session bus (their tray icons would
# appear on the user's panel); the tray tests start private buses of their own.
export DBUS_SESSION_BUS_ADDRESS=disabled:
in_namespace() {
  OSKELO_TEST_ALLOW_LOOPBACK=1 "${NS[@]}" sh -c 'ip link set lo up && exec "$@"' sh "$@"
}


# A sanitizer tree (DIR, the sanitizers, the optimisation level): everything but the benchmarks,
# the WebRTC stack in third_party/ included, with line tables for the reports.
build_sanitized() {
  if [ ! -f "$1/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKELO_BENCHMARKS=OFF \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="$3 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$3 -g1" \
      -DOSKELO_SANITIZE="$2"
  fi
  cmake --build "$1" -j"$(nproc)"
}
build_fuzz() {
  if [ ! -f "$FUZZ_BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT/tests/fuzz" -B "$FUZZ_BUILD" -DCMAKE_CXX_COMPILER=clang++
  fi
  cmake --build "$FUZZ_BUILD" -j"$(nproc)"
}

# The ThreadSanitizer tree builds at the lowest priority from here on, in its own process group
# (ended if this script ends first): it takes what the Windows build and the suites below leave
# of the cores, and barely slows them.
tsan_build=
if [ "$SANITIZERS" != 0 ]; then
  mkdir -p "$TSAN_BUILD"
  set -m
  (renice -n 19 "$BASHPID" >/dev/null && quietly "$TSAN_BUILD/build.log" build_sanitized "$TSAN_BUILD" thread -O1) &
  tsan_build=$!
  set +m
  trap '[ -z "$tsan_build" ] || kill -- -"$tsan_build" 2>/dev/null || true' EXIT
fi
bash "$ROOT/scripts/build-windows.sh"

failed=()
in_namespace ctest --test-dir "$BUILD" --output-on-failure -j8 -LE netbed || failed+=(tests)
# The simulated networks (NAT homes, TURN servers) make namespaces of their own: outside the
# loopback-only one (each skips but as root).
ctest --test-dir "$BUILD" --output-on-failure -L netbed || failed+=(netbed-tests)
# Under load Wine now and then ends a test program before it prints anything; a failed test there
# gets one more run (a test that fails twice fails the command).
in_namespace bash "$ROOT/scripts/windows-tests.sh" "$WINDOWS_BUILD" -j8 --repeat until-pass:2 ||
  failed+=(windows-tests)

if [ "$SANITIZERS" != 0 ]; then
  mkdir -p "$ASAN_BUILD" "$FUZZ_BUILD"
  # Unoptimised: it compiles in two thirds of the time at -O1, and its suite takes as long (its
  # processor time doubles, but the suite waits on its longest transfers). ThreadSanitizer keeps
  # -O1: unoptimised, its suite would cost more than its build saves.
  quietly "$ASAN_BUILD/build.log" build_sanitized "$ASAN_BUILD" address,undefined -O0
  quietly "$FUZZ_BUILD/build.log" build_fuzz

  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
  # Left to the normal build: the browser test (minutes under the sanitizers, and its C++ paths
  # are the API and agent-to-agent tests').
  NORMAL_ONLY='^browser$'
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
    in_namespace ctest --test-dir "$ASAN_BUILD" --output-on-failure -j8 -E "$NORMAL_ONLY" ||
    failed+=(sanitizer-tests)

  ctest --test-dir "$FUZZ_BUILD" --output-on-failure -j4 || failed+=(fuzz)

  # ThreadSanitizer: the same tests as above. The suppressions name frames inside third-party
  # code only. A report fails the command at once; a test that failed without one (a connection's
  # time limit missed by the slowed peers) gets one more run.
  if wait "$tsan_build"; then
    tsan_build=
    tsan_tests() {
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/sanitizers/tsan.supp" \
        in_namespace ctest --test-dir "$TSAN_BUILD" --output-on-failure -j8 "$@"
    }
    if ! tsan_tests -E "$NORMAL_ONLY"; then
      if grep -q "WARNING: ThreadSanitizer" "$TSAN_BUILD/Testing/Temporary/LastTest.log"; then
        failed+=(thread-sanitizer-tests)
      elif ! tsan_tests --rerun-failed; then
        failed+=(thread-sanitizer-tests)
      fi
    fi
  else
    tsan_build=
    failed+=(thread-sanitizer-build)
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "test: failed: ${failed[*]}" >&2
  exit 1
fi
