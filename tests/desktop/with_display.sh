#!/usr/bin/env bash
# Runs a command under a virtual display with a window manager, inside its
# own session bus, with its own XDG directories; everything started here is
# stopped when the command ends, at the latest after TAMRIK_DISPLAY_SECONDS
# (110 by default).
set -euo pipefail
if [ -z "${TAMRIK_INNER:-}" ]; then
  export TAMRIK_INNER=1
  exec timeout -k 5 "${TAMRIK_DISPLAY_SECONDS:-110}" dbus-run-session -- "$0" "$@"
fi
work=$(mktemp -d /tmp/tamrik-display-XXXXXX)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_CACHE_HOME=$work/cache
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
xvfb=
wm=
# The web view's helper processes end shortly after the program and may
# still write their caches; removing the directory retries for a while and
# never changes the command's status.
cleanup() {
  for pid in $wm $xvfb; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "with_display: could not remove $work" >&2
}
trap cleanup EXIT
# The server picks a free display itself and writes its number to a pipe
# (-displayfd), so any number of these runs can start at once. Clients need
# the cookie; the server takes every cookie of its file, whatever display
# the entry names, so the entry is written again under the real number.
export XAUTHORITY=$work/Xauthority
cookie=$(mcookie)
(umask 077 && : >"$XAUTHORITY")
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1024x900x24 \
  3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb=$!
number=
if ! read -r -t 30 number <"$work/displayfd" || [ -z "$number" ]; then
  echo "with_display: the virtual display did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=:$number
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
openbox >"$work/openbox.log" 2>&1 &
wm=$!
# Give the window manager a moment to take the screen.
wm_ready=
for _ in $(seq 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    wm_ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$wm_ready" ]; then
  echo "with_display: the window manager did not start" >&2
  cat "$work/openbox.log" >&2
  exit 1
fi
status=0
"$@" || status=$?
if ! kill -0 "$wm" 2>/dev/null; then
  echo "with_display: the window manager ended early" >&2
  cat "$work/openbox.log" >&2
fi
exit $status
