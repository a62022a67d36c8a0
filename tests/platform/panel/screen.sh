# Screen helpers of the tray tests on a virtual X screen (sourced, DISPLAY set): screenshots, the
# agent's icon found by its colours (find_icon.py), waiting for it and for a menu to open.
SCREEN_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SCREEN_PY=/usr/bin/python3  # Debian's own, whatever comes first on PATH

screen_tools() { echo Xvfb import convert compare xdotool "$SCREEN_PY"; }

# The whole screen into FILE (PNG). A slow X server is given 10 seconds.
screen_shot() { timeout 10 import -window root "$1"; }

# "X Y COUNT" of the icon's fill pixels in FILE, or "none 0".
screen_icon() { convert "$1" ppm:- | "$SCREEN_PY" "$SCREEN_HERE/find_icon.py"; }

# Takes screenshots into FILE until the icon shows with at least 40 fill pixels, for up to SECONDS;
# then ICON_X, ICON_Y and ICON_COUNT hold where it is. Fails when it does not show in time.
screen_wait_icon() {
  local file="$1" end=$((SECONDS + $2))
  ICON_X=none ICON_Y=none ICON_COUNT=0
  while :; do
    if screen_shot "$file"; then
      read -r ICON_X ICON_Y ICON_COUNT < <(screen_icon "$file")
      [ "$ICON_X" != none ] && [ "$ICON_COUNT" -ge 40 ] && return 0
    fi
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

# Takes screenshots into FILE until no pixel of the icon's colours is left, for up to SECONDS.
screen_wait_no_icon() {
  local file="$1" end=$((SECONDS + $2)) x count
  while :; do
    if screen_shot "$file"; then
      read -r x _ count < <(screen_icon "$file")
      [ "$x" = none ] && return 0
    fi
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

# Takes screenshots into AFTER until it differs from BEFORE in at least 20,000 pixels (an open
# menu covers tens of thousands), for up to SECONDS.
screen_wait_menu() {
  local before="$1" after="$2" end=$((SECONDS + $3)) changed
  while :; do
    sleep 0.2
    if screen_shot "$after"; then
      changed=$(compare -metric AE "$before" "$after" null: 2>&1 | cut -d' ' -f1)
      [ "${changed%.*}" -ge 20000 ] 2>/dev/null && return 0
    fi
    [ $SECONDS -ge $end ] && return 1
  done
}
