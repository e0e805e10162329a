# The ARM unit-test tree: arm-linux-gnueabi user-space programs under qemu-arm,
# so pointer widths and record layouts are the 32-bit ones of the real image.
include(${CMAKE_CURRENT_LIST_DIR}/test_common.cmake)
set(KOVRA_TEST_LABELS qemu-arm)
# Time limits in seconds (see test_common.cmake): the slowest test takes under
# a second here, its sanitized twin under 8 (the flow's sweep).
set(KOVRA_TEST_TIMEOUT 30)
set(KOVRA_SANITIZED_TEST_TIMEOUT 60)

add_library(kovra_test_production INTERFACE)
target_compile_options(kovra_test_production INTERFACE
  -O1 -g -fno-builtin -fno-short-enums -mno-unaligned-access -Wall -Wextra)

set(KOVRA_LIBFDT_ARMEL "${KOVRA_DEPS_DIR}/libfdt-armel/usr/lib/arm-linux-gnueabi/libfdt.a")
set(KOVRA_LIBFDT_INCLUDE "${KOVRA_DEPS_DIR}/libfdt-armel/usr/include")
kovra_build_googletest()

# Every unit test is built a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer: the stub's code needs its 32-bit layouts, so
# the host tree cannot run it.  The cross compiler brings the runtimes; they
# need libatomic and run under qemu-arm.  The twin of test NAME is
# NAME_sanitized, built from the same sources and from sanitized twins of the
# project's libraries it links; its tests are named "arm.sanitizers.*".
set(KOVRA_ARM_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# kovra_lib defines the run-time ABI's division, which the AddressSanitizer
# runtime calls before its shadow memory exists: in its twin the division
# may not touch the shadow, so that twin has UndefinedBehaviorSanitizer only.
set(KOVRA_ARM_SANITIZE_UNDEFINED_ONLY kovra_lib)
# Checks a twin leaves out, by test: lib_routines_test divides by zero with
# the `/` operator on purpose, to show that it reaches the zero report.
set(KOVRA_ARM_SANITIZE_EXCEPT_lib_routines_test -fno-sanitize=integer-divide-by-zero)

# The twin of a project library (kovra_*), made once.
function(kovra_sanitized_library lib out)
  set(twin ${lib}_sanitized)
  set(${out} ${twin} PARENT_SCOPE)
  if(TARGET ${twin})
    return()
  endif()
  get_target_property(dir ${lib} SOURCE_DIR)
  get_target_property(sources ${lib} SOURCES)
  list(TRANSFORM sources PREPEND ${dir}/ REGEX "^[^/$]")
  add_library(${twin} STATIC EXCLUDE_FROM_ALL ${sources})
  kovra_copy_build_properties(${lib} ${twin})
  if(lib IN_LIST KOVRA_ARM_SANITIZE_UNDEFINED_ONLY)
    target_compile_options(${twin} PRIVATE -fsanitize=undefined -fno-sanitize-recover=all)
  else()
    target_compile_options(${twin} PRIVATE ${KOVRA_ARM_SANITIZE})
  endif()
endfunction()

# Link items with every project library replaced by its twin.
function(kovra_sanitized_link_items out)
  set(items)
  foreach(item ${ARGN})
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      kovra_sanitized_link_items(inner ${CMAKE_MATCH_1})
      list(APPEND items "$<LINK_ONLY:${inner}>")
    elseif(TARGET ${item} AND item MATCHES "^kovra_")
      get_target_property(type ${item} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        kovra_sanitized_library(${item} twin)
        list(APPEND items ${twin})
      else()
        list(APPEND items ${item})
      endif()
    else()
      list(APPEND items ${item})
    endif()
  endforeach()
  set(${out} ${items} PARENT_SCOPE)
endfunction()

function(kovra_copy_build_properties from to)
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS
                   INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS
                   INTERFACE_LINK_OPTIONS)
    get_target_property(value ${from} ${property})
    if(value)
      set_property(TARGET ${to} PROPERTY ${property} ${value})
    endif()
  endforeach()
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${from} ${property})
    if(value)
      kovra_sanitized_link_items(mapped ${value})
      set_property(TARGET ${to} PROPERTY ${property} ${mapped})
    endif()
  endforeach()
  add_dependencies(${to} ${from})
endfunction()

# Called at the end of the folder that declared the test, so that the
# properties set after kovra_unit_test() are copied too.
function(kovra_add_sanitized_twin name)
  set(twin ${name}_sanitized)
  get_target_property(sources ${name} SOURCES)
  add_executable(${twin} ${sources} ${CMAKE_SOURCE_DIR}/tests/unit/sanitizer_options.cpp)
  kovra_copy_build_properties(${name} ${twin})
  target_compile_options(${twin} PRIVATE ${KOVRA_ARM_SANITIZE} ${KOVRA_ARM_SANITIZE_EXCEPT_${name}})
  target_link_options(${twin} PRIVATE ${KOVRA_ARM_SANITIZE})
  target_link_libraries(${twin} PRIVATE atomic)
  gtest_discover_tests(${twin} DISCOVERY_TIMEOUT 120 TEST_PREFIX "arm.sanitizers."
                       PROPERTIES LABELS "qemu-arm-sanitizers" TIMEOUT ${KOVRA_SANITIZED_TEST_TIMEOUT})
endfunction()

function(kovra_add_tree_tests)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_BINARY_DIR}/tests/unit)
endfunction()
