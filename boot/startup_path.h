// What the start-up path's code shares: the registers that carry its state,
// the caches-pending bit, the words of startup_link_table, and the helpers
// that reach the table and the places it names wherever the image runs.
//
// The path, in the order it runs (each step its own file and input section,
// laid out by boot/image/image.ld):
//   boot_entry            entry.S                 the boot loader's jump lands here
//   early_cache_decision  early_cache_decision.S  caches on now, or pending
//   startup_resume_point  overlap_and_move.S      the overlap test and the move
//   fixup_and_decompress  fixup_and_decompress.S  fix-up, clear, decompress,
//                                                 clean, caches off
//   jump_to_kernel        kernel_handoff.S        in SVC mode or through HYP
//   efi_handoff_entry     efi_entry.S             the EFI stub's way in, to the
//                                                 fix-up
// with the cache routines (cache/), the HYP stub (hyp_stub.S), the memory-base
// lookup (memory_base.cpp) and libfdt's stack guard (stack_guard.S).
//
// Register roles, from the entry to the jump into the kernel.  Every routine
// that the path calls states in its contract which of these it keeps:
//   r4    kernel_run_address, a multiple of 0x8000; its bit 0 is the
//         caches-pending bit (STARTUP_CACHES_PENDING), set while the start-up
//         code has still to switch the caches on itself
//   r7    machine_number, handed to the kernel in r1
//   r8    boot_data, handed to the kernel in r2
//   sp    the startup_stack top of the copy of the image that runs
//   SPSR  of the current mode: the processor state at entry; its mode field
//         0x1a (HYP) selects the HYP hand-off
//
// Each step has its own input section, so a reference from one step to
// another cannot be an `adr`: the assembler resolves that only inside one
// section.  The group relocations of adr_far leave the pc-relative distance
// to the linker, which fails the link when it does not fit, instead of
// holding a link address.
#pragma once

#ifdef __ASSEMBLER__
// clang-format off

// Bit 0 of r4: the caches are off and the start-up code is still to switch
// them on (the run address is a multiple of 0x8000, so the bit is free).
#define STARTUP_CACHES_PENDING 1

// Byte offsets of the words of startup_link_table (fixup_and_decompress.S
// checks each word's place).  Words 0-4 hold link addresses; 5-8 distances,
// valid wherever the image runs.
#define LINK_SELF               0    // the table's own link address
#define LINK_ZERO_DATA_START    4    // zero_initialised_data
#define LINK_ZERO_DATA_END      8    // zero_initialised_data_end
#define LINK_ADDRESS_TABLE      12   // global_address_table
#define LINK_ADDRESS_TABLE_END  16   // global_address_table_end
#define LINK_STACK_TOP          20   // startup_stack_top - this word
#define LINK_FILE_END           24   // image_file_end - the stack-top word
#define LINK_EARLY_THRESHOLD    28   // early-cache threshold - early_cache_decision
#define LINK_SIZE_TRAILER       32   // payload_size_trailer - this word
#define LINK_TABLE_BYTES        36

// \rd = the running address of \symbol, anywhere in the image's text.
	.macro adr_far rd, symbol
	add	\rd, pc, #:pc_g0_nc:(\symbol - 8)
	add	\rd, \rd, #:pc_g1:(\symbol - 4)
	.endm

// \rd = the running address of word \offset of startup_link_table.
	.macro link_word_address rd, offset
	adr_far	\rd, (startup_link_table + \offset)
	.endm

// sp = the startup_stack top of the running copy.  Changes \tmp.
	.macro load_stack_top tmp
	link_word_address \tmp, LINK_STACK_TOP
	ldr	sp, [\tmp]
	add	sp, sp, \tmp
	.endm

// \rd = the decompressed kernel's size from the payload size trailer, which
// may lie at any byte address: read as four bytes, little-endian, so that
// no unaligned load is made with the MMU off.  Changes \t1 and \t2.
	.macro load_kernel_size rd, t1, t2
	link_word_address \t1, LINK_SIZE_TRAILER
	ldr	\rd, [\t1]
	add	\t1, \t1, \rd
	ldrb	\rd, [\t1]
	ldrb	\t2, [\t1, #1]
	orr	\rd, \rd, \t2, lsl #8
	ldrb	\t2, [\t1, #2]
	orr	\rd, \rd, \t2, lsl #16
	ldrb	\t2, [\t1, #3]
	orr	\rd, \rd, \t2, lsl #24
	.endm

// clang-format on
#endif
