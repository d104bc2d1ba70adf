# Libraries from Debian 12 packages on Linux, from vcpkg.json on native Windows,
# and for the MinGW cross build from the static prefix of scripts/build-windows.sh.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)

if(MINGW)
  # ICU built as static libraries names them sicuuc, sicuin and sicudt, which
  # FindICU looks for only under MSVC.
  foreach(component uc i18n data)
    string(TOUPPER ${component} upper)
    set(names icu${component})
    if(component STREQUAL "i18n")
      set(names icuin icui18n)
    elseif(component STREQUAL "data")
      set(names icudt icudata)
    endif()
    list(TRANSFORM names PREPEND s OUTPUT_VARIABLE static_names)
    find_library(ICU_${upper}_LIBRARY_RELEASE NAMES ${static_names} ${names})
  endforeach()
endif()
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(MINGW)
  # A static ICU: its headers must not declare dllimport symbols, and each
  # library needs the next one after it on the link line (i18n, uc, data).
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
  set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
  set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)

  # Boost is used for its headers only; the prefix links Debian's headers, whose
  # CMake package files expect them at another depth, so FindBoost finds them.
  set(Boost_NO_BOOST_CMAKE ON)
  find_package(Boost 1.81 REQUIRED)
  # Asio's sockets on Windows.
  set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
else()
  find_package(Boost 1.81 REQUIRED CONFIG)
endif()

# Boost.Process v2 would otherwise want the compiled boost_filesystem.
add_compile_definitions(BOOST_PROCESS_USE_STD_FS BOOST_ASIO_NO_DEPRECATED)
