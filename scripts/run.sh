#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs the program with
# the given arguments. Without a display and without a mode option the host runs
# headless, since the desktop application needs a display.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tarvok-quest-remote
args=("$@")
if [[ -z "${DISPLAY:-}" ]]; then
  mode_given=0
  for a in "$@"; do
    case "$a" in
      --headless|--diagnostics|--self-test|--version|-h|--help) mode_given=1 ;;
    esac
  done
  ((mode_given)) || args+=(--headless)
fi
exec "$root/build/release/tarvok-quest-remote" "${args[@]}"
