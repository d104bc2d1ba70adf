# Cross build for Windows with MinGW-w64 (posix threads); executables run under
# Wine. The `mingw` preset builds the platform layer alone; `mingw-full` builds
# the whole program against the static libraries that scripts/build-windows.sh
# puts in a prefix outside the checkout.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The prefix: $TQR_MINGW_PREFIX, else the one the script built last.
if(DEFINED ENV{TQR_MINGW_PREFIX})
  set(TQR_MINGW_PREFIX "$ENV{TQR_MINGW_PREFIX}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(TQR_MINGW_PREFIX "$ENV{XDG_CACHE_HOME}/tarvok-quest-remote/mingw-prefix")
else()
  set(TQR_MINGW_PREFIX "$ENV{HOME}/.cache/tarvok-quest-remote/mingw-prefix")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(IS_DIRECTORY "${TQR_MINGW_PREFIX}/lib")
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TQR_MINGW_PREFIX}")
  # pkg-config reads the prefix's .pc files only (never the host's), with the
  # private libraries a static link needs.
  set(ENV{PKG_CONFIG_LIBDIR} "${TQR_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR "${TQR_MINGW_PREFIX}")
endif()
# Qt for Windows in the prefix runs its build tools (moc, rcc, uic) from the
# host's Qt of the same version (Debian's qt6-base-dev-tools).
if(NOT DEFINED QT_HOST_PATH)
  execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE TQR_HOST_MULTIARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${TQR_HOST_MULTIARCH}/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static runtime so the .exe files run under Wine without copying MinGW DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
