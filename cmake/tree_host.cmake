# The host tree: the modules that do not depend on pointer width, built natively
# with AddressSanitizer and UndefinedBehaviorSanitizer, plus libFuzzer targets
# (clang only) and benchmarks.
include(${CMAKE_CURRENT_LIST_DIR}/test_common.cmake)
set(KOVRA_TEST_LABELS host-sanitizers)
# The time limit in seconds of a unit test (see test_common.cmake): the
# slowest takes a quarter of a second.
set(KOVRA_TEST_TIMEOUT 30)

set(KOVRA_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
add_compile_options(${KOVRA_SANITIZE})
add_link_options(${KOVRA_SANITIZE})

add_library(kovra_test_production INTERFACE)
target_compile_options(kovra_test_production INTERFACE -O1 -g -fno-builtin -Wall -Wextra)

set(KOVRA_HAVE_LIBFUZZER OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  check_cxx_source_compiles(
    "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t){return 0;}"
    KOVRA_LIBFUZZER_WORKS)
  unset(CMAKE_REQUIRED_FLAGS)
  if(KOVRA_LIBFUZZER_WORKS)
    set(KOVRA_HAVE_LIBFUZZER ON)
  endif()
endif()
message(STATUS "libFuzzer targets: ${KOVRA_HAVE_LIBFUZZER}")

find_package(PkgConfig QUIET)
set(KOVRA_LIBFDT_HOST fdt)
kovra_build_googletest()

function(kovra_add_tree_tests)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_BINARY_DIR}/tests/unit)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/host ${CMAKE_BINARY_DIR}/tests/host)
  add_subdirectory(${CMAKE_SOURCE_DIR}/bench ${CMAKE_BINARY_DIR}/bench)
endfunction()
