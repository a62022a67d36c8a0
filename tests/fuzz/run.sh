#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each: run.sh SECONDS BUILD_DIR [TARGET...] (all by default).
# Each starts from its corpus in the repository (tests/fuzz/corpus/TARGET) and keeps the inputs it
# finds in BUILD_DIR/corpus/TARGET, so repeated runs by hand go on from where the last stopped.
# A failing input is written as BUILD_DIR/artifacts/TARGET-crash-*; the run then fails.
set -euo pipefail

seconds="$1"
build="$2"
shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ $# -eq 0 ]; then
  # every target that was built
  for source in "$here"/*_fuzz.cpp; do
    name="$(basename "$source" .cpp)"
    [ -x "$build/$name" ] && set -- "$@" "$name"
  done
fi

mkdir -p "$build/artifacts"
for target in "$@"; do
  found="$build/corpus/$target"
  mkdir -p "$found"
  echo "fuzz: $target for ${seconds}s" >&2
  "$build/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$found" "$here/corpus/$target"
done
