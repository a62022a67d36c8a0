#!/usr/bin/env bash
# A file moves agent to agent when both agents sit behind a firewall that lets only TCP out (to
# ports 443, 3478 and 5349), through a TURN server reached over TCP and then over TLS. All in
# network namespaces of this test: a public one (203.0.113.10) with coturn and oskelo-signal, a
# router that masquerades and filters, and two homes, one agent in each. Prints the set-up time
# and the throughput of each relay. The TLS case also checks that a TURN server whose certificate
# the system does not trust is refused. Exits 77 (skipped) when not root or coturn, nftables or
# openssl are missing.
#   turn_relay_test.sh BUILD_DIR
set -u
BUILD="$(cd "${1:?build folder}" && pwd)"
NAME=turn_relay

[ "$(id -u)" -eq 0 ] || { echo "$NAME: skipped: needs root for network namespaces"; exit 77; }
for tool in turnserver nft openssl ip curl jq sha256sum; do
  command -v "$tool" >/dev/null || { echo "$NAME: skipped: $tool is missing"; exit 77; }
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/oskelo-turnstream.XXXXXX")"
NS="${TURN_RELAY_NS:-tstrm$$}"
PUB="$NS-pub" RTR="$NS-rtr" H1="$NS-h1" H2="$NS-h2"
SERVER_IP=203.0.113.10
TURN_USER=oskelo TURN_PASS=turnsecret
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in "$PUB" "$RTR" "$H1" "$H2"; do ip netns del "$n" 2>/dev/null; done
  if [ -n "${KEEP:-}" ]; then echo "$NAME: files kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
fail() {
  echo "$NAME: FAIL: $*" >&2
  for f in "$WORK"/*.log; do echo "--- $(basename "$f") (last lines)"; tail -n 25 "$f"; done >&2
  exit 1
}
in_ns() { local n="$1"; shift; ip netns exec "$n" "$@"; }  # not for `&`: the pid would be a subshell's
now_ms() { date +%s%3N; }

# --- the network: pub - router - home1, home2 ---
# (root in a user namespace of its own passes the check above but cannot add named namespaces)
ip netns add "$PUB" 2>/dev/null || { echo "$NAME: skipped: cannot create network namespaces"; exit 77; }
for n in "$RTR" "$H1" "$H2"; do ip netns add "$n" || fail "cannot create namespace $n"; done
for n in "$PUB" "$RTR" "$H1" "$H2"; do ip -n "$n" link set lo up; done
ip -n "$RTR" link add pub type veth peer name eth0 netns "$PUB"
ip -n "$RTR" link add home1 type veth peer name eth0 netns "$H1"
ip -n "$RTR" link add home2 type veth peer name eth0 netns "$H2"
ip -n "$RTR" addr add 203.0.113.1/24 dev pub
ip -n "$RTR" addr add 192.168.1.1/24 dev home1
ip -n "$RTR" addr add 192.168.2.1/24 dev home2
ip -n "$PUB" addr add "$SERVER_IP/24" dev eth0
ip -n "$H1" addr add 192.168.1.2/24 dev eth0
ip -n "$H2" addr add 192.168.2.2/24 dev eth0
for l in pub home1 home2; do ip -n "$RTR" link set "$l" up; done
for n in "$PUB" "$H1" "$H2"; do ip -n "$n" link set eth0 up; done
ip -n "$PUB" route add default via 203.0.113.1  # as a server on the internet has
ip -n "$H1" route add default via 192.168.1.1
ip -n "$H2" route add default via 192.168.2.1
in_ns "$RTR" sysctl -qw net.ipv4.ip_forward=1
# Only new TCP connections to 443, 3478 and 5349 leave the homes; no UDP at all, and nothing
# between the homes.
in_ns "$RTR" nft -f - <<'EOF' || fail "nftables rules refused"
table inet firewall {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname { "home1", "home2" } oifname "pub" meta l4proto tcp tcp dport { 443, 3478, 5349 } ct state new accept
  }
}
table ip nat {
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "pub" masquerade
  }
}
EOF

# --- a test CA, the TURN server's certificate, and a CA the agents do not trust ---
mkca() {  # name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Oskelo test CA $1" -keyout "$WORK/$1.key" -out "$WORK/$1.crt" 2>/dev/null
}
mkca ca || fail "openssl: no CA"
mkca other || fail "openssl: no second CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$SERVER_IP" \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null || fail "openssl: no request"
printf 'subjectAltName=IP:%s\n' "$SERVER_IP" >"$WORK/san.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 2 -extfile "$WORK/san.ext" -out "$WORK/server.crt" 2>/dev/null || fail "openssl: no certificate"

# --- coturn, by hand, everything in the work folder ---
cat >"$WORK/turnserver.conf" <<EOF
listening-ip=$SERVER_IP
relay-ip=$SERVER_IP
listening-port=3478
tls-listening-port=5349
min-port=49152
max-port=49999
lt-cred-mech
user=$TURN_USER:$TURN_PASS
realm=oskelo.test
fingerprint
cert=$WORK/server.crt
pkey=$WORK/server.key
no-cli
no-dtls
no-multicast-peers
userdb=$WORK/turndb
pidfile=$WORK/turnserver.pid
log-file=stdout
simple-log
verbose
EOF
ip netns exec "$PUB" turnserver -c "$WORK/turnserver.conf" >"$WORK/turnserver.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  grep -q "5349" <(in_ns "$PUB" ss -ltnH 2>/dev/null) && break
  sleep 0.1
done
grep -q "5349" <(in_ns "$PUB" ss -ltnH) || fail "coturn does not listen"

# --- the file ---
SIZE_MB=32
mkdir -p "$WORK/share"
head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/share/payload.bin"
WANT="$(sha256sum <"$WORK/share/payload.bin" | cut -d' ' -f1)"

SIGNAL_PID= SENDER_PID= RECEIVER_PID=
stop_run() {
  for p in $SENDER_PID $RECEIVER_PID $SIGNAL_PID; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  SIGNAL_PID= SENDER_PID= RECEIVER_PID=
}

start_agent() {  # namespace folder logname -> sets AGENT_PID, AGENT_PORT; extra env after
  local n="$1" dir="$2" log="$3"; shift 3
  mkdir -p "$dir/run" "$dir/share"
  ln -f "$BUILD/oskelo-agent" "$dir/oskelo-agent"
  ip netns exec "$n" env -u OSKELO_TEST_ALLOW_LOOPBACK DISPLAY= WAYLAND_DISPLAY= XDG_RUNTIME_DIR="$dir/run" \
    DBUS_SESSION_BUS_ADDRESS=disabled: OSKELO_WEBRTC_LOG=1 "$@" \
    "$dir/oskelo-agent" -dir "$dir/share" -url "http://$SERVER_IP:443" -ws "ws://$SERVER_IP:443/ws" \
    >"$WORK/$log.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  AGENT_PORT=
  for _ in $(seq 200); do
    AGENT_PORT="$(sed -n 's/^Панель управления: http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/$log.log" | head -n1)"
    [ -n "$AGENT_PORT" ] && return 0
    kill -0 "$AGENT_PID" 2>/dev/null || break
    sleep 0.05
  done
  fail "agent $log printed no dashboard address"
}
state() { in_ns "$1" curl -sS --max-time 5 "http://127.0.0.1:$2/api/state"; }

# One run: the signal server hands out `ice`; the receiver downloads the sender's file.
# expect: done (file arrives whole) or rejected (the receiver refuses the TURN server's certificate)
run() {  # label ice expect [receiver env...]
  local label="$1" ice="$2" expect="$3"; shift 3
  local dir="$WORK/$label"
  mkdir -p "$dir"
  ip netns exec "$PUB" "$BUILD/oskelo-signal" -listen "$SERVER_IP:443" -ice "$ice" >"$WORK/$label-signal.log" 2>&1 &
  SIGNAL_PID=$!
  PIDS+=("$SIGNAL_PID")
  for _ in $(seq 100); do [ -s "$WORK/$label-signal.log" ] && break; sleep 0.05; done
  grep -qx "$SERVER_IP:443" "$WORK/$label-signal.log" || fail "$label: oskelo-signal did not start"

  start_agent "$H1" "$dir/sender" "$label-sender" SSL_CERT_FILE="$WORK/ca.crt"
  SENDER_PID=$AGENT_PID SENDER_PORT=$AGENT_PORT
  ln -f "$WORK/share/payload.bin" "$dir/sender/share/payload.bin"
  start_agent "$H2" "$dir/receiver" "$label-receiver" "$@"
  RECEIVER_PID=$AGENT_PID RECEIVER_PORT=$AGENT_PORT

  local link=
  for _ in $(seq 200); do
    link="$(state "$H1" "$SENDER_PORT" | jq -r '.files[]? | select(.name=="payload.bin") | .link // empty' 2>/dev/null)"
    [ -n "$link" ] && break
    sleep 0.1
  done
  [ -n "$link" ] || fail "$label: the sender shared no link"

  local t0 t1= t2= id status= received=0
  t0=$(now_ms)
  id="$(in_ns "$H2" curl -sS --max-time 5 -H 'Content-Type: application/json' \
        -d "$(jq -cn --arg t "$link" '{token:$t}')" "http://127.0.0.1:$RECEIVER_PORT/api/receive" | jq -r '.id // empty')"
  [ -n "$id" ] || fail "$label: the receiver refused the link"

  if [ "$expect" = rejected ]; then
    for _ in $(seq 100); do
      grep -q "TURN server certificate rejected" "$WORK/$label-receiver.log" && break
      sleep 0.1
    done
    grep -q "TURN server certificate rejected" "$WORK/$label-receiver.log" ||
      fail "$label: the receiver did not refuse an untrusted TURN server"
    echo "$NAME: $label: the receiver refused the TURN server's certificate"
    stop_run
    return
  fi

  for _ in $(seq 1200); do  # 60 s at most
    local job
    job="$(state "$H2" "$RECEIVER_PORT" | jq -c --arg id "$id" '.downloads[]? | select(.id==$id)' 2>/dev/null)"
    status="$(jq -r '.status' <<<"$job" 2>/dev/null)"
    received="$(jq -r '.received // 0' <<<"$job" 2>/dev/null)"
    [ -z "$t1" ] && [ "${received:-0}" -gt 0 ] 2>/dev/null && t1=$(now_ms)
    case "$status" in done|error|cancelled) break ;; esac
    sleep 0.05
  done
  t2=$(now_ms)
  [ "$status" = done ] || fail "$label: download ended as '${status:-nothing}'"
  local downloads got
  downloads="$(sed -n 's/^Папка загрузок: //p' "$WORK/$label-receiver.log" | head -n1)"
  got="$(sha256sum <"$downloads/payload.bin" | cut -d' ' -f1)"
  [ "$got" = "$WANT" ] || fail "$label: the file arrived changed (sha256 ${got:-of nothing})"
  local setup=$(( ${t1:-$t2} - t0 )) move=$(( t2 - ${t1:-$t0} ))
  [ "$move" -gt 0 ] || move=1
  echo "$NAME: $label: $SIZE_MB MiB intact; set-up ${setup} ms, then $(( (SIZE_MB * 1000 * 100 / move) / 100 )).$(( (SIZE_MB * 1000 * 100 / move) % 100 )) MiB/s"
  stop_run
}

TURN_TCP="turn:$TURN_USER:$TURN_PASS@$SERVER_IP:3478?transport=tcp"
TURN_TLS="turns:$TURN_USER:$TURN_PASS@$SERVER_IP:5349?transport=tcp"
for c in ${TURN_RELAY_CASES:-tcp tls tls-untrusted}; do  # a subset when debugging
  case "$c" in
    tcp) run tcp "$TURN_TCP" done SSL_CERT_FILE="$WORK/ca.crt" ;;
    tls) run tls "$TURN_TLS" done SSL_CERT_FILE="$WORK/ca.crt" ;;
    tls-untrusted) run tls-untrusted "$TURN_TLS" rejected SSL_CERT_FILE="$WORK/other.crt" ;;
  esac
done
echo "$NAME: ok"
