# What the two test trees share: GoogleTest from the distribution's sources and
# the helpers that register unit tests and fuzz targets.
#
# Every test has a time limit (TIMEOUT), so that a test that never ends (a walk
# that loops for ever) fails at its tier's limit instead of holding CI for its
# whole budget.  Each limit is many times what the test takes here; the tree
# sets KOVRA_TEST_TIMEOUT for its unit tests.
include(GoogleTest)

macro(kovra_build_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's sources draw the calling-convention notes that kovra_unit_test
  # silences for the tests; the tree's own libraries are built without the flag.
  if(KOVRA_TREE STREQUAL "arm")
    target_compile_options(gtest PRIVATE -Wno-psabi)
    target_compile_options(gtest_main PRIVATE -Wno-psabi)
  endif()
endmacro()

# kovra_unit_test(NAME SOURCES ... LIBS ... [HOST_ONLY|ARM_ONLY])
# A GoogleTest program; each TEST becomes one ctest entry.
function(kovra_unit_test name)
  cmake_parse_arguments(T "HOST_ONLY;ARM_ONLY" "" "SOURCES;LIBS;DEFINES" ${ARGN})
  if(T_HOST_ONLY AND NOT KOVRA_TREE STREQUAL "host")
    return()
  endif()
  if(T_ARM_ONLY AND NOT KOVRA_TREE STREQUAL "arm")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${KOVRA_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests/unit)
  target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  # -Wno-psabi: GCC's notes on an ARM calling-convention change of GCC 7 mean
  # nothing to programs that one compiler builds whole.
  target_compile_options(${name} PRIVATE -O1 -g -Wall -Wextra -Wno-psabi)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_PREFIX "${KOVRA_TREE}."
                       PROPERTIES LABELS "${KOVRA_TEST_LABELS}" TIMEOUT ${KOVRA_TEST_TIMEOUT})
  # A tree that builds sanitized twins of its tests (the ARM tree) does so
  # once the folder is read, with whatever was set on the test after this.
  # (The deferred call's arguments would be read only then, so the name is
  # put in now.)
  if(COMMAND kovra_add_sanitized_twin)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kovra_add_sanitized_twin [[${name}]])")
  endif()
endfunction()

# kovra_fuzz_target(NAME SOURCES ... LIBS ... SEEDS dir [SECONDS n])
# A libFuzzer program (clang only); ctest runs it for a bounded time on its
# committed seed corpus, working on a scratch copy so the corpus stays as it is.
# Its time limit leaves a minute beyond those seconds for reading the corpus
# and for one slow input (run_fuzz.py gives one input 10 s).
function(kovra_fuzz_target name)
  cmake_parse_arguments(F "" "SEEDS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT KOVRA_HAVE_LIBFUZZER)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer -O1 -g)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${KOVRA_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests/unit)
  add_test(NAME fuzz.${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/host/run_fuzz.py
                   $<TARGET_FILE:${name}> ${F_SEEDS} ${F_SECONDS})
  math(EXPR limit "${F_SECONDS} + 60")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz" TIMEOUT ${limit})
endfunction()
