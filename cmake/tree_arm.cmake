# The ARM unit-test tree: arm-linux-gnueabi user-space programs under qemu-arm,
# so pointer widths and record layouts are the 32-bit ones of the real image.
include(${CMAKE_CURRENT_LIST_DIR}/test_common.cmake)
set(KOVRA_TEST_LABELS qemu-arm)

add_library(kovra_test_production INTERFACE)
target_compile_options(kovra_test_production INTERFACE
  -O1 -g -fno-builtin -fno-short-enums -mno-unaligned-access -Wall -Wextra)

set(KOVRA_LIBFDT_ARMEL "${KOVRA_DEPS_DIR}/libfdt-armel/usr/lib/arm-linux-gnueabi/libfdt.a")
set(KOVRA_LIBFDT_INCLUDE "${KOVRA_DEPS_DIR}/libfdt-armel/usr/include")
kovra_build_googletest()

function(kovra_add_tree_tests)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_BINARY_DIR}/tests/unit)
endfunction()
