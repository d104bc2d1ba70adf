include(GoogleTest)

if(CMAKE_CROSSCOMPILING)
  # No GoogleTest package for MinGW: build it from the sources Debian ships.
  if(NOT TARGET GTest::gtest_main)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Newer GoogleTest sources define these names themselves.
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
    endif()
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# The cross build makes only the test executables that run under Wine (labels
# "platform" and "wine"), through this target.
if(CMAKE_CROSSCOMPILING AND NOT TARGET wine_tests)
  add_custom_target(wine_tests)
endif()

# tqr_test(<name> SOURCES ... DEPENDS ... [LABELS ...] [TIMEOUT s])
# One test executable per subsystem; every TEST() becomes its own CTest case.
function(tqr_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPENDS;LABELS" ${ARGN})
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    # gtest_discover_tests writes the properties unquoted: a second label
    # would become a property name, and the test would match no label filter.
    message(FATAL_ERROR "${name}: one label per test executable")
  endif()
  if(NOT ARG_SOURCES)
    message(STATUS "${name}: no test sources yet")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  tqr_warnings(${name})
  if(MINGW AND CMAKE_BUILD_TYPE STREQUAL "Release")
    # GCC 12's optimiser takes writes at the end of small vectors in the tests
    # for writes out of bounds (false positives); warnings, not errors.
    target_compile_options(${name} PRIVATE -Wno-error=array-bounds)
  endif()
  if(TARGET wine_tests AND ("wine" IN_LIST ARG_LABELS OR "platform" IN_LIST ARG_LABELS))
    add_dependencies(wine_tests ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
