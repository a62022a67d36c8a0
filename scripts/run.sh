#!/usr/bin/env bash
# Runs a demo: the stand-in signaling server on 127.0.0.1 and the agent against it, with the
# agent and its folders in the given folder (default ~/OskeloShare-demo, or ./run without HOME).
# Ctrl-C ends both.
#
#   scripts/run.sh [folder]            the server and the first agent
#   scripts/run.sh --second [folder]   a second agent, in a folder of its own (default: the first
#                                      demo's folder with "-second" added), against the server
#                                      that a running first demo started
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECOND=0
if [ "${1:-}" = "--second" ]; then
  SECOND=1
  shift
fi

bash "$ROOT/scripts/setup.sh"
BUILD="${OSKELO_BUILD_DIR:-$ROOT/build}"

if [ -n "${HOME:-}" ]; then
  FIRST_BASE="$HOME/OskeloShare-demo"
else
  FIRST_BASE="$ROOT/run"
fi
# The first demo leaves the server's address here while it runs.
ADDRESS_FILE="$BUILD/demo-signal-address"

if [ $# -ge 1 ] && [ -n "$1" ]; then
  BASE="$1"
elif [ "$SECOND" -eq 1 ]; then
  BASE="$FIRST_BASE-second"
else
  BASE="$FIRST_BASE"
fi
mkdir -p "$BASE"
BASE="$(cd "$BASE" && pwd)"

# The agent keeps config.json and its default folders beside its executable.
ln -f "$BUILD/oskelo-agent" "$BASE/oskelo-agent" 2>/dev/null ||
  cp -f "$BUILD/oskelo-agent" "$BASE/oskelo-agent"

SIGNAL_PID=""
cleanup() {
  if [ -n "$SIGNAL_PID" ]; then
    kill "$SIGNAL_PID" 2>/dev/null || true
    wait "$SIGNAL_PID" 2>/dev/null || true
    rm -f "$SIGNAL_OUT" "$ADDRESS_FILE"
  fi
}
trap cleanup EXIT

if [ "$SECOND" -eq 1 ]; then
  ADDR="$(cat "$ADDRESS_FILE" 2>/dev/null || true)"
  if [ -z "$ADDR" ]; then
    echo "run: сигнальный сервер не найден ($ADDRESS_FILE): сначала запустите scripts/run.sh в другом терминале" >&2
    exit 1
  fi
else
  SIGNAL_OUT="$(mktemp)"
  "$BUILD/oskelo-signal" -listen 127.0.0.1:0 >"$SIGNAL_OUT" &
  SIGNAL_PID=$!
  ADDR=""
  for _ in $(seq 1 100); do
    ADDR="$(head -n 1 "$SIGNAL_OUT" | grep -oE '127\.0\.0\.1:[0-9]+' || true)"
    [ -n "$ADDR" ] && break
    kill -0 "$SIGNAL_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ADDR" ]; then
    echo "run: сигнальный сервер не запустился" >&2
    exit 1
  fi
  echo "$ADDR" >"$ADDRESS_FILE"
fi
PORT="${ADDR##*:}"

# Addresses of this machine other than loopback; WebRTC between two programs here needs one.
OTHER_ADDRESSES="$(ip -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | paste -sd ' ' - || true)"

what_next_first() {
  local dashboard="$1"
  cat <<EOF

Что дальше:
  1. Положите файл в папку раздачи $BASE/ShareOskelo
     (или перетащите его на панель управления: $dashboard).
  2. Его ссылка появится на панели в таблице «Файлы на раздаче», в строке «файл на раздаче» здесь
     и в буфере обмена.
  3. Получить файл:
     • вторым агентом: в другом терминале запустите  bash scripts/run.sh --second
       (тот же сигнальный сервер, своя папка рядом с этой), вставьте ссылку
       в поле «Скачать» его панели;
     • или браузером: откройте ссылку.
  Две программы на одной машине соединяются не через loopback (127.0.0.1): нужен ещё один
  сетевой адрес, например адрес в локальной сети.
EOF
  if [ -z "$OTHER_ADDRESSES" ]; then
    echo "  Внимание: у этой машины нет адреса кроме loopback, передача между двумя программами здесь не пойдёт."
  else
    echo "  Адреса этой машины: $OTHER_ADDRESSES"
  fi
  echo "Остановить: Ctrl-C."
}

what_next_second() {
  local dashboard="$1"
  cat <<EOF

Что дальше:
  1. Скопируйте ссылку файла с панели первого агента (таблица «Файлы на раздаче»).
  2. Вставьте её в поле «Скачать» панели этого агента: $dashboard
  3. Файл придёт в его папку загрузок; ход загрузки виден в таблице «Входящие загрузки»
     и в строках «загрузка ...» здесь.
  Две программы на одной машине соединяются не через loopback (127.0.0.1): нужен ещё один
  сетевой адрес, например адрес в локальной сети.
EOF
  if [ -z "$OTHER_ADDRESSES" ]; then
    echo "  Внимание: у этой машины нет адреса кроме loopback, передача между двумя программами здесь не пойдёт."
  fi
  echo "Остановить: Ctrl-C."
}

echo "Сигнальный сервер: ws://$ADDR/ws"
echo "Папка агента:      $BASE"
AGENT_ENV=()
# Each agent takes a per-session instance lock in its runtime folder; the second one gets its own.
[ "$SECOND" -eq 1 ] && AGENT_ENV=(env "XDG_RUNTIME_DIR=$BASE")

set +e
"${AGENT_ENV[@]}" "$BASE/oskelo-agent" -dir "$BASE/ShareOskelo" \
  -url "http://127.0.0.1:$PORT" -ws "ws://127.0.0.1:$PORT/ws" | {
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in
      "Панель управления: "*)
        if [ "$SECOND" -eq 1 ]; then
          what_next_second "${line#Панель управления: }"
        else
          what_next_first "${line#Панель управления: }"
        fi
        ;;
    esac
  done
}
status=${PIPESTATUS[0]}
set -e
exit "$status"
