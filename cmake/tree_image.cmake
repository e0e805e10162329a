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

# ---- The image's code-generation rules ------------------------------------
#
# The image runs wherever it was loaded: from that place, and on the
# boot-loader road perhaps from a moved copy.  Its only link addresses are
# the header's words, the start-up link table and the global address table
# (the GOT), which the start-up code adjusts by the load offset (the fix-up)
# only after the memory-base lookup; the EFI stub runs before that, under the
# firmware.  So each kind of code has one rule for when it runs and how it
# reaches data, each rule is one flavour below (kovra_add_module's FLAVOUR),
# and an image check enforces it.  Headers point here instead of restating it.
#
# anytime_pc_relative: start-up assembly (boot/, boot/cache/, the HYP stub,
#   the header) and lib/.
#   Runs:   at any time: before and after the fix-up, in place or moved.
#   Data:   no writable data of its own (registers, the memory it is given);
#           constants and routines relative to the pc (adr, branches, literal
#           offsets); the start-up code's link addresses only in
#           startup_link_table.
#   Flags:  the common ones.
#   Checks: image.layout (the linked image holds absolute words only in the
#           header, the address table and the start-up link table);
#           e2e.cache.layout (the cache routines' relocations are branches).
# after_fixup_address_table: the decompressor (decompress/).
#   Runs:   from unpack_kernel, after the fix-up and the clearing of the
#           zero-initialised data.
#   Data:   its globals, of default visibility, through GOT words: the ten
#           words of the address table; its zero-initialised data is the 0x418
#           bytes that the start-up code clears; constants relative to the pc.
#   Flags:  -fpic.
#   Checks: image.decoder_address_table_and_zero_data,
#           image.lzma_objects_have_no_globals.
# before_fixup_no_globals: the memory-base lookup and libfdt's stack-guard
#           hook; the fatal path (lib/: halt_with_message, the character
#           output, the report routines), which any part may end in.
#   Runs:   from boot_entry on a temporary stack, before the fix-up and before
#           the zero-initialised data is cleared; the fatal path also under
#           the firmware and after the fix-up.
#   Data:   no globals; constant strings relative to the pc (-fpic reads no
#           GOT word where there is no global); libfdt reads its stack guard
#           through its GOT word, which boot_entry points at the guard in the
#           running image before the lookup (boot/stack_guard.S says why).
#   Flags:  -fpic.
#   Checks: image.memory_base_position_independent,
#           image.fatal_path_position_independent.
# before_fixup_hidden_data: the EFI stub (efi/).
#   Runs:   under the firmware, before the fix-up.
#   Data:   relative to the pc: every global is declared hidden in its header,
#           so that -fpie reaches it without a GOT word, and every global is
#           initialised data, zero or not (the zero-initialised region belongs
#           to the start-up code, which clears it after the hand-off).
#   Flags:  -fpie -fno-zero-initialized-in-bss.
#   Checks: image.efi_position_independent.
#
# Compiled code of every flavour also follows the common rules above
# (kovra_image_common).  The test trees compile the same sources without
# these flags: there the rules do not apply.
function(kovra_image_flavour flavour)
  add_library(kovra_image_${flavour} INTERFACE)
  target_link_libraries(kovra_image_${flavour} INTERFACE kovra_image_common)
  target_compile_options(kovra_image_${flavour} INTERFACE ${ARGN})
endfunction()
kovra_image_flavour(anytime_pc_relative)
kovra_image_flavour(after_fixup_address_table -fpic)
kovra_image_flavour(before_fixup_no_globals -fpic)
kovra_image_flavour(before_fixup_hidden_data -fpie -fno-zero-initialized-in-bss)

set(KOVRA_LIBFDT_ARMEL "${KOVRA_DEPS_DIR}/libfdt-armel/usr/lib/arm-linux-gnueabi/libfdt.a")
# libfdt's headers include <string.h> and <stdlib.h>; include/image_libc
# answers them with the image's own declarations (there is no C library).
set(KOVRA_LIBFDT_INCLUDE "${KOVRA_DEPS_DIR}/libfdt-armel/usr/include"
    "${CMAKE_SOURCE_DIR}/include/image_libc")

# Every test of this tree has a time limit in seconds, so that one that never
# ends fails instead of holding CI: an image check, or a harness's own module
# test, takes a few seconds at most (KOVRA_IMAGE_CHECK_TIMEOUT); an end-to-end
# row has its driver's limit (kovra_e2e_cases).
set(KOVRA_IMAGE_CHECK_TIMEOUT 60)

# kovra_time_limit(SECONDS): every test of the calling folder that has no
# TIMEOUT of its own gets SECONDS.  Called at the end of each folder that
# declares tests with add_test.
function(kovra_time_limit seconds)
  get_directory_property(tests TESTS)
  foreach(test ${tests})
    get_test_property(${test} TIMEOUT limit)
    if(NOT limit)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
    endif()
  endforeach()
endfunction()

# Image checks, the test kernel and the end-to-end boots under qemu-system-arm
# all belong to this tree: they need what arm-none-eabi builds.
function(kovra_add_tree_tests)
  # The boot image needs every module of the image, so it is linked here,
  # once all of them are declared.
  kovra_add_boot_image()
  foreach(dir tests/kernel tests/e2e tests/image bench/boot_cost)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()
