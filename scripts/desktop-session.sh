# Sourced by scripts that run the desktop application without a desktop: a
# private Xvfb display with a system tray (trayer), runtime and data folders of
# its own (no clash with a running copy, no use of the user's protection key),
# and clean-up of everything it started when the script ends.
#
#   source scripts/desktop-session.sh
#   start_desktop_session WIDTHxHEIGHT     # sets DISPLAY, work, pids
#   start_xvfb WIDTHxHEIGHT                # another display, named in $display
#   ... "$program" & pids+=($!)

pids=()
work="$(mktemp -d /tmp/tqr-desktop-session.XXXXXX)"
end_desktop_session() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap end_desktop_session EXIT

# Starts one more Xvfb display of WIDTHxHEIGHT and sets `display` to its name.
start_xvfb() {
  local fd number
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 "$1x24" -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  read -r -t 10 number <&"$fd" || { echo "Xvfb did not start" >&2; return 1; }
  display=":$number"
}

start_desktop_session() {
  export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  start_xvfb "$1" || return 1
  export DISPLAY="$display"
  trayer --edge top --align right --widthtype pixel --width 120 --height 32 >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
}
