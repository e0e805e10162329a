#!/usr/bin/env python3
"""Cut a packed payload's .xz stream short, as a file cut off in transfer
would be, and keep the size trailer behind it: the image then holds a stream
that ends before its footer, with a trailer that still names the whole kernel.

    truncate_payload.py IN OUT      (the build's payload filter for such images)
"""
import sys

TRAILER = 4


def truncate(payload):
    stream, trailer = payload[:-TRAILER], payload[-TRAILER:]
    # Half the stream: well inside the compressed data, past every header.
    return stream[:len(stream) // 2] + trailer


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        payload = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(truncate(payload))


if __name__ == "__main__":
    main()
