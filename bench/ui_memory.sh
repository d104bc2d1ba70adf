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
source "$root/scripts/desktop-session.sh"
start_desktop_session 1920x1080
mkdir -p "$work/config"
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
