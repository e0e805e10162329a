/* The boot image, linked at address 0.  File offsets and link addresses are
 * the same numbers; the image runs wherever it is loaded, and the only
 * absolute words it holds are the address table at the start of .data, the
 * start-up code's own link table and the header fields for the loaders.
 *
 * This script is run through the C preprocessor with include/ on the path,
 * for the numbers in image_layout.h.  Every fixed place, size and alignment is
 * an ASSERT below, so that a layout mistake fails the build instead of a boot.
 *
 * Input sections reserved for the start-up code, laid out in this order from
 * 0x1000 (a routine that falls through into the next one must keep its input
 * section 4-byte aligned and a multiple of 4 bytes long, so nothing lands
 * between them):
 *
 *   .text.startup.entry    boot_entry (first, at 0x1000: the header's branch
 *                          goes there), enter_supervisor_mode, the call of the
 *                          memory-base lookup
 *   .text.startup.early    the early cache decision
 *   .text.startup.resume   startup_resume_point and the move; the move copies
 *                          from the 32-byte block that holds
 *                          startup_resume_point to the end of the file, so
 *                          everything that runs after a move lies from here on
 *   .text.startup.fixup    fixup_and_decompress, then startup_link_table
 *   .text.cache.NN.*       the cache code, sorted by name, so in the order
 *                          NN that boot/cache/cache_macros.h gives it, from
 *                          caches_enable to the clean routines: the last
 *                          code that the old copy runs during a move
 *   .text.startup.handoff  hyp_handoff_vectors (32-byte aligned),
 *                          jump_to_kernel, hyp_mmu_off_and_jump
 *   .text.startup.efi      efi_handoff_entry
 *
 * All other code (.text, .text.*: the decompressor, the HYP stub, the
 * memory-base lookup, the EFI stub, the support routines) follows in any
 * order.  Sections of the image itself: .kovra.header (header.S),
 * .kovra.size_word3 and .kovra.payload (payload.S).
 */

#include "image_layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

SECTIONS
{
    . = 0;

    /* Loaders read this; nothing in the image does. */
    .head : {
        KEEP(*(.kovra.header))
        . = IMAGE_HEADER_AREA_SIZE;
    } =0

    .text IMAGE_ENTRY_OFFSET : {
        KEEP(*(.text.startup.entry))
        /* Where each step that the one before falls into must begin. */
        startup_early_place = .;
        /* From here on code may run with the MMU on (see mmu_on_code_end). */
        mmu_on_code_start = .;
        KEEP(*(.text.startup.early))
        startup_resume_place = .;
        KEEP(*(.text.startup.resume))
        KEEP(*(.text.startup.fixup))
        KEEP(*(SORT_BY_NAME(.text.cache.*)))
        /* The end of the code that the old copy runs while a move overwrites it. */
        startup_move_code_end = .;
        KEEP(*(.text.startup.handoff))
        KEEP(*(.text.startup.efi))
        startup_code_end = .;

        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        /* All code that may run once the start-up code has switched the MMU
         * on lies from the early cache decision to here: its section map
         * keeps every MiB of it cached and executable. */
        mmu_on_code_end = .;

        /* Loaders find this through header word 0x38.  Word 3 is the build
         * value written with the payload (see README.md). */
        . = ALIGN(4);
        size_table = .;
        LONG(SIZE_TABLE_WORD_COUNT)
        LONG(SIZE_TABLE_TAG)
        LONG(payload_size_trailer)
        KEEP(*(.kovra.size_word3))
        LONG(KERNEL_RUN_OFFSET)
        LONG(IMAGE_HEAP_SIZE)
        LONG(0)
        size_table_end = .;

        /* Largest alignment first: no padding is needed between them, and
         * the payload's place follows the byte length of what lies before it
         * (libfdt's word-aligned strings come from an archive, so last). */
        *(SORT_BY_ALIGNMENT(.rodata*))

        /* The .xz stream and its size trailer, at the first byte after the
         * read-only data, unaligned. */
        compressed_payload = .;
        KEEP(*(.kovra.payload))
        . = ALIGN(IMAGE_SECTION_ALIGNMENT);
    } =0

    .data : {
        /* The linker's GOT is the address table: one word for each symbol that
         * the position-independent decompressor reaches through it, and one for
         * libfdt's stack guard.  The fix-up adds the load offset to all of them
         * but the guard's, which it points at the running guard (see
         * boot/stack_guard.S); their order is the linker's. */
        global_address_table = .;
        *(.got)
        global_address_table_end = .;
        /* The EFI stub's initialised variables, zero-valued ones included. */
        *(.data .data.*)
        /* The reserved words of the GOT's PLT part: zero in a static link and
         * read by nothing, so they stay out of the address table. */
        got_plt_start = .;
        *(.got.plt)
        got_plt_end = .;
        data_contents_end = .;
        . = MAX(., IMAGE_DATA_SIZE);
    } =0
    image_file_end = .;

    /* Run-time memory above the file: cleared by the start-up code (the
     * boot-loader road) or zero-filled by the firmware (the UEFI road). */
    .bss (NOLOAD) : {
        zero_initialised_data = .;
        *(.bss .bss.* COMMON)
        zero_initialised_data_end = .;
    }
    startup_stack = zero_initialised_data_end;
    startup_stack_top = startup_stack + IMAGE_STACK_SIZE;
    heap_region = startup_stack_top;
    heap_region_end = heap_region + IMAGE_HEAP_SIZE;

    /* The PE header's layout-dependent fields.  .data's virtual extent reaches
     * the end of the heap, so that a UEFI loader gives the image all the
     * memory it uses: the decompressor's records are placed in the heap after
     * the boot services are gone, where nothing else may lie. */
    pe_text_size = ADDR(.data) - IMAGE_ENTRY_OFFSET;
    pe_data_start = ADDR(.data);
    pe_data_virtual_size = ALIGN(heap_region_end, IMAGE_FILE_ALIGNMENT) - ADDR(.data);
    pe_size_of_image = ALIGN(ADDR(.data) + pe_data_virtual_size, IMAGE_SECTION_ALIGNMENT);

    /* Word 7 of startup_link_table: the early cache decision's threshold, as
     * a distance from that code, so that it holds wherever the image runs. */
    startup_early_cache_distance = zero_initialised_data_end + STARTUP_EARLY_CACHE_MARGIN
                                   - early_cache_decision;

    ASSERT(boot_image_header == 0, "the boot image header must be the first byte of the file")
    ASSERT(pe_image_header == 0x40, "the PE header must lie at 0x40")
    ASSERT(SIZEOF(.head) == IMAGE_HEADER_AREA_SIZE, "the header area must be 0x1000 bytes")
    ASSERT(boot_entry == IMAGE_ENTRY_OFFSET, "boot_entry must be the first instruction at 0x1000")
    ASSERT(DEFINED(uefi_image_entry), "the PE entry point uefi_image_entry is missing")
    ASSERT(size_table_end - size_table == 4 * (SIZE_TABLE_WORD_COUNT + 1),
           "the size table must be seven words (is the build value word missing?)")
    ASSERT(payload_start == compressed_payload, "the payload must follow the read-only data")
    ASSERT(payload_size_trailer == payload_end - 4, "the size trailer must be the payload's last 4 bytes")
    ASSERT(payload_size_trailer > payload_start, "the payload holds no .xz stream")
    ASSERT(ADDR(.data) % IMAGE_SECTION_ALIGNMENT == 0, ".data must start on a multiple of 0x1000")
    ASSERT(data_contents_end - ADDR(.data) <= IMAGE_DATA_SIZE,
           ".data holds more than 0x200 bytes (address table and EFI stub variables)")
    ASSERT(SIZEOF(.data) == IMAGE_DATA_SIZE, ".data must be 0x200 bytes")
    ASSERT(global_address_table == ADDR(.data), "the address table must open .data")
    ASSERT(global_address_table_end - global_address_table == 4 * IMAGE_GOT_WORDS,
           "the GOT must be the ten address-table words and the stack guard's: a new GOT reference?")
    ASSERT(__stack_chk_guard > startup_resume_point && __stack_chk_guard < compressed_payload,
           "libfdt's stack guard must lie in the read-only part of the image that a move copies")
    ASSERT(got_plt_end - got_plt_start <= 12, "the PLT part of the GOT holds more than its reserved words")
    ASSERT(image_file_end == ADDR(.data) + IMAGE_DATA_SIZE, "the file must end with .data")
    ASSERT(zero_initialised_data == image_file_end, "the zero-initialised data must start at the end of the file")
    ASSERT(SIZEOF(.bss) == IMAGE_ZERO_DATA_SIZE,
           "the zero-initialised data must be 0x418 bytes (only the decompressor has any)")
    ASSERT(startup_stack_top % 8 == 0, "the stack top must be a multiple of 8")
    ASSERT(hyp_handoff_vectors % IMAGE_VECTOR_ALIGNMENT == 0,
           "hyp_handoff_vectors must lie on a multiple of 32 bytes")
    ASSERT(hyp_stub_vector_table % IMAGE_VECTOR_ALIGNMENT == 0,
           "hyp_stub_vector_table must lie on a multiple of 32 bytes")
    ASSERT(zero_initialised_data % 4 == 0 && zero_initialised_data_end % 4 == 0,
           "the start-up code clears the zero-initialised data by words")

    /* The start-up path, in the order its steps run and fall through. */
    ASSERT(early_cache_decision == startup_early_place && startup_run_address_known == early_cache_decision,
           "boot_entry must fall through into the early cache decision")
    ASSERT(startup_resume_point == startup_resume_place,
           "the early cache decision must fall through into startup_resume_point")
    ASSERT(startup_resume_point < fixup_and_decompress && fixup_and_decompress < startup_link_table
           && startup_link_table < caches_enable,
           "fixup_and_decompress and startup_link_table must follow the move, before the cache code")
    ASSERT(caches_enable < cpu_cache_dispatch && cpu_cache_dispatch < caches_disable
           && caches_disable < caches_clean_range && caches_clean_range < startup_move_code_end,
           "the cache code must run from caches_enable through the clean routines")
    ASSERT(startup_move_code_end <= hyp_handoff_vectors && hyp_handoff_vectors < jump_to_kernel
           && jump_to_kernel < efi_handoff_entry && efi_handoff_entry_end <= startup_code_end,
           "the hand-off and efi_handoff_entry must close the start-up code, whose stretch from cpu_cache_dispatch the EFI road cleans")
    /* What a move copies, and what the old copy still runs meanwhile. */
    ASSERT(startup_resume_point < startup_code_end && hyp_stub_vector_table > startup_resume_point
           && unpack_kernel > startup_resume_point && halt_with_message > startup_resume_point,
           "everything that runs after a move must lie from startup_resume_point on")
    ASSERT(startup_move_code_end - fixup_and_decompress < IMAGE_MOVE_GAP_REACH,
           "the code that runs during a move reaches past the move gap behind fixup_and_decompress")

    /* Indirect functions and dynamic relocations have no place in a raw image
     * that nothing relocates; the linker makes these sections all the same. */
    .iplt : { *(.iplt) }
    .igot.plt : { *(.igot.plt) }
    .rel.dyn : { *(.rel.iplt) *(.rel.got) *(.rel.dyn) }
    ASSERT(SIZEOF(.iplt) == 0 && SIZEOF(.igot.plt) == 0 && SIZEOF(.rel.dyn) == 0,
           "the image must need no dynamic relocation and no indirect function")

    /* Non-allocated sections that a debugger or the checks read. */
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .comment 0 : { *(.comment) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_loc 0 : { *(.debug_loc) }

    /* Unwinding is never used (no exceptions); notes and interpreter stubs
     * have no place in a raw image. */
    /DISCARD/ : {
        *(.ARM.exidx* .ARM.extab* .note .note.* .interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    }
}
