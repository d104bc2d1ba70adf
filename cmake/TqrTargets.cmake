# Our own code builds with every warning; the developer and CI presets make
# them errors (TQR_WERROR). A plain build (a packager's, an IDE's) does not, as a
# newer compiler's new warning must not stop it. Third-party code (GoogleTest
# built from source for MinGW) does not pass through here.
option(TQR_WERROR "Treat warnings in the project's own code as errors" OFF)
function(tqr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TQR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 takes a .cpp included into a unity source for a header and warns
    # that a coroutine frame holds a type of no linkage (a lambda, an
    # anonymous-namespace type): true of every coroutine there, harmless.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tqr_library(<name> [SOURCES ...] [DEPENDS ...] [PRIVATE_DEPENDS ...])
# One static library per folder; the include root is src/ so that headers are
# included as "app/config.h", "protocol/frame.h" and so on.
function(tqr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose code has not been written yet still gives its name to link against.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  tqr_warnings(${name})
endfunction()
