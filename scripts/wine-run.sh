#!/usr/bin/env bash
# Runs a Windows test executable under Wine with a prefix kept in the build tree,
# so tests never touch the user's own ~/.wine.
#
# The Wine server and its service processes are started here, detached from our
# output: a service process started by the test itself would inherit the test's
# output pipe and hold it open after the test ends, and CTest would wait for it
# (seconds per test). A persistent server (60 s after the last program) also
# saves the start-up of every further test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export WINEPREFIX="${TQR_WINEPREFIX:-$here/../build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$WINEPREFIX"
# Fails harmlessly when a server for this prefix already runs.
if "$wineserver" -p 60 </dev/null >/dev/null 2>&1; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
fi
exec "$wine" "$@"
