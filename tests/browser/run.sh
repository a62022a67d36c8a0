#!/usr/bin/env bash
# Runs every browser test (tests/browser/*.test.mjs) with node's test runner against the
# programs of a build folder. Usage: run.sh <build dir>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run.sh <build dir>}"
build="$(cd "$build" && pwd)"

cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  # Needs the registry: run it once before entering a loopback-only namespace.
  npm ci --no-audit --no-fund --loglevel=error
fi

if ! command -v chromium >/dev/null 2>&1; then
  echo "run.sh: chromium not found on PATH" >&2
  exit 1
fi
for prog in oskelo-agent oskelo-signal; do
  if [ ! -x "$build/$prog" ]; then
    echo "run.sh: $build/$prog is missing; build it first" >&2
    exit 1
  fi
done

export OSKELO_BUILD_DIR="$build"
export OSKELO_TEST_ALLOW_LOOPBACK=1

shopt -s nullglob
tests=(./*.test.mjs)
if [ ${#tests[@]} -eq 0 ]; then
  echo "run.sh: no browser tests found" >&2
  exit 1
fi
# One file at a time: each starts its own browser and agents.
exec node --test --test-concurrency=1 "${tests[@]}"
