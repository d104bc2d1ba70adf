# Libraries from Debian 12 packages on Linux, from vcpkg.json on native Windows,
# and for the MinGW cross build from the static prefix of scripts/build-windows.sh.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)

# ICU's case mapping, character classes and UTF-8/16 walks live in its common
# library with their tables compiled in; nothing here needs its locale data.
if(MINGW)
  # ICU built as static libraries names its common library sicuuc, which
  # FindICU looks for only under MSVC. Its data library is ICU's empty stub
  # (sicudt): a call that would need ICU's data file fails instead of reading it.
  find_library(ICU_UC_LIBRARY_RELEASE NAMES sicuuc icuuc)
  find_library(TQR_ICU_STUB_DATA NAMES sicudt icudt REQUIRED)
endif()
find_package(ICU REQUIRED COMPONENTS uc)
if(MINGW)
  # A static ICU: its headers must not declare dllimport symbols, and the
  # common library needs the stub data library after it on the link line.
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${TQR_ICU_STUB_DATA})

  # Boost is used for its headers only; the prefix links Debian's headers, whose
  # CMake package files expect them at another depth, so FindBoost finds them.
  set(Boost_NO_BOOST_CMAKE ON)
  find_package(Boost 1.81 REQUIRED)
  # Asio's sockets on Windows.
  set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
else()
  find_package(Boost 1.81 REQUIRED CONFIG)
endif()

add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
