#!/usr/bin/env python3
"""A second opinion on the image's PE header, from an independent PE reader
(Debian's python3-pefile): it must parse the image without a warning and see
the same two sections, the entry point inside .text, no data outside the
sections and an image size that covers the heap.

    check_pe_pefile.py IMAGE
"""
import os
import struct
import sys

try:
    import pefile
except ImportError:
    # The distribution's interpreter has the package even when another
    # python3 comes first on PATH.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("check_pe_pefile: python3-pefile is not installed (tools/setup.sh installs it)")

# The heap ends 0x418 + 0x1000 + 0x10000 bytes past the end of the file.
HEAP_END_PAST_FILE = 0x418 + 0x1000 + 0x10000


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data)
    failures = [f"pefile warns: {w}" for w in pe.get_warnings()]

    def expect(what, actual, expected):
        if actual != expected:
            failures.append(f"{what}: pefile reads {actual!r}, expected {expected!r}")

    expect("Machine", pe.FILE_HEADER.Machine, 0x01C2)
    expect("Subsystem", pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_EFI_APPLICATION"])
    expect("is an executable", pe.is_exe(), True)
    expect("section names", [s.Name.rstrip(b"\0") for s in pe.sections], [b".text", b".data"])
    text, data_section = pe.sections
    expect(".text follows the headers", text.VirtualAddress, pe.OPTIONAL_HEADER.SizeOfHeaders)
    expect(".data follows .text", data_section.VirtualAddress, text.VirtualAddress + text.Misc_VirtualSize)
    expect("file ends with .data's raw data", data_section.PointerToRawData + data_section.SizeOfRawData,
           len(data))
    expect("bytes outside every section (overlay)", pe.get_overlay_data_start_offset(), None)
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    expect("section of the entry point", pe.get_section_by_rva(entry) is text, True)
    expect("entry point word", pe.get_dword_at_rva(entry), struct.unpack_from("<I", data, entry)[0])
    expect("relocation directory (none: the image relocates itself)",
           pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size, 0)
    heap_end = len(data) + HEAP_END_PAST_FILE
    if pe.OPTIONAL_HEADER.SizeOfImage < heap_end:
        failures.append(f"SizeOfImage {pe.OPTIONAL_HEADER.SizeOfImage:#x} ends before the heap "
                        f"({heap_end:#x})")
    if data_section.VirtualAddress + data_section.Misc_VirtualSize < heap_end:
        failures.append(".data's virtual extent ends before the heap's end")

    for f in failures:
        print(f"FAIL {f}")
    if failures:
        return 1
    print(f"ok: pefile {pefile.__version__} reads {path}: entry {entry:#x}, "
          f"SizeOfImage {pe.OPTIONAL_HEADER.SizeOfImage:#x}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
