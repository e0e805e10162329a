# The boot image tree: arm-none-eabi, freestanding.

# Rules for all compiled code of the image.  The lookup and libfdt run with the
# MMU off, so no unaligned accesses; nothing here may pull in a C library or
# unwinder; enums are int-sized like libfdt's.
add_library(kovra_image_common INTERFACE)
target_compile_options(kovra_image_common INTERFACE
  -marm -march=armv4 -mfloat-abi=soft -mno-unaligned-access
  -ffreestanding -nostdlib -fno-builtin -fno-common -fno-short-enums
  -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables
  -ffunction-sections -fdata-sections
  -O2 -g -Wall -Wextra -fstack-usage
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)

# Code that needs no globals of its own (string routines, start-up helpers).
add_library(kovra_image_plain INTERFACE)
target_link_libraries(kovra_image_plain INTERFACE kovra_image_common)

# The decompressor reaches its globals through the address table (the GOT).
add_library(kovra_image_decoder INTERFACE)
target_link_libraries(kovra_image_decoder INTERFACE kovra_image_common)
target_compile_options(kovra_image_decoder INTERFACE -fpic)

# The EFI stub runs before the address table is fixed: its data is reached
# relative to the PC and every global, zero or not, is initialised data.
# -fpie gives PC-relative references to data defined in the stub, provided its
# headers declare that data hidden (they do); without it every data address
# would be an absolute word.
add_library(kovra_image_efi INTERFACE)
target_link_libraries(kovra_image_efi INTERFACE kovra_image_common)
target_compile_options(kovra_image_efi INTERFACE -fpie -fno-zero-initialized-in-bss)

# Start-up assembly and anything else that runs on every processor.
add_library(kovra_image_startup INTERFACE)
target_link_libraries(kovra_image_startup INTERFACE kovra_image_common)

set(KOVRA_LIBFDT_ARMEL "${KOVRA_DEPS_DIR}/libfdt-armel/usr/lib/arm-linux-gnueabi/libfdt.a")
# libfdt's headers include <string.h> and <stdlib.h>; include/image_libc
# answers them with the image's own declarations (there is no C library).
set(KOVRA_LIBFDT_INCLUDE "${KOVRA_DEPS_DIR}/libfdt-armel/usr/include"
    "${CMAKE_SOURCE_DIR}/include/image_libc")

# Image checks, the test kernel and the end-to-end boots under qemu-system-arm
# all belong to this tree: they need what arm-none-eabi builds.
function(kovra_add_tree_tests)
  # The boot image needs every module of the image, so it is linked here,
  # once all of them are declared.
  if(COMMAND kovra_add_boot_image)
    kovra_add_boot_image()
  endif()
  foreach(dir tests/kernel tests/e2e tests/image bench/boot_cost)
    if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    endif()
  endforeach()
endfunction()
