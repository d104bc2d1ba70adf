# Our own code builds with warnings as errors; third-party code (GoogleTest built
# from source for MinGW) does not pass through here.
function(tqr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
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
