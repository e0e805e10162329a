// The fixed numbers of the boot image's layout, shared by the link script
// (which is run through the C preprocessor), the header and the start-up code.
// The file lies at its link addresses from 0; above its end at run time come
// the zero-initialised data, the start-up stack and the heap, with no gaps.
#pragma once

// The header area: boot image header, PE header, padding.  The start-up code
// begins right after it, so this is also the entry offset and SizeOfHeaders.
#define IMAGE_HEADER_AREA_SIZE 0x1000
#define IMAGE_ENTRY_OFFSET 0x1000
// PE section alignment, and the alignment of .data's start.
#define IMAGE_SECTION_ALIGNMENT 0x1000
#define IMAGE_FILE_ALIGNMENT 0x200
// .data: the address table, the EFI stub's initialised variables, zeros.
#define IMAGE_DATA_SIZE 0x200
// The address table: one word per thing the decompressor reaches through it.
#define IMAGE_ADDRESS_TABLE_WORDS 10
// libfdt's only GOT reference, its stack guard, adds one word to the GOT; the
// start-up code points it at the running guard (see boot/stack_guard.S).
#define IMAGE_GOT_WORDS (IMAGE_ADDRESS_TABLE_WORDS + 1)
#define IMAGE_ZERO_DATA_SIZE 0x418
#define IMAGE_STACK_SIZE 0x1000
#define IMAGE_HEAP_SIZE 0x10000
// Boot loaders place the file on a multiple of 32 bytes, and a move keeps
// every address's value modulo 32, so tables aligned to 32 in the file stay
// aligned at run time; the HYP vector tables need it.
#define IMAGE_VECTOR_ALIGNMENT 32

// The kernel runs this far above its memory base.
#define KERNEL_RUN_OFFSET 0x8000

#define BOOT_IMAGE_MAGIC 0x016f2818
#define BOOT_IMAGE_ENDIAN_FLAG 0x04030201
#define BOOT_IMAGE_TABLE_MAGIC 0x45454545

// The size table for outside loaders: the count of the words that follow,
// then the tag "KLSZ" (bytes 'K', 'L', 'S', 'Z' in a little-endian word).
#define SIZE_TABLE_WORD_COUNT 6
#define SIZE_TABLE_TAG 0x5a534c4b

// The start-up code copies itself above the kernel's end plus this gap; all
// code that still runs from the old copy during the move lies less than
// IMAGE_MOVE_GAP_REACH bytes behind fixup_and_decompress.
#define IMAGE_MOVE_GAP 0x900
#define IMAGE_MOVE_GAP_REACH 0x801

// Where the start-up code may switch the caches on before a move: the page
// table goes 16 KiB below the run address, so either the run address lies at
// or below the running code, or at least this far beyond the end of the
// zero-initialised data (8 bytes short of 1 MiB + 16 KiB).
#define STARTUP_EARLY_CACHE_MARGIN 0x103ff8
// A kernel that starts this far above the stack top can reach neither the
// image nor its heap (64 KiB), and its page table (16 KiB) lies above the
// heap: no move is needed, whatever the kernel's size.
#define STARTUP_OVERLAP_RESERVE 0x14000
// A moved image starts on a multiple of this, and is copied in steps of
// STARTUP_COPY_STEP bytes from the multiple of that at or below
// startup_resume_point: the move keeps every address's value modulo 32.
#define STARTUP_MOVE_ALIGNMENT 256
#define STARTUP_COPY_STEP 32
