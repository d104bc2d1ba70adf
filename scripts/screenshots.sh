#!/usr/bin/env bash
# Pictures of the desktop application as a person first sees it: the "Devices"
# page (listing a saved computer that a real headless host serves), the "This
# computer" page, the "Add computer" dialog, a file being sent, the tray menu and a viewer window
# connected to that host. Runs everything
# on a private Xvfb display with a real system tray (trayer) and prints the
# folder the PNG files went to. Not part of the test command.
#
#   bash scripts/screenshots.sh [OUTPUT_FOLDER]
#   bash scripts/screenshots.sh --windows [OUTPUT_FOLDER]
#
# With --windows: the Windows program (the MinGW build) under Wine, pictured by
# its tests as they go (both pages, the tray menu, a viewer of a Linux host).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root"
if [[ "${1:-}" == "--windows" ]]; then
  out="${2:-$(mktemp -d /tmp/tqr-windows-screenshots.XXXXXX)}"
  mkdir -p "$out"
  out="$(cd "$out" && pwd)"
  cmake --preset test >/dev/null
  cmake --build --preset test --target windows_desktop_test tarvok-quest-remote >/dev/null
  scripts/build-windows.sh >/dev/null
  TQR_SCREENSHOTS_DIR="$out" ctest --preset windows-desktop >/dev/null || echo "a Windows desktop test failed"
  ls "$out"/*.png
  echo "Screenshots in $out"
  exit 0
fi
cmake --preset test >/dev/null
cmake --build --preset test --target ui_screenshots tarvok-quest-remote >/dev/null

out="${1:-$(mktemp -d /tmp/tqr-screenshots.XXXXXX)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
source scripts/desktop-session.sh
start_desktop_session 1280x800
export LSAN_OPTIONS="suppressions=$root/tests/ui/lsan.supp"

# Two ports apart from each other, each with its control port above it.
remote_port=$(shuf -i 20000-40000 -n 1)
app_port=$((remote_port + 10))

# The remote computer: the application itself, window shown, on a display of
# its own (a viewer on the display it captures would show itself, endlessly
# nested), with its own configuration and guard; the shared protection key
# lets the screenshot tool read its pairing key.
start_xvfb 1280x800
mkdir -p "$work/remote" "$work/run-remote"
chmod 700 "$work/run-remote"
echo "{\"port\": $remote_port}" >"$work/remote/config.json"
DISPLAY="$display" XDG_RUNTIME_DIR="$work/run-remote" \
  build/test/tarvok-quest-remote --show --config-dir "$work/remote" >/dev/null 2>&1 &
pids+=($!)
# Its pairing key is in its configuration once it listens.
for _ in $(seq 150); do
  (exec 3<>"/dev/tcp/127.0.0.1/$remote_port") 2>/dev/null && break
  sleep 0.2
done

build/test/tests/ui/ui_screenshots "$out" "$work/app" "$app_port" \
  "Remote desktop" 127.0.0.1 "$remote_port" "$work/remote" | grep -E '^(wrote|could not|no system)'
echo "Screenshots in $out"
