#!/usr/bin/env python3
"""Write the benchmark's inputs into a folder: the plain files and their .xz.

usage: make_inputs.py OUT_DIR [BUILD_DIR]

kernel: a kernel-like payload of real A32 code and data found on this machine
        (the armel C and C++ run-time libraries, the ARM-state libgcc of
        arm-none-eabi, the packaged U-Boot for QEMU's virt board, this
        project's image objects and ARM test programs when built), followed
        by text, zeros and random bytes the way a kernel image carries strings,
        zero-filled tables and an embedded compressed archive.  Packed as the
        image packs its payload: --check=crc32 --arm -9.
text, zeros, random: one kind each, --check=crc32 -6.
"""
import glob
import os
import random
import struct
import subprocess
import sys

MiB = 1 << 20
ELF_MAGIC = b"\x7fELF"
AR_MAGIC = b"!<arch>\n"
SHT_PROGBITS = 1


def elf_sections(blob, names):
    """The named sections of a 32-bit little-endian ELF image, by name."""
    if blob[:4] != ELF_MAGIC or blob[4] != 1 or blob[5] != 1:
        return {}
    shoff, = struct.unpack_from("<I", blob, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", blob, 0x2e)
    headers = [struct.unpack_from("<IIIIIIIIII", blob, shoff + i * shentsize) for i in range(shnum)]
    strtab = headers[shstrndx]
    found = {}
    for h in headers:
        name_end = blob.index(b"\0", strtab[4] + h[0])
        name = blob[strtab[4] + h[0]:name_end].decode()
        if name in names and h[1] == SHT_PROGBITS:
            found[name] = blob[h[4]:h[4] + h[5]]
    return found


def archive_members(blob):
    """The members of an ar archive (the symbol and name tables skipped)."""
    pos = len(AR_MAGIC)
    while pos + 60 <= len(blob):
        name, size = blob[pos:pos + 16].strip(), int(blob[pos + 48:pos + 58])
        if name not in (b"/", b"//", b"/SYM64/"):
            yield blob[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)


def arm_elf_files(build):
    files = [f for f in glob.glob("/usr/arm-linux-gnueabi/lib/*.so*") if not os.path.islink(f)]
    files += glob.glob("/usr/arm-linux-gnueabi/lib/*.a")
    files += [os.path.join(d, "libgcc.a") for d in ("/usr/lib/gcc/arm-none-eabi/12.2.1",
                                                     "/usr/lib/gcc/arm-none-eabi/12.2.1/arm/v5te/softfp")]
    files.append("/usr/lib/u-boot/qemu_arm/uboot.elf")
    if build:
        files += glob.glob(os.path.join(build, "image", "**", "*.obj"), recursive=True)
        files += glob.glob(os.path.join(build, "arm", "tests", "**", "*_test"), recursive=True)
    return sorted(f for f in files if os.path.isfile(f))


def code_and_data(build):
    code, data = bytearray(), bytearray()
    for path in arm_elf_files(build):
        with open(path, "rb") as f:
            blob = f.read()
        objects = archive_members(blob) if blob.startswith(AR_MAGIC) else [blob]
        for obj in objects:
            s = elf_sections(obj, (".text", ".rodata", ".data"))
            code += s.get(".text", b"")
            data += s.get(".rodata", b"") + s.get(".data", b"")
    return bytes(code), bytes(data)


def text_data(limit):
    out = bytearray()
    for path in sorted(glob.glob("/usr/share/common-licenses/*") + glob.glob("/usr/share/doc/*/copyright")):
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                out += f.read()
        if len(out) >= limit:
            break
    return bytes(out[:limit])


def write(out, name, data, *options):
    plain = os.path.join(out, name)
    with open(plain, "wb") as f:
        f.write(data)
    subprocess.run(["xz", "-k", "-f", "-T1", *options, plain], check=True)
    print(f"{name}: {len(data) / MiB:.1f} MiB -> {os.path.getsize(plain + '.xz') / MiB:.1f} MiB")


def main():
    out = sys.argv[1]
    build = sys.argv[2] if len(sys.argv) > 2 else None
    os.makedirs(out, exist_ok=True)
    rng = random.Random(1)
    code, data = code_and_data(build)
    text = text_data(8 * MiB)
    kernel = code + data + text + bytes(4 * MiB) + rng.randbytes(MiB)
    print(f"kernel: {len(code) / MiB:.1f} MiB of code, {len(data) / MiB:.1f} MiB of data")
    write(out, "kernel", kernel, "--check=crc32", "--arm", "-9")
    write(out, "text", text, "--check=crc32", "-6")
    write(out, "zeros", bytes(16 * MiB), "--check=crc32", "-6")
    write(out, "random", rng.randbytes(8 * MiB), "--check=crc32", "-6")


if __name__ == "__main__":
    main()
