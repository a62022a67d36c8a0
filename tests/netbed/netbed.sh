#!/usr/bin/env bash
# A simulated internet of network namespaces for transfers between real peers, torn down when the
# command it runs ends (or this script is stopped):
#
#   public   bridge 203.0.113.0/24 with the signaling addresses 203.0.113.20-29 (left to the
#            command), a TURN server with a shared secret on 203.0.113.3 (STUN and TURN on UDP
#            and TCP 3478, TURN over TLS on 5349, certificate from a test CA) and one with a
#            fixed user on 203.0.113.4 (UDP and TCP 3478)
#   routers  one per home, 203.0.113.(10+N) outside, nftables inside: every kind drops new
#            connections from outside, as home routers do
#              keep       masquerade that keeps the source port (endpoint-independent mapping)
#              symmetric  masquerade with fully random ports (a new port for every destination)
#              tcponly    masquerade, and only TCP to 443, 3478 and 5349 goes out
#   homes    one host each, 198.51.100.(16N+2)/28 behind its router
#
# Usage: netbed.sh [options] -- COMMAND [ARG...]
#   --home NAME:KIND      a home (repeatable; default pk1:keep pk2:keep sym1:symmetric
#                         sym2:symmetric fw1:tcponly fw2:tcponly)
#   --delay NAME=MS[+J]   delay each way on the home's outside link, with jitter J (vde2's
#                         wirefilter; NAME "all" for every home)
#   --loss NAME=N         drop N of every 1000 UDP packets each way through the home's router
#   --no-turn             start no TURN servers
# COMMAND runs in this script's namespace with the bed described in its environment:
#   NETBED_DIR (a temp folder, removed afterwards), NETBED_PUBLIC (the public namespace),
#   NETBED_HOMES (names), NETBED_NS_<NAME>, NETBED_ADDR_<NAME>, NETBED_KIND_<NAME>,
#   NETBED_SIGNAL_ADDRS (free public addresses for signaling servers), NETBED_TURN_SECRET,
#   NETBED_TURN_USER, NETBED_TURN_PASSWORD, NETBED_TURN_SECRET_ADDR, NETBED_TURN_USER_ADDR,
#   NETBED_CA (the test CA's certificate, PEM).
# The script's exit status is the command's (2 for a usage error, 3 when the bed could not be
# built). Needs root, iproute2, nftables, coturn and vde2 (for --delay). Every namespace name
# starts with "nb<pid>x": a run finds and removes what an earlier run whose process is gone left.
# Traffic stays inside these namespaces: a packet for any other address is swallowed silently.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

HOMES=()
declare -A DELAY=() LOSS=()
TURN=1
while [ $# -gt 0 ]; do
  case "$1" in
    --home) HOMES+=("${2:?}"); shift 2 ;;
    --delay) DELAY["${2%%=*}"]="${2#*=}"; shift 2 ;;
    --loss) LOSS["${2%%=*}"]="${2#*=}"; shift 2 ;;
    --no-turn) TURN=0; shift ;;
    --) shift; break ;;
    -h|--help) usage ;;
    *) echo "netbed: unknown option $1" >&2; usage ;;
  esac
done
[ $# -gt 0 ] || usage
[ ${#HOMES[@]} -gt 0 ] || HOMES=(pk1:keep pk2:keep sym1:symmetric sym2:symmetric fw1:tcponly fw2:tcponly)
[ ${#HOMES[@]} -le 15 ] || { echo "netbed: at most 15 homes" >&2; exit 2; }
for spec in "${HOMES[@]}"; do
  case "${spec#*:}" in keep|symmetric|tcponly) ;; *) echo "netbed: unknown kind in $spec" >&2; exit 2 ;; esac
  [[ "${spec%%:*}" =~ ^[a-z][a-z0-9]{0,7}$ ]] || { echo "netbed: home names are [a-z][a-z0-9]{0,7}: $spec" >&2; exit 2; }
done
for name in "${!DELAY[@]}"; do
  [[ "${DELAY[$name]}" =~ ^[0-9]+(\+[0-9]+)?$ ]] || { echo "netbed: --delay $name=MS[+JITTER]" >&2; exit 2; }
done
for name in "${!LOSS[@]}"; do
  [[ "${LOSS[$name]}" =~ ^[0-9]+$ ]] && [ "${LOSS[$name]}" -le 1000 ] || { echo "netbed: --loss $name=0..1000" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "netbed: needs root" >&2; exit 3; }
for tool in ip nft openssl; do
  command -v "$tool" >/dev/null || { echo "netbed: $tool is missing (scripts/setup.sh installs it)" >&2; exit 3; }
done
[ "$TURN" = 0 ] || command -v turnserver >/dev/null || { echo "netbed: turnserver is missing" >&2; exit 3; }
[ ${#DELAY[@]} -eq 0 ] || command -v wirefilter >/dev/null || { echo "netbed: vde2 is missing" >&2; exit 3; }

# Ends every process inside a namespace of ours, then the namespace.
remove_namespace() {
  local ns=$1 pids
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}

# What a run that is gone left behind.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^nb[0-9]+x' || true); do
  owner=${ns#nb}; owner=${owner%%x*}
  [ -d "/proc/$owner" ] || remove_namespace "$ns"
done

PREFIX="nb$$x$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')"
DIR=$(mktemp -d "${TMPDIR:-/tmp}/netbed.XXXXXX")
NAMESPACES=()
cleanup() {
  local ns
  for ns in "${NAMESPACES[@]}"; do remove_namespace "$ns"; done
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "netbed: $*" >&2; exit 3; }
new_namespace() {
  ip netns add "$1" || fail "cannot make namespace $1"
  NAMESPACES+=("$1")
  ip -n "$1" link set lo up
  # IPv4 only: no link-local IPv6 candidates that lead nowhere.
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

PUB="$PREFIX-pub"
SIGNAL_ADDRS=(203.0.113.20 203.0.113.21 203.0.113.22 203.0.113.23 203.0.113.24
              203.0.113.25 203.0.113.26 203.0.113.27 203.0.113.28 203.0.113.29)
TURN_SECRET_ADDR=203.0.113.3
TURN_USER_ADDR=203.0.113.4
new_namespace "$PUB"
ip -n "$PUB" link add br0 type bridge
ip -n "$PUB" link set br0 up
for a in 203.0.113.2 "$TURN_SECRET_ADDR" "$TURN_USER_ADDR" "${SIGNAL_ADDRS[@]}"; do
  ip -n "$PUB" addr add "$a/24" dev br0
done
# Packets to anywhere else vanish without a word, as a private address does somewhere on the
# internet (a veth pair with nothing behind it swallows them): with no route the sender would hear
# at once that there is none, and a TURN server ends the allocation of a client whose peer it
# cannot send to.
sink_default_route() {
  ip -n "$1" link add sink type veth peer name sinkend
  ip -n "$1" link set sinkend up
  ip -n "$1" link set sink up
  ip -n "$1" neigh add 192.0.2.1 lladdr 02:00:00:00:00:01 dev sink nud permanent
  ip -n "$1" route add default via 192.0.2.1 dev sink onlink
}
sink_default_route "$PUB"

# The outside link of home number $1 gets delay $2 (MS[+JITTER]): the router's end leaves the
# public bridge for a bridge of its own with tap A; tap B joins the public bridge; wirefilter
# carries frames between A's switch and B both ways.
delay_link() {
  local n=$1 spec=$2 ms jitter=0
  ms=${spec%%+*}
  [[ "$spec" == *+* ]] && jitter=${spec#*+}
  ip -n "$PUB" link set "w$n" nomaster
  ip -n "$PUB" link add "d$n" type bridge
  ip -n "$PUB" link set "d$n" up
  ip -n "$PUB" link set "w$n" master "d$n"
  ip -n "$PUB" tuntap add "ta$n" mode tap
  ip -n "$PUB" tuntap add "tb$n" mode tap
  ip -n "$PUB" link set "ta$n" master "d$n" up
  ip -n "$PUB" link set "tb$n" master br0 up
  ip netns exec "$PUB" vde_switch --daemon --hub --tap "ta$n" --sock "$DIR/vde$n" \
    </dev/null >"$DIR/vde$n.log" 2>&1 || fail "vde_switch for link $n did not start"
  local wf="wirefilter -v $DIR/vde$n:tap://tb$n -d $ms"
  [ "$jitter" = 0 ] || wf="$wf+$jitter"
  ip netns exec "$PUB" setsid -f sh -c "sleep infinity | $wf" </dev/null >"$DIR/wirefilter$n.log" 2>&1
}

router_rules() {
  local kind=$1 loss=$2 out nat
  out='iifname "lan" accept'
  nat='masquerade'
  case "$kind" in
    symmetric) nat='masquerade fully-random' ;;
    tcponly) out='iifname "lan" tcp dport { 443, 3478, 5349 } accept' ;;
  esac
  cat <<EOF
table inet netbed {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    $out
  }
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "wan" $nat
  }
EOF
  if [ "$loss" -gt 0 ]; then
    cat <<EOF
  chain loss {
    type filter hook forward priority -10;
    meta l4proto udp numgen random mod 1000 < $loss drop
  }
EOF
  fi
  echo "}"
}

HOME_NAMES=()
n=0
for spec in "${HOMES[@]}"; do
  n=$((n + 1))
  name=${spec%%:*}
  kind=${spec#*:}
  HOME_NAMES+=("$name")
  router="$PREFIX-r$n"
  home="$PREFIX-$name"
  new_namespace "$router"
  new_namespace "$home"
  ip -n "$router" link add wan type veth peer name "w$n" netns "$PUB"
  ip -n "$PUB" link set "w$n" master br0 up
  ip -n "$router" addr add "203.0.113.$((10 + n))/24" dev wan
  ip -n "$router" link set wan up
  ip -n "$router" link add lan type veth peer name eth0 netns "$home"
  ip -n "$router" addr add "198.51.100.$((16 * n + 1))/28" dev lan
  ip -n "$router" link set lan up
  ip -n "$home" addr add "198.51.100.$((16 * n + 2))/28" dev eth0
  ip -n "$home" link set eth0 up
  ip -n "$home" route add default via "198.51.100.$((16 * n + 1))"
  sink_default_route "$router"
  ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
  loss=${LOSS[$name]:-${LOSS[all]:-0}}
  router_rules "$kind" "$loss" | ip netns exec "$router" nft -f - || fail "nftables refused the rules of $name"
  d=${DELAY[$name]:-${DELAY[all]:-}}
  [ -z "$d" ] || delay_link "$n" "$d"
  upper=${name^^}
  export "NETBED_NS_$upper=$home" "NETBED_ADDR_$upper=198.51.100.$((16 * n + 2))" "NETBED_KIND_$upper=$kind"
done

# The test CA and the TURN servers.
TURN_SECRET=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
TURN_USER=oskelo
TURN_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
if [ "$TURN" = 1 ]; then
  (
    cd "$DIR"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -keyout ca.key -out ca.crt -subj "/CN=Oskelo test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout turn.key -out turn.csr -subj "/CN=$TURN_SECRET_ADDR"
    printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
      "$TURN_SECRET_ADDR" >turn.ext
    openssl x509 -req -in turn.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile turn.ext -out turn.crt
  ) >"$DIR/ca.log" 2>&1 || fail "the test CA: $(cat "$DIR/ca.log")"
  common="realm=oskelo.test
fingerprint
no-cli
no-dtls
no-multicast-peers
no-software-attribute
simple-log
min-port=49152
max-port=65535"
  cat >"$DIR/turn-secret.conf" <<EOF
listening-ip=$TURN_SECRET_ADDR
relay-ip=$TURN_SECRET_ADDR
listening-port=3478
tls-listening-port=5349
use-auth-secret
static-auth-secret=$TURN_SECRET
cert=$DIR/turn.crt
pkey=$DIR/turn.key
userdb=$DIR/turn-secret.db
pidfile=$DIR/turn-secret.pid
log-file=$DIR/turn-secret.log
$common
EOF
  cat >"$DIR/turn-user.conf" <<EOF
listening-ip=$TURN_USER_ADDR
relay-ip=$TURN_USER_ADDR
listening-port=3478
no-tls
lt-cred-mech
user=$TURN_USER:$TURN_PASSWORD
userdb=$DIR/turn-user.db
pidfile=$DIR/turn-user.pid
log-file=$DIR/turn-user.log
$common
EOF
  for which in secret user; do
    ip netns exec "$PUB" setsid -f turnserver -c "$DIR/turn-$which.conf" --no-stdout-log \
      </dev/null >"$DIR/turn-$which.out" 2>&1
  done
  ready=
  for _ in $(seq 100); do
    listening=$(ip netns exec "$PUB" ss -Hltn)
    if grep -q "$TURN_SECRET_ADDR:5349" <<<"$listening" && grep -q "$TURN_SECRET_ADDR:3478" <<<"$listening" &&
       grep -q "$TURN_USER_ADDR:3478" <<<"$listening"; then
      ready=1
      break
    fi
    sleep 0.1
  done
  [ -n "$ready" ] || fail "turnserver did not start: $(cat "$DIR"/turn-*.out "$DIR"/turn-*.log 2>/dev/null | tail -20)"
fi

export NETBED_DIR="$DIR" NETBED_PUBLIC="$PUB" NETBED_HOMES="${HOME_NAMES[*]}" \
  NETBED_SIGNAL_ADDRS="${SIGNAL_ADDRS[*]}" NETBED_TURN_SECRET="$TURN_SECRET" \
  NETBED_TURN_USER="$TURN_USER" NETBED_TURN_PASSWORD="$TURN_PASSWORD" \
  NETBED_TURN_SECRET_ADDR="$TURN_SECRET_ADDR" NETBED_TURN_USER_ADDR="$TURN_USER_ADDR" \
  NETBED_CA="$DIR/ca.crt"
set +e
"$@"
rc=$?
set -e
exit "$rc"
