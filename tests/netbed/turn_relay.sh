#!/usr/bin/env bash
# Moves a file agent to agent between two homes of a small simulated internet, every packet inside
# network namespaces this script makes (documentation addresses only) and removes again:
#
#   public 203.0.113.0/24: coturn's turnserver and oskelo-signal on 203.0.113.1, a dead STUN
#     server on 203.0.113.2 (its datagrams are dropped);
#   home A 192.0.2.0/24 behind router 203.0.113.10: symmetric NAT (a random port per destination);
#   homes B 198.51.100.0/25 and C 198.51.100.128/25 behind routers 203.0.113.20 and .30: NAT that
#     keeps the source port;
#   every router drops each new connection coming in from the public side.
#   The public network routes everything else to a link where it is lost, as the internet
#   loses datagrams sent to a home's private address.
#
# The TURN server grants allocations of 1 s only and lets its nonces go stale after 1 s, so a
# relayed transfer lasts past both: the client has to refresh by the lifetime the server granted
# and retry each request answered 438 (Stale Nonce) with the new nonce.
#
# Usage: turn_relay.sh BUILD_DIR [CASE...]; cases (all by default):
#   relay     A sends 192 MiB to B with TURN over UDP offered (long-term credentials): no direct
#             path exists (A's mapping changes with each destination, B lets nothing unsolicited
#             in), so the file goes through the relay
#   twostun   B sends to C five times, a dead STUN server listed before a live one and no TURN
#             server: the reflexive addresses from the live server are needed (one picked at
#             random left a side without them half the time)
#   realloc   a lone ICE agent in A (tests' turn_reallocation) allocates, the TURN server is
#             restarted and so loses the allocation: the agent has to make a new one
#   browser   B sends to the receive page in headless chromium in A, TURN offered: the page's
#             relay candidates carry the file. Skipped without node, chromium, tests/browser's
#             playwright-core, or a signal server that hands TURN credentials over beside the
#             URL (-ice-user, -ice-credential: browsers take none inside the URL)
# Needs root, turnserver, nft, curl and jq; prints "SKIP: ..." and exits 77 without them.
# Prints per transfer the set-up time (request until the first bytes are counted, to within
# the 50 ms of polling) and the throughput from then on. KEEP_WORK=1 keeps the logs,
# CAPTURE=1 also records the TURN server's traffic, OSKELO_WEBRTC_LOG=1 asks the agents for
# the stack's warnings.
set -euo pipefail

BUILD="$(cd "${1:?usage: turn_relay.sh BUILD_DIR [CASE...]}" && pwd)"
shift
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(relay twostun realloc browser)

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() { echo "SKIP: $*"; exit 77; }
[ "${OSKELO_TEST_ALLOW_LOOPBACK:-}" != 1 ] || skip "runs outside the loopback-only namespace (ctest -L netbed, as root)"
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
command -v turnserver >/dev/null || skip "turnserver (coturn) is not installed"
command -v nft >/dev/null || skip "nft (nftables) is not installed"
command -v curl >/dev/null || skip "curl is not installed"
command -v jq >/dev/null || skip "jq is not installed"
[ -x "$BUILD/oskelo-agent" ] && [ -x "$BUILD/oskelo-signal" ] || skip "no agent or signal server in $BUILD"

# The longest a transfer or a start may take (bounded waits only).
LIMIT_S=40

ID="otr$$"
PUB="${ID}pub" RA="${ID}ra" HA="${ID}ha" RB="${ID}rb" HB="${ID}hb" RC="${ID}rc" HC="${ID}hc"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/oskelo-turn-relay.XXXXXX")"
PIDS=()

cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$HA" "$HB" "$HC" "$RA" "$RB" "$RC" "$PUB"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap "exit 143" TERM INT

# (Programs left running are started with `ip netns exec` itself, which becomes the program, so
# that the PIDs kept are theirs.)
in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# ---------------------------------------------------------------------------------------------
# The network.
for ns in "$PUB" "$RA" "$HA" "$RB" "$HB" "$RC" "$HC"; do
  ip netns add "$ns"
  in_ns "$ns" ip link set lo up
done
in_ns "$PUB" ip link add br0 type bridge
in_ns "$PUB" ip link set br0 up
in_ns "$PUB" ip addr add 203.0.113.1/24 dev br0
in_ns "$PUB" ip addr add 203.0.113.2/24 dev br0
in_ns "$PUB" ip link add sink0 type veth peer name sink1
in_ns "$PUB" ip link set sink0 up
in_ns "$PUB" ip link set sink1 up
in_ns "$PUB" ip route add default dev sink0
in_ns "$PUB" nft -f - <<'EOF'
table inet deadstun {
  chain input { type filter hook input priority 0; policy accept; ip daddr 203.0.113.2 drop; }
}
EOF

# router NAME HOST WAN_ADDR ROUTER_LAN_ADDR HOST_LAN_ADDR PREFIX_LEN NAT_EXPR
router() {
  local r="$1" h="$2" wan="$3" rlan="$4" hlan="$5" len="$6" nat="$7"
  ip link add wan netns "$r" type veth peer name "p-$r" netns "$PUB"
  in_ns "$PUB" ip link set "p-$r" master br0 up
  ip link add lan netns "$r" type veth peer name eth0 netns "$h"
  in_ns "$r" ip addr add "$wan/24" dev wan
  in_ns "$r" ip addr add "$rlan/$len" dev lan
  in_ns "$r" ip link set wan up
  in_ns "$r" ip link set lan up
  in_ns "$r" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$h" ip addr add "$hlan/$len" dev eth0
  in_ns "$h" ip link set eth0 up
  in_ns "$h" ip route add default via "$rlan"
  in_ns "$r" nft -f - <<EOF
table ip nat {
  chain post { type nat hook postrouting priority srcnat; policy accept; oifname "wan" $nat; }
}
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }
}
EOF
}
router "$RA" "$HA" 203.0.113.10 192.0.2.1 192.0.2.2 24 "masquerade random,fully-random"
router "$RB" "$HB" 203.0.113.20 198.51.100.1 198.51.100.2 25 "masquerade"
router "$RC" "$HC" 203.0.113.30 198.51.100.129 198.51.100.130 25 "masquerade"

# A capture of the public network for a look with tshark (KEEP_WORK=1 CAPTURE=1).
if [ "${CAPTURE:-0}" = 1 ] && command -v tcpdump >/dev/null; then
  ip netns exec "$PUB" tcpdump -q -i br0 -w "$WORK/public.pcap" udp port 3478 >/dev/null 2>&1 &
  PIDS+=($!)
fi

# ---------------------------------------------------------------------------------------------
# The TURN server (long-term credentials user/password), in the foreground of its own process.
cat >"$WORK/turnserver.conf" <<EOF
listening-ip=203.0.113.1
relay-ip=203.0.113.1
listening-port=3478
min-port=49152
max-port=49999
lt-cred-mech
user=user:password
realm=oskelo.test
fingerprint
no-tls
no-dtls
no-tcp
no-tcp-relay
no-cli
no-rfc5780
no-stun-backward-compatibility
simple-log
log-file=$WORK/turnserver.log
pidfile=$WORK/turnserver.pid
userdb=$WORK/turnserver.db
# Allocations live 1 s unless refreshed: a client has to refresh by the lifetime the server
# grants, not the one it asked for, or a relayed transfer stops when its allocation runs out.
max-allocate-lifetime=1
# Nonces go stale after 1 s: the refreshes and permissions are answered 438 (Stale Nonce) again
# and again, and the client has to retry each with the new nonce.
stale-nonce=1
EOF
start_turn() {
  ip netns exec "$PUB" turnserver -c "$WORK/turnserver.conf" -v >>"$WORK/turnserver.out" 2>&1 &
  TURN_PID=$!
  PIDS+=("$TURN_PID")
}
start_turn

wait_for() {  # SECONDS CMD...: runs CMD every 0.1 s until it succeeds
  local limit=$(( $1 * 10 )); shift
  local i
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
turn_listening() { in_ns "$PUB" ss -lun | grep -q '203.0.113.1:3478'; }
wait_for 10 turn_listening || { cat "$WORK/turnserver.out"; echo "FAIL: turnserver did not start"; exit 1; }

# TURN credentials: handed over beside the URL where the signal server can (-ice-user and
# -ice-credential), else inside the URL, which the agents read but browsers do not.
if "$BUILD/oskelo-signal" -h 2>&1 | grep -q -- '-ice-credential'; then
  SIGNAL_TURN_AUTH=(-ice-user user -ice-credential password)
  TURN_URL="turn:203.0.113.1:3478?transport=udp"
else
  SIGNAL_TURN_AUTH=()
  TURN_URL="turn:user:password@203.0.113.1:3478?transport=udp"
fi

# ---------------------------------------------------------------------------------------------
# One case: a signal server handing ICE_URLS (comma-separated) over, a sender agent in one home
# and a receiver agent in another; each of ROUNDS files must arrive as it was sent.
signal_port=8000
run_case() {
  local name="$1" ice="$2" sender_ns="$3" receiver_ns="$4" rounds="$5" kib="$6"
  local dir="$WORK/$name"
  mkdir -p "$dir"
  signal_port=$((signal_port + 1))
  local base="http://203.0.113.1:$signal_port"

  local auth=()
  [[ "$ice" != *turn:* ]] || auth=("${SIGNAL_TURN_AUTH[@]}")
  ip netns exec "$PUB" "$BUILD/oskelo-signal" -listen "203.0.113.1:$signal_port" -ice "$ice" "${auth[@]}" \
    >"$dir/signal.log" 2>&1 &
  PIDS+=($!)
  signal_up() { in_ns "$PUB" curl -s -o /dev/null "$base/"; }
  wait_for 10 signal_up || { echo "FAIL $name: the signal server did not start"; return 1; }

  # start_agent SIDE NS: an agent with a folder of its own; sets PORT_<SIDE>
  start_agent() {
    local side="$1" ns="$2"
    local root="$dir/$side"
    mkdir -p "$root/share" "$root/run"
    ln "$BUILD/oskelo-agent" "$root/oskelo-agent" 2>/dev/null || cp "$BUILD/oskelo-agent" "$root/oskelo-agent"
    # The agents of this network bind to no loopback address (unlike the loopback-only tests').
    env -u OSKELO_TEST_ALLOW_LOOPBACK DISPLAY= WAYLAND_DISPLAY= XDG_RUNTIME_DIR="$root/run" \
      DBUS_SESSION_BUS_ADDRESS=disabled: OSKELO_WEBRTC_LOG="${OSKELO_WEBRTC_LOG:-}" \
      ip netns exec "$ns" "$root/oskelo-agent" -dir "$root/share" -url "$base" \
      -ws "ws://203.0.113.1:$signal_port/ws" >"$root/agent.log" 2>&1 &
    PIDS+=($!)
    local port="" i
    for ((i = 0; i < 100; i++)); do
      port="$(sed -n 's|^Панель управления: http://127.0.0.1:\([0-9]*\).*|\1|p' "$root/agent.log" | head -1)"
      [ -n "$port" ] && break
      sleep 0.1
    done
    [ -n "$port" ] || { echo "FAIL $name: the $side agent printed no dashboard address"; cat "$root/agent.log"; return 1; }
    printf -v "PORT_$side" %s "$port"
  }
  start_agent S "$sender_ns" || return 1
  local browser_ns="" downloads=""
  if [[ "$receiver_ns" == browser:* ]]; then
    browser_ns="${receiver_ns#browser:}"
  else
    start_agent R "$receiver_ns" || return 1
    downloads="$(sed -n 's|^Папка загрузок: ||p' "$dir/R/agent.log" | head -1)"
  fi

  local round
  for ((round = 1; round <= rounds; round++)); do
    local file="payload$round.bin"
    head -c "$((kib * 1024))" /dev/urandom >"$dir/$file"
    local want
    want="$(sha256sum <"$dir/$file" | cut -d' ' -f1)"
    mv "$dir/$file" "$dir/S/share/$file"

    local link="" i
    for ((i = 0; i < LIMIT_S * 10; i++)); do
      link="$(in_ns "$sender_ns" curl -sf "http://127.0.0.1:$PORT_S/api/state" |
        jq -r ".files[] | select(.name==\"$file\") | .link" 2>/dev/null || true)"
      [ -n "$link" ] && [ "$link" != null ] && break
      sleep 0.1
    done
    [ -n "$link" ] && [ "$link" != null ] || { echo "FAIL $name: the sender announced no link for $file"; return 1; }

    local t0 t1 tf="" id job="" status=""
    t0="$(date +%s.%N)"
    if [ -n "$browser_ns" ]; then
      # The page gets its file as a person's browser would; the link names the signal server.
      local got
      got="$(env -u OSKELO_TEST_ALLOW_LOOPBACK HOME="$dir" ip netns exec "$browser_ns" \
        node "$HERE/browser_receive.mjs" "$link" "$LIMIT_S" 2>"$dir/browser.log" | tail -1)"
      t1="$(date +%s.%N)"
      if [ "$got" != "$want" ]; then
        echo "FAIL $name: the receive page got ${got:-nothing} (sent sha256 $want)"
        return 1
      fi
      awk -v n="$name" -v r="$round" -v t0="$t0" -v t1="$t1" -v kib="$kib" \
        'BEGIN { s = t1 - t0; printf "%s #%d: %d KiB in %.2f s from opening the page to the end (%.1f MiB/s)\n", n, r, kib, s, kib / 1024 / s }'
      continue
    fi
    id="$(in_ns "$receiver_ns" curl -sf -H 'Content-Type: application/json' -d "{\"token\":\"$link\"}" \
      "http://127.0.0.1:$PORT_R/api/receive" | jq -r .id)"
    for ((i = 0; i < LIMIT_S * 20; i++)); do
      job="$(in_ns "$receiver_ns" curl -sf "http://127.0.0.1:$PORT_R/api/state" |
        jq -c ".downloads[] | select(.id==\"$id\")" 2>/dev/null || true)"
      status="$(jq -r .status <<<"$job" 2>/dev/null || true)"
      if [ -z "$tf" ] && [ "$(jq -r '.received // 0' <<<"$job" 2>/dev/null || echo 0)" != 0 ]; then
        tf="$(date +%s.%N)"
      fi
      case "$status" in done|error|cancelled) break ;; esac
      sleep 0.05
    done
    t1="$(date +%s.%N)"
    [ -n "$tf" ] || tf="$t1"
    if [ "$status" != done ]; then
      echo "FAIL $name: download $round of $rounds ended as \"$status\": $job"
      return 1
    fi
    [ -f "$downloads/$file" ] || { echo "FAIL $name: no $file in the download folder \"$downloads\""; return 1; }
    local got
    got="$(sha256sum <"$downloads/$file" | cut -d' ' -f1)"
    if [ "$got" != "$want" ]; then
      echo "FAIL $name: $file arrived changed (sha256 $got, sent $want)"
      return 1
    fi
    awk -v n="$name" -v r="$round" -v t0="$t0" -v tf="$tf" -v t1="$t1" -v kib="$kib" \
      'BEGIN { s = t1 - tf; printf "%s #%d: %d KiB, set-up %.2f s, then %.2f s", n, r, kib, tf - t0, s;
               if (s >= 0.5) printf " (%.1f MiB/s)", kib / 1024 / s; printf "\n" }'
  done
  return 0
}

# The TURN server loses the allocation of a lone ICE agent in home A (it is restarted): the agent
# has to make a new one.
realloc_case() {
  local program="$BUILD/turn_reallocation" dir="$WORK/realloc"
  [ -x "$program" ] || { echo "realloc: skipped (no $program)"; return 0; }
  mkdir -p "$dir"
  mkfifo "$dir/in"
  ip netns exec "$HA" "$program" 203.0.113.1 3478 user password <"$dir/in" >"$dir/out" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  exec 3>"$dir/in"
  allocated() { grep -q '^allocated$' "$dir/out"; }
  if ! wait_for 10 allocated; then
    exec 3>&-
    echo "FAIL realloc: no first allocation: $(tail -3 "$dir/out")"
    return 1
  fi
  kill "$TURN_PID"
  wait "$TURN_PID" 2>/dev/null || true
  start_turn
  wait_for 10 turn_listening || { exec 3>&-; echo "FAIL realloc: turnserver did not start again"; return 1; }
  local t0 t1 rc=0
  t0="$(date +%s.%N)"
  echo go >&3
  exec 3>&-
  wait "$pid" || rc=$?
  t1="$(date +%s.%N)"
  if [ "$rc" != 0 ]; then
    echo "FAIL realloc: $(tail -3 "$dir/out")"
    return 1
  fi
  awk -v t0="$t0" -v t1="$t1" 'BEGIN { printf "realloc: a new allocation %.2f s after the server lost the first\n", t1 - t0 }'
}

failed=()
for c in "${CASES[@]}"; do
  case "$c" in
    relay) run_case relay "$TURN_URL" "$HA" "$HB" 1 196608 || failed+=(relay) ;;
    browser)
      if [ ${#SIGNAL_TURN_AUTH[@]} -eq 0 ]; then
        echo "browser: skipped (the signal server hands no TURN credentials over)"
      elif command -v node >/dev/null && command -v chromium >/dev/null && [ -d "$HERE/../browser/node_modules/playwright-core" ]; then
        run_case browser "$TURN_URL" "$HB" "browser:$HA" 1 16384 || failed+=(browser)
      else
        echo "browser: skipped (no node, chromium or playwright-core)"
      fi ;;
    realloc) realloc_case || failed+=(realloc) ;;
    twostun) run_case twostun "stun:203.0.113.2:3478,stun:203.0.113.1:3478" "$HB" "$HC" 5 4096 || failed+=(twostun) ;;
    *) echo "unknown case $c"; failed+=("$c") ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAIL: ${failed[*]}"
  exit 1
fi
echo "PASS"
