#!/usr/bin/env bash
# Runs a Windows test executable under Wine with a prefix kept in the build tree,
# so tests never touch the user's own ~/.wine. Without a display, Wine gets a
# private Xvfb of its own for the run (GDI screen capture and windows need
# one); the prefix's wineserver is stopped before that display goes away.
#
#   wine-run.sh program.exe [args]        one program under Wine
#   wine-run.sh --session command [args]  a Linux command (such as ctest) whose
#       Windows programs all share one Xvfb display and one wineserver, which
#       saves starting both for each test
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export WINEPREFIX="${TQR_WINEPREFIX:-$here/../build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
mkdir -p "$WINEPREFIX"

session=0
if [[ "${1:-}" == "--session" ]]; then
  session=1
  shift
fi

if ((!session)) && { [[ -n "${DISPLAY:-}" ]] || ! command -v Xvfb >/dev/null; }; then
  exec "$wine" "$@"
fi

number_file=$(mktemp)
xvfb_pid=
stop() {
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -f "$number_file"
}
trap stop EXIT
if [[ -z "${DISPLAY:-}" ]] || ((!session)); then
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 200); do
    [[ -s "$number_file" ]] && break
    sleep 0.05
  done
  [[ -s "$number_file" ]] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$number_file")"
fi
status=0
if ((session)); then
  # A persistent server for the prefix, ended by stop(). A new prefix is set up
  # first (half a minute or more), so that no test's time-out pays for it.
  wineserver -p
  "$wine" wineboot >/dev/null 2>&1 || true
  "$@" || status=$?
else
  "$wine" "$@" || status=$?
fi
exit "$status"
