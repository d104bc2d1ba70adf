#!/usr/bin/env bash
# Resident memory of the desktop application idle with its window hidden (in
# the tray), and with the window shown, on a private Xvfb display with trayer.
# Uses the release build: cmake --preset release && cmake --build --preset release
#
#   bash bench/ui_memory.sh [SECONDS_IDLE]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$root/build/release/tarvok-quest-remote"
[[ -x "$program" ]] || { echo "build the release preset first" >&2; exit 1; }
idle="${1:-10}"
work="$(mktemp -d /tmp/tqr-ui-memory.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$work/config"
chmod 700 "$XDG_RUNTIME_DIR"
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 display_number <&"$fd"
export DISPLAY=":$display_number"
trayer --edge top --align right --widthtype pixel --width 120 --height 32 >/dev/null 2>&1 &
pids+=($!)
sleep 1
port=$(shuf -i 20000-40000 -n 1)
echo "{\"port\": $port}" >"$work/config/config.json"
"$program" --config-dir "$work/config" >/dev/null 2>&1 &
app=$!
pids+=("$app")
rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$app/status"; }
sleep "$idle"
echo "idle, window hidden: $(rss)"
"$program" --config-dir "$work/config" --show >/dev/null 2>&1
sleep "$idle"
echo "idle, window shown:  $(rss)"
