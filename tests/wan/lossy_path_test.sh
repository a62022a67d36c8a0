#!/usr/bin/env bash
# A file crosses long paths with loss between two agents in network namespaces of their own
# (bench/wan_bench's bed: delay, random loss, loss in bursts) and must arrive whole: the
# transfer ends "done" and the saved file equals the shared one. No speed is asserted (the
# bench reports speed). Needs root and the network tools, and makes its own namespaces, so it
# runs outside the loopback-only namespace of the rest of the suite; skipped (77) elsewhere.
#   bash tests/wan/lossy_path_test.sh BUILD_DIR
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:?build directory}"
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
for tool in ip vde_switch wirefilter nft iperf3 ping jq curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
# Only loopback here: the loopback-only namespace of the suite, where this test does not run.
if [ -z "$(ip -o link show | awk -F': ' '$2 != "lo"')" ]; then
  echo "skipped: inside a loopback-only namespace (run outside it, as root)"; exit 77
fi
# 50 ms with 1 % random loss, then 50 ms with the link blacking out now and then.
exec bash "$ROOT/bench/wan_bench" --build "$BUILD" --check --runs 1 --paths "50:10:0:4 50:0:0:4:burst"
