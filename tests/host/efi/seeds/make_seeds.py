#!/usr/bin/env python3
"""Writes the committed seed corpora of the EFI stub's fuzz targets.

    python3 tests/host/efi/seeds/make_seeds.py

format/: inputs for format_fuzz.cpp.  Two bytes of buffer size (big-endian,
taken modulo 300), then literal bytes; '%' starts a conversion read as: flag
bits (-, +, blank, #, 0), width choice (n%3: none, digits from the next byte,
'*' with the next byte), precision (odd: present, then a choice like the
width's), length index (none, hh, h, l, ll), conversion index into
"diuoxXpcs%zq", then the argument bytes that conversion needs.

options/: command lines for options_fuzz.cpp, as they are.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

FORMAT_SEEDS = {
    "plain": bytes([0, 5]) + b"abcdefghij",
    "signed_width": bytes([0, 40]) + b"v=%" + bytes([0x10, 1, 5, 0, 0, 0, 0xff, 0xff, 0xd6]) + b"!",
    "star_fields": bytes([0, 12]) + b"%" + bytes([0x01, 2, 30, 1, 2, 45, 0, 4, 0, 0, 7]),
    "hex_alternate": bytes([0, 9]) + b"%" + bytes([0x08, 0, 0, 4, 5, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0]),
    "wide_string": bytes([0, 9]) + b"%" + bytes([0, 0, 0, 3, 8, 1, 6, 0, 0x41, 0x20, 0xac, 0xd8, 0x00, 0xdc, 0x00,
                                               0xd8, 0x00, 0x00, 0x42, 0xdc, 0x00]),
    "narrow_precision": bytes([1, 0]) + b"[%" + bytes([0x01, 1, 8, 1, 1, 3, 0, 8, 1, 5]) + b"hello]",
    "pointer_and_char": bytes([0, 30]) + b"%" + bytes([0x08, 0, 0, 0, 6, 0x12]) + b" %" + bytes([0, 1, 3, 0, 3, 7, 0, 0, 0x41]),
    "unknown_ends": bytes([0, 20]) + b"ab%" + bytes([0, 0, 0, 0, 10]) + b"cd",
}

OPTIONS_SEEDS = {
    "keywords": b"nokaslr quiet noinitrd -- efi=debug",
    "efi_lists": b"efi=nochunk,novamap efi=,disable_early_pci_dma, efi=no_disable_early_pci_dma,debug",
    "quotes": b'"efi=novamap" a="b c" =x=y k=v=w "two words" x=""',
    "hard_space": b"quiet\xc2\xa0debug\xa0efi=debug\tnoinitrd\n",
    "video": b"video=efifb:mode=0x10,1024x768-bgr,800x600-16 video=efifb:auto,list video=other:list",
    "numbers": b"0x1f,019-3,12a|0xg",
}


def write(folder, seeds):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("format", FORMAT_SEEDS)
    write("options", OPTIONS_SEEDS)
