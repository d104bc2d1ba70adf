#!/usr/bin/env bash
# Cross-builds the whole program, with its desktop application, for Windows
# with MinGW-w64: build/mingw-full/TarvokQuestRemote.exe.
#
# The program's libraries have no MinGW packages in Debian, so the first run
# builds them as static libraries from Debian's own source packages, at the
# versions installed on this machine, into a prefix kept outside the checkout:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/tarvok-quest-remote/mingw-<key>
# where <key> hashes those versions, the cross compiler's version and the recipe
# below. Later runs (and fresh clones on the same machine) reuse it.
#
#   scripts/build-windows.sh                 prefix (if needed), then the program
#   scripts/build-windows.sh --prefix-only   prefix only; prints its path last
#
# TQR_BUILD_JOBS sets make's parallelism (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
host=x86_64-w64-mingw32
jobs="${TQR_BUILD_JOBS:-2}"
# Raise when a build step below changes, so machines rebuild their prefix.
recipe=2

prefix_only=0
case "${1:-}" in
  --prefix-only) prefix_only=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--prefix-only]" >&2
    exit 2
    ;;
esac

"$root/scripts/install-deps.sh"

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

# Source package, the installed binary package that tells its version.
libraries=(
  "zlib zlib1g-dev"
  "openssl libssl-dev"
  "libpng1.6 libpng-dev"
  "libjpeg-turbo libturbojpeg0-dev"
  "libzip libzip-dev"
  "ffmpeg libswscale-dev"
  "fmtlib libfmt-dev"
  "spdlog libspdlog-dev"
  "nlohmann-json3 nlohmann-json3-dev"
  "cli11 libcli11-dev"
  "icu libicu-dev"
  "qt6-base qt6-base-dev-tools"
)

# A library's own recipe number, raised when only its build step changes: that
# library is rebuilt into the prefix it is in, the others stay (its stamp holds
# the number it was built with; an empty stamp counts as 1).
declare -A library_recipe=(
  [ffmpeg]=2
)

declare -A version
key_text="recipe $recipe"$'\n'
key_text+=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)$'\n'
for entry in "${libraries[@]}"; do
  read -r src bin <<<"$entry"
  version[$src]=$(dpkg-query -W -f='${source:Version}' "$bin")
  key_text+="$src ${version[$src]}"$'\n'
done
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-12)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/tarvok-quest-remote"
prefix="$cache/mingw-$key"
work="$cache/work-$key"
mkdir -p "$cache"

# One build of a prefix at a time, whoever asks.
exec 9>"$cache/.lock"
flock 9

export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"
export RC="$host-windres" WINDRES="$host-windres" STRIP="$host-strip"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""

ensure_deb_src() {
  if [[ -n $(apt-cache showsrc --only-source zlib 2>/dev/null | sed -n 's/^Package: //p') ]]; then
    return
  fi
  echo "Adding Debian source packages to apt (bookworm main)"
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/tarvok-quest-remote-sources.sources >/dev/null <<'EOF'
# Source packages for scripts/build-windows.sh (MinGW builds of the libraries).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${sudo_cmd[@]}" apt-get update -qq
}

# Unpacks a source package (with Debian's patches) into $work/<src>/ and cds
# into its tree.
unpack() {
  local src=$1 dir="$work/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  cd "$dir"
  # The installed version first; a mirror may have dropped it (security
  # updates move on), so then the newest version it still serves.
  local wanted
  rm -f "$work/logs/$src.version"
  for wanted in "${version[$src]}" $(apt-cache showsrc --only-source "$src" | sed -n 's/^Version: //p' | sort -rV); do
    if apt-get source -qq --only-source "$src=$wanted" >/dev/null 2>&1; then
      echo "$wanted" >"$work/logs/$src.version"
      break
    fi
    echo "  $src $wanted could not be fetched"
  done
  [[ -s "$work/logs/$src.version" ]] || return 1
  cd "$(find . -mindepth 1 -maxdepth 1 -type d | head -n1)"
}

toolchain="$work/toolchain.cmake"
write_toolchain() {
  cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $RC)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

cmake_install() {
  cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build _build -j "$jobs"
  cmake --install _build
}

build_zlib() {
  unpack zlib
  # Debian's source drops zlib's win32 makefiles; its configure handles MinGW.
  CHOST=$host ./configure --static --prefix="$prefix"
  make -j "$jobs" libz.a
  make install
}

build_openssl() {
  unpack openssl
  # CC, AR, RANLIB and RC from the environment are the cross tools already.
  ./Configure mingw64 --prefix="$prefix" --libdir=lib no-shared no-tests no-module no-legacy
  make -j "$jobs" build_libs
  make install_dev
}

build_libpng1_6() {
  unpack libpng1.6
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
  make -j "$jobs"
  make install
}

build_libjpeg_turbo() {
  unpack libjpeg-turbo
  # Its own GNUInstallDirs takes a relative library folder as relative to the
  # source tree, not to the prefix.
  cmake_install -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DCMAKE_ASM_NASM_COMPILER=nasm \
    -DCMAKE_INSTALL_LIBDIR="$prefix/lib"
}

build_libzip() {
  unpack libzip
  # Windows' own crypto for encrypted archives; no external crypto library.
  cmake_install -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  # The static library's users must not expect dllimport symbols.
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DZIP_STATIC/' "$prefix/lib/pkgconfig/libzip.pc"
}

# libswscale, and libavcodec with its H.264 decoder only (the viewer decodes in
# its own process; its slice threads are Windows threads).
build_ffmpeg() {
  unpack ffmpeg
  ./configure --prefix="$prefix" --target-os=mingw32 --arch=x86_64 --cross-prefix=$host- --cc="$CC" \
    --pkg-config=pkg-config --enable-static --disable-shared --disable-everything --disable-programs \
    --disable-doc --disable-autodetect --disable-network --disable-avdevice --disable-avformat \
    --disable-avfilter --disable-swresample --disable-postproc --enable-swscale --enable-avcodec \
    --enable-decoder=h264 --enable-bsf=null --enable-w32threads
  make -j "$jobs"
  make install
}

build_fmtlib() {
  unpack fmtlib
  cmake_install -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_spdlog() {
  unpack spdlog
  cmake_install -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
}

build_nlohmann_json3() {
  unpack nlohmann-json3
  cmake_install -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_cli11() {
  unpack cli11
  cmake_install -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
}

build_icu() {
  unpack icu
  local source="$PWD/source"
  # Only ICU's common library (case mapping, character classes, UTF-8/16, with
  # their tables compiled in) and its empty stub data library: the program never
  # reads ICU's 31 MB data file. The cross build wants the native tree's
  # generated configuration (config/icucross.mk); without data to package, it
  # needs none of the native tools, so the native tree is configured only.
  mkdir -p ../native ../cross
  (cd ../native && CC=gcc CXX=g++ AR=ar RANLIB=ranlib "$source/configure" --disable-tests \
    --disable-samples --disable-extras --disable-layoutex --disable-tools &&
    make config/icucross.mk config/icucross.inc)
  cd ../cross
  "$source/configure" --host=$host --with-cross-build="$PWD/../native" --prefix="$prefix" \
    --enable-static --disable-shared --disable-tests --disable-samples --disable-extras \
    --disable-layoutex --disable-tools --with-data-packaging=static
  # The top-level make would make the output folders; it is not run.
  mkdir -p lib bin
  make -j "$jobs" -C stubdata
  make -j "$jobs" -C common
  make -C stubdata install
  make -C common install
}

# Qt for the desktop application: Core, Gui and Widgets, static, with the
# Windows platform plugin and the Windows styles (linked into the program, see
# src/ui/qt_start.cpp). The host tools (moc, rcc, uic) are Debian's, of the same
# version: qt6-base-dev-tools enters the prefix key above. Debian's source
# tarball lacks the Wintab headers, hence no tablet events. HarfBuzz and PCRE2
# are Qt's bundled copies; zlib and libpng come from this prefix. No OpenGL:
# FEATURE_opengl=OFF alone leaves Qt 6.4's "dynamic OpenGL" on for Windows, and
# the platform plugin then does not compile; INPUT_opengl=no is configure's
# -no-opengl.
build_qt6_base() {
  unpack qt6-base
  # Qt 6.4 compiles its DirectWrite font database only with Direct2D, while the
  # Windows plugin refers to it with DirectWrite alone: the program uses the
  # default GDI font database, so the plugin is told the same.
  sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
    src/plugins/platforms/windows/qwindowsintegration.cpp
  cmake_install -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(gcc -print-multiarch)/cmake" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DFEATURE_network=OFF \
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DINPUT_opengl=no -DFEATURE_opengl_dynamic=OFF \
    -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_zlib=ON -DFEATURE_png=ON -DFEATURE_system_png=ON -DFEATURE_jpeg=OFF \
    -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_freetype=OFF -DFEATURE_fontconfig=OFF \
    -DFEATURE_direct2d=OFF -DFEATURE_glib=OFF
}

# Boost is used as headers only: the prefix points at the system's headers
# rather than copying 180 MB of them.
link_boost() {
  mkdir -p "$prefix/include"
  ln -sfn /usr/include/boost "$prefix/include/boost"
}

# CPU seconds (user and system) of this shell's finished children, from the
# output of `times`.
children_cpu() {
  awk 'NR == 2 { s = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] } printf "%.0f", s }' "$1"
}

build_all() {
  mkdir -p "$prefix/.stamps" "$work/logs"
  write_toolchain
  for entry in "${libraries[@]}"; do
    read -r src _ <<<"$entry"
    local stamp="$prefix/.stamps/$src" built=""
    local wanted="${library_recipe[$src]:-1}"
    if [[ -f "$stamp" ]]; then
      built="$(cat "$stamp")"
      [[ "${built:-1}" == "$wanted" ]] && continue
    fi
    [[ -n "${deb_src_checked:-}" ]] || { ensure_deb_src; deb_src_checked=1; }
    local log="$work/logs/$src.log"
    echo "Building $src ${version[$src]} for MinGW (log: $log)"
    # Not inside an `if`: bash ignores errexit in a condition, subshells included.
    # The wall time and the CPU time of the build's processes (the wall time says
    # little on a machine busy with other work); `times` must run in this shell.
    local status=0 start=$SECONDS cpu_before cpu_after
    times >"$work/logs/times"
    cpu_before=$(children_cpu "$work/logs/times")
    set +e
    (
      set -e
      "build_${src//[-.]/_}"
    ) >"$log" 2>&1
    status=$?
    set -e
    times >"$work/logs/times"
    cpu_after=$(children_cpu "$work/logs/times")
    if ((status != 0)); then
      tail -n 40 "$log" >&2
      echo "FAILED: $src (full log: $log)" >&2
      exit 1
    fi
    local wall=$((SECONDS - start)) cpu=$((cpu_after - cpu_before))
    echo "$src $(cat "$work/logs/$src.version") ${wall}s wall ${cpu}s cpu" >>"$prefix/build-times.txt"
    echo "  $src: ${wall}s (${cpu}s of CPU)"
    rm -rf "${work:?}/$src"
    echo "$wanted" >"$stamp"
  done
  link_boost
  ln -sfn "$prefix" "$cache/mingw-prefix"
  rm -rf "$work"
}

build_all
if ((prefix_only)); then
  echo "$prefix"
  exit 0
fi

cd "$root"
export TQR_MINGW_PREFIX="$prefix"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
unset CC CXX AR RANLIB RC WINDRES STRIP PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
cmake --preset mingw-full >/dev/null
cmake --build --preset mingw-full --target tarvok-quest-remote
ls -l "$root/build/mingw-full/TarvokQuestRemote.exe"
