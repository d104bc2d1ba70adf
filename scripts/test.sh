#!/usr/bin/env bash
# Installs what is missing, builds the test preset (ASan + UBSan) and runs every
# test through CTest: the Linux suite, the Windows build under Wine, then each
# fuzz target for a short bounded time on its seed corpus.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/install-deps.sh || exit 1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths below the checkout are hashed relative to it, so a fresh clone elsewhere
# still hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
failed=()

step() {
  local name=$1
  shift
  echo "==== $name"
  if ! "$@"; then
    failed+=("$name")
  fi
}

linux() {
  cmake --preset test >/dev/null && cmake --build --preset test && ctest --preset test
}
# The whole program cross-built for Windows (the library prefix is built once per
# machine and reused), then its tests under Wine on one private Xvfb display.
windows() {
  if ! command -v wine64 >/dev/null && [[ ! -x /usr/lib/wine/wine64 ]]; then
    echo "SKIPPED: wine is not installed; the Windows tests did not run"
    return 0
  fi
  # The toolchain file finds the prefix through the link the script keeps.
  scripts/build-windows.sh --prefix-only || return 1
  cmake --preset mingw-full >/dev/null && cmake --build --preset mingw-full &&
    scripts/wine-run.sh --session ctest --preset mingw-full
}
# The viewer's threads and the H.264 decoder's under ThreadSanitizer.
tsan() {
  cmake --preset tsan >/dev/null && cmake --build --preset tsan && ctest --preset tsan
}
fuzz() {
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz && ctest --preset fuzz
}

step "Linux tests" linux
step "Windows build and its tests under Wine" windows
step "Viewer and decoder tests under ThreadSanitizer" tsan
step "Fuzz targets" fuzz

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test steps passed"
