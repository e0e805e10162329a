// Assembler helpers of the start-up path from the early cache decision to the
// kernel: how its code finds startup_link_table and the places the table
// names, wherever the image runs.
//
// Each step of the path has its own input section (the link script orders
// them), so a reference from one step to another cannot be an `adr`: the
// assembler resolves that only inside one section.  The group relocations
// used here leave the pc-relative distance to the linker, which fails the
// link when it does not fit, instead of holding a link address.
#pragma once

#ifdef __ASSEMBLER__
// clang-format off

// Byte offsets of the words of startup_link_table.  Words 0-4 hold link
// addresses; 5-8 distances, valid wherever the image runs.
#define LINK_SELF            0    // the table's own link address
#define LINK_ZERO_DATA       4    // zero-initialised data, start and end
#define LINK_ADDRESS_TABLE   12   // global_address_table, start and end
#define LINK_STACK_TOP       20   // startup_stack_top - this word
#define LINK_FILE_END        24   // image_file_end - the stack-top word
#define LINK_EARLY_THRESHOLD 28   // early-cache threshold - early_cache_decision
#define LINK_SIZE_TRAILER    32   // payload_size_trailer - this word
#define LINK_TABLE_BYTES     36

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
