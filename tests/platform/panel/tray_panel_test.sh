#!/usr/bin/env bash
# The agent's icon in a real tray host on a virtual screen: xfce4-panel with only its tray on
# Xvfb, all on a private session bus. Finds the icon in a screenshot by its colours, clicks it,
# checks that the menu opened, chooses "Выход" from the keyboard and expects the agent to end
# with status 0. Screenshots are left in the build folder. Exits 77 (skipped) where the tools
# are missing or Xvfb cannot start.
#   tray_panel_test.sh BUILD_DIR
set -u
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$HERE/screen.sh"

if [ "${1:-}" = --inner ]; then
  BUILD="$2"; WORK="$3"
  fail() { echo "tray_panel: $*" >&2; kill "$PANEL" "$AGENT" 2>/dev/null; exit 1; }
  watcher_owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
  }

  xfce4-panel --disable-wm-check >"$WORK/panel.log" 2>&1 &
  PANEL=$!
  AGENT=
  # The panel's tray takes a few seconds to own the watcher's name.
  for _ in $(seq 300); do watcher_owned && break; sleep 0.1; done
  watcher_owned || fail "the panel's tray never owned the watcher name"

  screen_shot "$WORK/empty.png"
  "$WORK/oskelo-agent" -dir "$WORK/share" -url http://127.0.0.1:1 -ws ws://127.0.0.1:1/ws >"$WORK/agent.log" 2>&1 &
  AGENT=$!

  found=
  screen_wait_icon "$WORK/icon.png" 20 && found=1
  cp "$WORK/icon.png" "$BUILD/tray-panel-icon.png"
  [ -n "$found" ] || fail "no icon of the agent's colours on the screen"
  echo "tray_panel: icon at $ICON_X,$ICON_Y ($ICON_COUNT fill pixels)"

  xdotool mousemove "$ICON_X" "$ICON_Y" click 1
  opened=
  screen_wait_menu "$WORK/icon.png" "$WORK/menu.png" 10 && opened=1
  cp "$WORK/menu.png" "$BUILD/tray-panel-menu.png"
  [ -n "$opened" ] || fail "the menu did not open on a click"

  # From the open menu, Up selects the last item, "Выход".
  xdotool key Up
  sleep 0.3
  xdotool key Return
  status=
  for _ in $(seq 50); do
    if ! kill -0 "$AGENT" 2>/dev/null; then wait "$AGENT"; status=$?; break; fi
    sleep 0.2
  done
  kill "$PANEL" 2>/dev/null
  wait "$PANEL" 2>/dev/null
  [ -n "$status" ] || { kill "$AGENT"; fail "the agent still runs after \"Выход\""; }
  [ "$status" -eq 0 ] || fail "the agent ended with status $status"
  echo "tray_panel: \"Выход\" ended the agent with status 0"
  exit 0
fi

BUILD="$(cd "${1:?build folder}" && pwd)"
for tool in $(screen_tools) xfce4-panel gdbus dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || { echo "tray_panel: $tool missing, skipped"; exit 77; }
done

WORK="$(mktemp -d)"
XVFB=
cleanup() {
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null && wait "$XVFB" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/home" "$WORK/config/xfce4/xfconf/xfce-perchannel-xml" "$WORK/cache" "$WORK/data" "$WORK/runtime" "$WORK/share"
chmod 700 "$WORK/runtime"
cp "$HERE/xfce4-panel.xml" "$WORK/config/xfce4/xfconf/xfce-perchannel-xml/"
ln "$BUILD/oskelo-agent" "$WORK/oskelo-agent" 2>/dev/null || cp "$BUILD/oskelo-agent" "$WORK/oskelo-agent"

# Xvfb picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
for _ in $(seq 50); do [ -s "$WORK/display" ] && break; kill -0 "$XVFB" 2>/dev/null || break; sleep 0.1; done
if [ ! -s "$WORK/display" ]; then
  echo "tray_panel: Xvfb cannot start here, skipped"; cat "$WORK/xvfb.log"; exit 77
fi

# The bus's services (xfconfd) take their environment from the bus: set it before the bus starts.
env HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
    XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" DISPLAY=":$(cat "$WORK/display")" \
    NO_AT_BRIDGE=1 WAYLAND_DISPLAY= \
  dbus-run-session -- bash "${BASH_SOURCE[0]}" --inner "$BUILD" "$WORK"
