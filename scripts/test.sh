#!/usr/bin/env bash
# Installs what is missing, builds the test preset (ASan + UBSan) and runs every
# test through CTest: the Linux suite, the Windows platform layer under Wine,
# then each fuzz target for a short bounded time on its seed corpus.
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
windows() {
  if ! command -v wine64 >/dev/null && [[ ! -x /usr/lib/wine/wine64 ]]; then
    echo "SKIPPED: wine is not installed; the Windows platform tests did not run"
    return 0
  fi
  cmake --preset mingw >/dev/null && cmake --build --preset mingw && ctest --preset mingw
}
# The viewer's threads and the H.264 decoder's under ThreadSanitizer.
tsan() {
  cmake --preset tsan >/dev/null && cmake --build --preset tsan && ctest --preset tsan
}
fuzz() {
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz && ctest --preset fuzz
}

step "Linux tests" linux
step "Windows platform tests under Wine" windows
step "Viewer and decoder tests under ThreadSanitizer" tsan
step "Fuzz targets" fuzz

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test steps passed"
