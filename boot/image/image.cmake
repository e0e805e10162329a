# How a boot image is made from a kernel file:
#   kernel -> tools/pack_kernel.py (xz stream + size trailer, size-table word 3)
#          -> payload.S (.incbin) -> link with image.ld at address 0
#          -> objcopy -O binary -> the image.
# The image proper is build/image/kovra.img; the checks link more images from
# the same objects with other kernels.

set(KOVRA_KERNEL "" CACHE FILEPATH
    "Kernel file packed into kovra.img; empty for the project's test kernel")

# The images are linked from other folders (the top level, the checks), so
# these paths are kept where every folder sees them.
set(KOVRA_IMAGE_DIR ${CMAKE_BINARY_DIR}/images CACHE INTERNAL "")
set(KOVRA_IMAGE_LINK_SCRIPT ${KOVRA_IMAGE_DIR}/image.ld CACHE INTERNAL "")
set(KOVRA_PACKER ${CMAKE_SOURCE_DIR}/tools/pack_kernel.py CACHE INTERNAL "")
set(KOVRA_PAYLOAD_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/payload.S CACHE INTERNAL "")
# The default kernel: the project's test kernel, which tests/kernel/ builds.
set(KOVRA_TEST_KERNEL ${CMAKE_BINARY_DIR}/tests/kernel/kovra_test_kernel.bin CACHE INTERNAL "")

# The link script takes its numbers from include/image_layout.h.
add_custom_command(
  OUTPUT ${KOVRA_IMAGE_LINK_SCRIPT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOVRA_IMAGE_DIR}
  COMMAND ${CMAKE_C_COMPILER} -E -P -x assembler-with-cpp -I ${KOVRA_INCLUDE_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/image.ld -o ${KOVRA_IMAGE_LINK_SCRIPT}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/image.ld ${KOVRA_INCLUDE_DIR}/image_layout.h
  COMMENT "Preprocessing the image link script")
add_custom_target(kovra_image_link_script DEPENDS ${KOVRA_IMAGE_LINK_SCRIPT})

# kovra_link_image(NAME KERNEL file OUTPUT image [KERNEL_TARGET target]
#                  [EXTRA_MODULES objlib ...] [PAYLOAD_FILTER command ...]
#                  [EXCLUDE_FROM_ALL])
# Packs KERNEL and links it with every module of the image (and the EXTRA
# object libraries) into OUTPUT; NAME.elf beside it keeps the symbols and, for
# the checks, the relocations (--emit-relocs).  The target NAME builds it.
# PAYLOAD_FILTER is run as `command ... IN OUT` on the packed payload before
# it is linked in (the tests make damaged payloads with it).
function(kovra_link_image name)
  cmake_parse_arguments(I "EXCLUDE_FROM_ALL" "KERNEL;OUTPUT;KERNEL_TARGET"
                        "EXTRA_MODULES;PAYLOAD_FILTER" ${ARGN})
  set(dir ${KOVRA_IMAGE_DIR}/${name})
  get_property(modules GLOBAL PROPERTY KOVRA_IMAGE_MODULES)
  set(objects)
  foreach(m ${modules} ${I_EXTRA_MODULES})
    list(APPEND objects $<TARGET_OBJECTS:${m}>)
  endforeach()

  set(packed ${dir}/payload.bin)
  if(I_PAYLOAD_FILTER)
    set(packed ${dir}/packed.bin)
  endif()
  add_custom_command(
    OUTPUT ${packed} ${dir}/size_word3.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${Python3_EXECUTABLE} ${KOVRA_PACKER} --kernel ${I_KERNEL}
            --payload ${packed} --word3 ${dir}/size_word3.bin
    DEPENDS ${I_KERNEL} ${KOVRA_PACKER} ${I_KERNEL_TARGET}
    COMMENT "Packing ${I_KERNEL} for ${name}")
  if(I_PAYLOAD_FILTER)
    add_custom_command(
      OUTPUT ${dir}/payload.bin
      COMMAND ${I_PAYLOAD_FILTER} ${packed} ${dir}/payload.bin
      DEPENDS ${packed}
      COMMENT "Filtering the payload of ${name}")
  endif()
  add_custom_command(
    OUTPUT ${dir}/payload.o
    COMMAND ${CMAKE_ASM_COMPILER} -c ${KOVRA_PAYLOAD_SOURCE}
            -Wa,-I,${dir} -o ${dir}/payload.o
    DEPENDS ${KOVRA_PAYLOAD_SOURCE} ${dir}/payload.bin ${dir}/size_word3.bin
    COMMENT "Assembling the payload of ${name}")

  add_executable(${name}.elf ${objects} ${dir}/payload.o)
  set_source_files_properties(${dir}/payload.o PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  set_target_properties(${name}.elf PROPERTIES
    LINKER_LANGUAGE CXX
    RUNTIME_OUTPUT_DIRECTORY ${dir}
    LINK_DEPENDS ${KOVRA_IMAGE_LINK_SCRIPT})
  add_dependencies(${name}.elf kovra_image_link_script)
  # arm-none-eabi-gcc marks no object's stack use (only payload.S says it
  # needs no executable stack), and the linker would warn about the first
  # unmarked one: nothing in the image runs code from a stack.
  target_link_options(${name}.elf PRIVATE
    -nostdlib -static -T ${KOVRA_IMAGE_LINK_SCRIPT} -Wl,-z,noexecstack
    -Wl,--emit-relocs -Wl,--orphan-handling=error -Wl,--no-warn-rwx-segments
    -Wl,--build-id=none -Wl,-Map=${dir}/${name}.map)
  # libfdt members are taken only when the image needs them.
  if(EXISTS ${KOVRA_LIBFDT_ARMEL})
    target_link_libraries(${name}.elf PRIVATE ${KOVRA_LIBFDT_ARMEL})
  endif()

  add_custom_command(
    OUTPUT ${I_OUTPUT}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}.elf> ${I_OUTPUT}
    DEPENDS ${name}.elf
    COMMENT "Writing ${I_OUTPUT}")
  if(I_EXCLUDE_FROM_ALL)
    set_target_properties(${name}.elf PROPERTIES EXCLUDE_FROM_ALL ON)
    add_custom_target(${name} DEPENDS ${I_OUTPUT})
  else()
    add_custom_target(${name} ALL DEPENDS ${I_OUTPUT})
  endif()
endfunction()

# The image proper, linked once every module of the image is declared.
function(kovra_add_boot_image)
  if(KOVRA_KERNEL)
    get_filename_component(kernel "${KOVRA_KERNEL}" ABSOLUTE)
    # The packer checks the kernel again when it runs; this catches a wrong
    # path before the build tool reports it as a missing dependency.
    if(NOT EXISTS "${kernel}")
      message(FATAL_ERROR "kernel file '${kernel}' does not exist (KERNEL=...)")
    endif()
    kovra_link_image(kovra_image KERNEL ${kernel} OUTPUT ${CMAKE_BINARY_DIR}/kovra.img)
  else()
    set(kernel ${KOVRA_TEST_KERNEL})
    kovra_link_image(kovra_image KERNEL ${kernel} KERNEL_TARGET kovra_test_kernel
                     OUTPUT ${CMAKE_BINARY_DIR}/kovra.img)
  endif()
  # The checks compare the image with the kernel it was made from.
  set(KOVRA_IMAGE_KERNEL ${kernel} CACHE INTERNAL "")
endfunction()
