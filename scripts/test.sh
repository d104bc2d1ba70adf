#!/usr/bin/env bash
# Installs what is missing, builds the test preset (ASan + UBSan) and runs every
# test through CTest: the Linux suite, the Windows build under Wine, then each
# fuzz target for a short bounded time on its seed corpus.
set -uo pipefail
SECONDS=0
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
echo "==== Installing what is missing"
scripts/install-deps.sh || exit 1
echo "Installs took $SECONDS s"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths below the checkout are hashed relative to it, and the working folder of
# -g builds is not hashed, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
failed=()
times=()

step() {
  local name=$1 start=$SECONDS status=passed
  shift
  echo "==== $name"
  if ! "$@"; then
    failed+=("$name")
    status=FAILED
  fi
  times+=("$(printf '%-50s %s %3d min %02d s' "$name" "$status" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))")
}

linux() {
  cmake --preset test >/dev/null && cmake --build --preset test && ctest --preset test
}
# The Windows libraries, built once per machine and reused.
windows_prefix() {
  scripts/build-windows.sh --prefix-only
}
# The whole program cross-built for Windows, with the tests that run under Wine,
# then those tests on one private Xvfb display; then the Windows program's
# desktop application driven from Linux (its tray, windows and a viewer of a
# Linux host). The toolchain file finds the prefix through the link the prefix
# step keeps.
windows() {
  cmake --preset mingw-full >/dev/null && cmake --build --preset mingw-full &&
    scripts/wine-run.sh --session ctest --preset mingw-full &&
    ctest --preset windows-desktop
}
# The host's, the viewer's and the H.264 decoder's threads under ThreadSanitizer.
tsan() {
  cmake --preset tsan >/dev/null && cmake --build --preset tsan && ctest --preset tsan
}
fuzz() {
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz && ctest --preset fuzz
}

step "Linux tests" linux
step "Windows library prefix" windows_prefix
if [[ " ${failed[*]} " != *" Windows library prefix "* ]]; then
  step "Windows build and its tests under Wine" windows
fi
step "Host and viewer tests under ThreadSanitizer" tsan
step "Fuzz targets" fuzz

echo "==== Step times"
printf '%s\n' "${times[@]}"
printf '%-50s %10d min %02d s\n' "Whole test command (installs included)" $((SECONDS / 60)) $((SECONDS % 60))
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test steps passed"
