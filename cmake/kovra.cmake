# Helpers shared by the three build trees.  A module folder declares its sources
# once with kovra_add_module(); each tree decides how they are compiled.

set(KOVRA_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/include")

# kovra_add_module(NAME SOURCES ... [FLAVOUR plain|decoder|efi|startup]
#                  [TEST_DEFINES ...] [IMAGE_ONLY])
#
# FLAVOUR picks the code-generation rules that the image layout imposes (see
# cmake/tree_image.cmake).  TEST_DEFINES are applied only in the test trees,
# where the freestanding routines must not collide with the C library's.
# IMAGE_ONLY sources (assembly, system-register code) are left out of the test
# trees.
function(kovra_add_module name)
  cmake_parse_arguments(M "" "FLAVOUR" "SOURCES;TEST_DEFINES;IMAGE_ONLY;INCLUDES" ${ARGN})
  if(NOT M_FLAVOUR)
    set(M_FLAVOUR plain)
  endif()
  if(KOVRA_TREE STREQUAL "image")
    add_library(${name} OBJECT ${M_SOURCES} ${M_IMAGE_ONLY})
    target_link_libraries(${name} PRIVATE kovra_image_${M_FLAVOUR})
    set_property(GLOBAL APPEND PROPERTY KOVRA_IMAGE_MODULES ${name})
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
