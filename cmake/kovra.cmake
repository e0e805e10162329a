# Helpers shared by the three build trees.  A module folder declares its sources
# once with kovra_add_module(); each tree decides how they are compiled.

set(KOVRA_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/include")

# The code-generation rules of the image's code, one flavour each; the image
# tree states them, with their flags and checks (cmake/tree_image.cmake).
set(KOVRA_IMAGE_FLAVOURS anytime_pc_relative after_fixup_address_table before_fixup_no_globals
    before_fixup_hidden_data)

# kovra_add_module(NAME FLAVOUR RULE SOURCES ... [TEST_DEFINES ...] [IMAGE_ONLY ...])
#
# FLAVOUR names the code-generation rule that the module's code follows in
# the image, one of KOVRA_IMAGE_FLAVOURS; the image tree lists the module
# under it in the global property KOVRA_IMAGE_MODULES_<FLAVOUR>, for the rule's
# checks.  TEST_DEFINES are applied only in the test trees, where the
# freestanding routines must not collide with the C library's.
# IMAGE_ONLY sources (assembly, system-register code) are left out of the test
# trees.
function(kovra_add_module name)
  cmake_parse_arguments(M "" "FLAVOUR" "SOURCES;TEST_DEFINES;IMAGE_ONLY;INCLUDES" ${ARGN})
  if(NOT M_FLAVOUR IN_LIST KOVRA_IMAGE_FLAVOURS)
    message(FATAL_ERROR "${name}: FLAVOUR must be one of ${KOVRA_IMAGE_FLAVOURS}")
  endif()
  if(KOVRA_TREE STREQUAL "image")
    add_library(${name} OBJECT ${M_SOURCES} ${M_IMAGE_ONLY})
    target_link_libraries(${name} PRIVATE kovra_image_${M_FLAVOUR})
    set_property(GLOBAL APPEND PROPERTY KOVRA_IMAGE_MODULES ${name})
    set_property(GLOBAL APPEND PROPERTY KOVRA_IMAGE_MODULES_${M_FLAVOUR} ${name})
  else()
    if(NOT M_SOURCES)
      return()
    endif()
    add_library(${name} STATIC ${M_SOURCES})
    target_link_libraries(${name} PRIVATE kovra_test_production)
    target_compile_definitions(${name} PRIVATE ${M_TEST_DEFINES})
  endif()
  target_include_directories(${name} PUBLIC ${KOVRA_INCLUDE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}
                             ${M_INCLUDES})
endfunction()
