#!/usr/bin/env bash
# The connection matrix (matrix.mjs) on a fresh simulated internet (netbed.sh), itself inside an
# empty network namespace of its own. Usage: run.sh <build dir> [matrix options]; NETBED_OPTIONS
# passes options to the bed (e.g. "--delay all=25 --loss pk2=5"). Exit 77 (skipped) without root
# or without the bed's tools.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build dir>}" && pwd)"
shift

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the network test bed needs root; skipped" >&2
  exit 77
fi
for tool in ip nft turnserver curl node chromium unshare; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run.sh: $tool is missing (scripts/setup.sh installs it); skipped" >&2
    exit 77
  fi
done
for prog in oskelo-agent oskelo-signal; do
  [ -x "$build/$prog" ] || { echo "run.sh: $build/$prog is missing; build it first" >&2; exit 1; }
done
[ -d "$here/../browser/node_modules/playwright-core" ] ||
  { echo "run.sh: tests/browser/node_modules is missing (scripts/setup.sh installs it)" >&2; exit 1; }

# shellcheck disable=SC2086
exec unshare -n bash "$here/netbed.sh" ${NETBED_OPTIONS:-} -- node "$here/matrix.mjs" "$build" "$@"
