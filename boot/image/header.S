// The head of the file, for the two kinds of loader.  A boot loader jumps to
// the first word, so the first nine words run as instructions that change
// nothing the start-up code reads; UEFI firmware reads the same bytes as a DOS
// stub ("MZ" and the pointer at 0x3c) followed by a PE32 header with two
// sections.  Nothing in the image reads these bytes.
//
// The fields that depend on the layout are link-script symbols (see
// image.ld); everything else is a fixed number of the two formats.

#include "image_layout.h"

    .syntax unified
    .arm

// Fails the assembly when a field does not start where the formats put it.
.macro at_offset offset
    .if (. - boot_image_header) != \offset
    .error "header field out of place"
    .endif
.endm

    .section .kovra.header, "ax"
    .globl boot_image_header
    .globl pe_image_header
boot_image_header:
    // "MZ" for PE loaders; as an instruction r5 ^= 0x4d000, undone by the
    // same word again.
    .word   0xe2255a4d
    .word   0xe2255a4d
    .rept 6
    mov     r0, r0
    .endr
    at_offset 0x20
    b       boot_entry
    .word   BOOT_IMAGE_MAGIC
    .word   0                       // start address: position independent
    .word   image_file_end          // end address: the file's length
    .word   BOOT_IMAGE_ENDIAN_FLAG
    .word   BOOT_IMAGE_TABLE_MAGIC
    .word   size_table
    .word   pe_image_header - boot_image_header   // also the DOS header's PE pointer

    at_offset 0x40
pe_image_header:
    .ascii  "PE\0\0"
    // COFF file header
    .hword  0x01c2                  // Machine: 32-bit ARM with Thumb
    .hword  2                       // NumberOfSections
    .word   0                       // TimeDateStamp
    .word   0                       // PointerToSymbolTable
    .word   0                       // NumberOfSymbols
    .hword  pe_optional_header_end - pe_optional_header   // SizeOfOptionalHeader
    // Characteristics: executable, line numbers stripped, 32-bit machine,
    // debug information stripped.  "Relocations stripped" stays clear so
    // that a loader may place the image anywhere.
    .hword  0x0002 | 0x0004 | 0x0100 | 0x0200

    at_offset 0x58
pe_optional_header:
    .hword  0x010b                  // Magic: PE32
    .byte   2                       // MajorLinkerVersion
    .byte   20                      // MinorLinkerVersion
    .word   pe_text_size            // SizeOfCode
    .word   pe_data_virtual_size    // SizeOfInitializedData
    .word   0                       // SizeOfUninitializedData
    .word   uefi_image_entry        // AddressOfEntryPoint
    .word   IMAGE_ENTRY_OFFSET      // BaseOfCode
    .word   pe_data_start           // BaseOfData
    .word   0                       // ImageBase
    .word   IMAGE_SECTION_ALIGNMENT // SectionAlignment
    .word   IMAGE_FILE_ALIGNMENT    // FileAlignment
    .hword  0, 0                    // Major/MinorOperatingSystemVersion
    .hword  1, 0                    // Major/MinorImageVersion
    .hword  0, 0                    // Major/MinorSubsystemVersion
    .word   0                       // Win32VersionValue
    at_offset 0x90
    .word   pe_size_of_image        // SizeOfImage
    .word   IMAGE_HEADER_AREA_SIZE  // SizeOfHeaders
    .word   0                       // CheckSum
    .hword  10                      // Subsystem: EFI application
    .hword  0                       // DllCharacteristics
    .word   0, 0, 0, 0              // stack and heap reserve and commit
    .word   0                       // LoaderFlags
    .word   6                       // NumberOfRvaAndSizes
    // Export, import, resource, exception, certificate and base-relocation
    // tables: none.
    .rept 6
    .word   0, 0
    .endr
pe_optional_header_end:

    at_offset 0xe8
pe_section_table:
    .ascii  ".text\0\0\0"
    .word   pe_text_size            // VirtualSize
    .word   IMAGE_ENTRY_OFFSET      // VirtualAddress
    .word   pe_text_size            // SizeOfRawData
    .word   IMAGE_ENTRY_OFFSET      // PointerToRawData
    .word   0, 0                    // PointerToRelocations, PointerToLinenumbers
    .hword  0, 0                    // NumberOfRelocations, NumberOfLinenumbers
    .word   0x60000020              // code, executable, readable

    at_offset 0x110
    .ascii  ".data\0\0\0"
    .word   pe_data_virtual_size    // VirtualSize: up to the heap's end
    .word   pe_data_start           // VirtualAddress
    .word   IMAGE_DATA_SIZE         // SizeOfRawData
    .word   pe_data_start           // PointerToRawData: file offset = address
    .word   0, 0
    .hword  0, 0
    .word   0xc0000040              // initialised data, readable, writable

    at_offset 0x138
    // Two no-op words where code alignment would leave them; the rest of the
    // header area is zero.
    .word   0xe320f000
    .word   0xe320f000
    at_offset 0x140
