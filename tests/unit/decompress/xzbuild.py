#!/usr/bin/env python3
"""A small .xz container builder (standard library only).

It writes the streams that the xz tool will not: any LZMA2 property byte,
block headers of any length, stored LZMA2 chunks, and every integrity field
wrong on purpose.  Each piece is built with correct CRCs unless told
otherwise, so a test damages exactly one thing.
"""
import struct
import zlib

MAGIC = b"\xfd7zXZ\x00"
FOOTER_MAGIC = b"YZ"
CHECK_NONE, CHECK_CRC32 = 0, 1
FILTER_ARM, FILTER_LZMA2 = 0x07, 0x21


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def le32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def stream_header(check=CHECK_CRC32, flags=None, bad_crc=False):
    flags = bytes([0, check]) if flags is None else flags
    crc = crc32(flags) ^ (1 if bad_crc else 0)
    return MAGIC + flags + le32(crc)


def lzma2_stored(data, chunk=0x10000):
    """LZMA2 data made of stored chunks: the first resets the window."""
    out = bytearray()
    for i in range(0, len(data), chunk):
        piece = data[i:i + chunk]
        out += bytes([0x01 if i == 0 else 0x02]) + struct.pack(">H", len(piece) - 1) + piece
    return bytes(out) + b"\x00"


def block_header(property_byte=0, arm=False, compressed=None, uncompressed=None,
                 size=None, flags_extra=0, raw_sizes=b"", filters=None, padding_byte=0,
                 bad_crc=False):
    """A block header; `size` forces its total length (a multiple of 4)."""
    flags = (1 if arm else 0) | flags_extra
    body = bytearray()
    if compressed is not None:
        flags |= 0x40
        body += varint(compressed)
    if uncompressed is not None:
        flags |= 0x80
        body += varint(uncompressed)
    body += raw_sizes
    if filters is None:
        filters = (bytes([FILTER_ARM, 0]) if arm else b"") + bytes([FILTER_LZMA2, 1, property_byte])
    body += filters
    content = 2 + len(body)
    total = size if size is not None else (content + 4 + 3) // 4 * 4
    assert total % 4 == 0 and 8 <= total <= 1024 and total >= content + 4
    pad = bytes([padding_byte]) + bytes(total - content - 5) if total - content - 4 else b""
    head = bytes([total // 4 - 1, flags]) + bytes(body) + pad
    crc = crc32(head) ^ (1 if bad_crc else 0)
    return head + le32(crc)


class Block:
    """One block: header, LZMA2 data, padding, check; and its index record."""

    def __init__(self, plain, lzma2=None, check=CHECK_CRC32, bad_check=False, block_padding_byte=0,
                 **header):
        self.plain = plain
        self.lzma2 = lzma2_stored(plain) if lzma2 is None else lzma2
        self.header = block_header(**header)
        self.check = check
        pad_len = (-len(self.lzma2)) % 4
        self.padding = bytes([block_padding_byte]) * min(pad_len, 1) + bytes(max(pad_len - 1, 0))
        crc = crc32(plain) ^ (1 if bad_check else 0)
        self.check_field = le32(crc) if check == CHECK_CRC32 else b""

    def bytes(self):
        return self.header + self.lzma2 + self.padding + self.check_field

    def record(self):
        unpadded = len(self.header) + len(self.lzma2) + len(self.check_field)
        return unpadded, len(self.plain)


def index(records, count=None, padding_byte=0, bad_crc=False):
    body = b"\x00" + varint(len(records) if count is None else count)
    for unpadded, uncompressed in records:
        body += varint(unpadded) + varint(uncompressed)
    pad = (-len(body)) % 4
    body += bytes([padding_byte]) * min(pad, 1) + bytes(max(pad - 1, 0))
    crc = crc32(body) ^ (1 if bad_crc else 0)
    return body + le32(crc)


def stream_footer(index_bytes, check=CHECK_CRC32, backward=None, flags=None, magic=FOOTER_MAGIC,
                  bad_crc=False):
    backward = (len(index_bytes) - 4) // 4 if backward is None else backward
    flags = bytes([0, check]) if flags is None else flags
    body = le32(backward) + flags
    crc = crc32(body) ^ (1 if bad_crc else 0)
    return le32(crc) + body + magic


def stream(blocks, check=CHECK_CRC32, header=None, index_bytes=None, footer=None, records=None):
    """A whole stream; parts given explicitly replace the built ones."""
    out = header if header is not None else stream_header(check)
    for b in blocks:
        out += b.bytes()
    if index_bytes is None:
        index_bytes = index([b.record() for b in blocks] if records is None else records)
    out += index_bytes
    out += footer if footer is not None else stream_footer(index_bytes, check)
    return out

