#!/usr/bin/env bash
# The Windows agent's icon in Wine's notification area on a virtual screen. With no tray host on
# the X display, Wine's desktop process shows the icons in a window of its own; this test finds
# the agent's icon there in a screenshot by its colours, opens the menu with a click, chooses the
# dashboard item (the link reaches the URL opener Wine hands links to, a stand-in here), then
# "Выход", and expects the icon to go and the agent to end with status 0 while the Wine session
# and its tray stay up. Screenshots are left in the build folder. Exits 77 (skipped) where the
# tools are missing or Xvfb cannot start.
#   tray_wine_test.sh WINDOWS_BUILD_DIR
set -u
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
. "$HERE/screen.sh"

BUILD="$(cd "${1:?Windows build folder}" && pwd)"
WINE="$(command -v wine64 || true)"
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
WINESERVER="$(command -v wineserver || true)"
[ -n "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
for tool in $(screen_tools) "$WINE" "$WINESERVER"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "tray_wine: $tool missing, skipped"; exit 77; }
done
[ -f "$BUILD/oskelo-agent.exe" ] || { echo "tray_wine: no $BUILD/oskelo-agent.exe" >&2; exit 1; }

# Inside the build folder: the private prefix below is made of hard links into the suite's.
WORK="$(mktemp -d "$BUILD/tray-wine.XXXXXX")"
PREFIX="$WORK/prefix"
XVFB= AGENT= HOLDER=
cleanup() {
  [ -n "$AGENT" ] && kill "$AGENT" 2>/dev/null
  if [ -d "$PREFIX" ]; then
    WINEPREFIX="$PREFIX" WINEDEBUG=-all "$WINESERVER" -k >/dev/null 2>&1
    WINEPREFIX="$PREFIX" WINEDEBUG=-all "$WINESERVER" -w >/dev/null 2>&1
    # Debian's Wine keeps the server's socket folder under /tmp and names it in the prefix.
    if [ -f "$PREFIX/wineserver" ]; then
      dir="$(head -n 1 "$PREFIX/wineserver")"
      case "$dir" in wine-?*) rm -rf "${TMPDIR:-/tmp}/$dir" ;; esac
    fi
  fi
  [ -n "$HOLDER" ] && wait "$HOLDER" 2>/dev/null
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null && wait "$XVFB" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "tray_wine: $*" >&2; [ -f "$WORK/agent.log" ] && sed 's/^/agent: /' "$WORK/agent.log" >&2; exit 1; }

# Xvfb picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; kill -0 "$XVFB" 2>/dev/null || break; sleep 0.1; done
if [ ! -s "$WORK/display" ]; then
  echo "tray_wine: Xvfb cannot start here, skipped"; cat "$WORK/xvfb.log"; exit 77
fi
export DISPLAY=":$(head -n 1 "$WORK/display")"

# A prefix of this test's own, so that its wine server, desktop process and tray are apart from
# the other tests' and on this screen. Made from the suite's prefix (scripts/wine-test.sh makes
# that one once): drive C: as hard links, as Wine only reads those files; the registry files and
# the two .ini files, which Wine rewrites, as copies.
TEMPLATE="${OSKELO_WINEPREFIX:-$BUILD/wine-prefix}"
if [ ! -f "$TEMPLATE/.ready" ]; then
  DISPLAY= bash "$ROOT/scripts/wine-test.sh" "$BUILD" cmd /c exit 0 >/dev/null 2>&1
fi
[ -f "$TEMPLATE/.ready" ] || fail "no Wine prefix in $TEMPLATE"
mkdir "$PREFIX"
link=-l
ln "$TEMPLATE/system.reg" "$WORK/link-check" 2>/dev/null || link=  # another file system: copies
# Other tests' temporary files come and go meanwhile: those are left out, anything else missing
# is an error.
cp -a $link "$TEMPLATE/drive_c" "$PREFIX/" 2>"$WORK/copy.log"
grep -v "/drive_c/users/[^/]*/Temp/" "$WORK/copy.log" >&2 && fail "prefix not copied"
rm -rf "$PREFIX"/drive_c/users/*/Temp/*
cp --remove-destination "$TEMPLATE"/drive_c/windows/*.ini "$PREFIX/drive_c/windows/"
cp -a "$TEMPLATE/dosdevices" "$TEMPLATE"/*.reg "$TEMPLATE/.update-timestamp" "$TEMPLATE/.ready" "$PREFIX/" ||
  fail "prefix not copied"
export OSKELO_WINEPREFIX="$PREFIX" WINEPREFIX="$PREFIX"

# Wine hands http links to the first of its browser programs found on the search path; the first
# is xdg-open, here a stand-in that writes down what it was given.
mkdir "$WORK/bin"
cat >"$WORK/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$WORK/opened"
EOF
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"

# A Wine program that waits on a pipe keeps the session, and with it the tray, up after the agent
# has gone: the icon has to go with the agent, not with the tray. (Wine also drops the icons of a
# window that is destroyed, so the screen shows that the icon went, not which of the two took it;
# tests/platform/tray_windows_test.cpp checks the removal itself.)
mkfifo "$WORK/hold"
exec 8<>"$WORK/hold"
bash "$ROOT/scripts/wine-test.sh" "$BUILD" cmd /c pause <"$WORK/hold" >/dev/null 2>&1 &
HOLDER=$!

mkdir "$WORK/agent" "$WORK/share"
ln "$BUILD/oskelo-agent.exe" "$WORK/agent/" 2>/dev/null || cp "$BUILD/oskelo-agent.exe" "$WORK/agent/"
share="Z:$(printf '%s' "$WORK/share" | tr / '\\')"
bash "$ROOT/scripts/wine-test.sh" "$BUILD" "$WORK/agent/oskelo-agent.exe" -dir "$share" \
  -url http://127.0.0.1:1 -ws ws://127.0.0.1:1/ws >"$WORK/agent.log" 2>&1 &
AGENT=$!

dashboard=
for _ in $(seq 600); do
  dashboard="$(sed -n 's/^Панель управления: \(http[^[:space:]]*\).*/\1/p' "$WORK/agent.log")"
  [ -n "$dashboard" ] && break
  kill -0 "$AGENT" 2>/dev/null || fail "the agent ended before its dashboard listened"
  sleep 0.1
done
[ -n "$dashboard" ] || fail "no dashboard address printed"

screen_wait_icon "$WORK/icon.png" 60
cp "$WORK/icon.png" "$BUILD/tray-wine-icon.png" 2>/dev/null
[ "$ICON_X" != none ] && [ "$ICON_COUNT" -ge 40 ] || fail "no icon of the agent's colours on the screen"
echo "tray_wine: icon at $ICON_X,$ICON_Y ($ICON_COUNT fill pixels)"

# Opens the menu with a click of BUTTON on the icon and puts the pointer inside it (the agent's
# largest window on the screen): keys go to the window under the pointer.
open_menu() {
  xdotool mousemove "$ICON_X" "$ICON_Y" click "$1"
  screen_wait_menu "$WORK/icon.png" "$WORK/menu.png" 20 || fail "the menu did not open on a click of button $1"
  local window best=0 X Y WIDTH HEIGHT at=
  for window in $(timeout 10 xdotool search --onlyvisible --classname oskelo-agent.exe); do
    eval "$(timeout 10 xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
    if [ $((WIDTH * HEIGHT)) -gt "$best" ]; then
      best=$((WIDTH * HEIGHT))
      at="$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"
    fi
  done
  [ -n "$at" ] || fail "no window of the agent on the screen with the menu open"
  xdotool mousemove $at
  sleep 0.3
}

# Home selects the first item, the status line (selectable while greyed out); the dashboard item
# comes next.
open_menu 1
cp "$WORK/menu.png" "$BUILD/tray-wine-menu.png"
xdotool key Home Down Return
for _ in $(seq 300); do [ -s "$WORK/opened" ] && break; sleep 0.1; done
[ -s "$WORK/opened" ] || fail "the dashboard item opened nothing"
opened="$(head -n 1 "$WORK/opened")"
[ "$opened" = "$dashboard" ] || [ "$opened" = "$dashboard/" ] ||
  fail "the dashboard item opened \"$opened\", not the dashboard at $dashboard"
echo "tray_wine: the dashboard item opened $opened"

# The menu has closed; the icon is back in view. This time the right button; End selects the last
# item, "Выход".
screen_wait_icon "$WORK/icon.png" 20 || fail "the icon is not in view after the menu closed"
open_menu 3
xdotool key End Return
status=
for _ in $(seq 300); do
  if ! kill -0 "$AGENT" 2>/dev/null; then wait "$AGENT"; status=$?; break; fi
  sleep 0.1
done
[ -n "$status" ] || fail "the agent still runs after \"Выход\""
AGENT=
[ "$status" -eq 0 ] || fail "the agent ended with status $status"
kill -0 "$HOLDER" 2>/dev/null || fail "the Wine session ended with the agent"
gone=
screen_wait_no_icon "$WORK/after.png" 10 && gone=1
cp "$WORK/after.png" "$BUILD/tray-wine-after.png" 2>/dev/null
[ -n "$gone" ] || fail "the icon is still on the screen after the agent ended"
echo "tray_wine: \"Выход\" removed the icon and ended the agent with status 0"
exit 0
