#!/usr/bin/python3
"""Packs PNG images into one Windows .ico file (PNG-compressed entries, as Windows Vista and later
read them), largest last.

    make_ico.py OUT.ico IMAGE.png..."""
import struct
import sys

out, images = sys.argv[1], [open(p, "rb").read() for p in sys.argv[2:]]
entries, offset = [], 6 + 16 * len(images)
for data in images:
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("make_ico.py: not a PNG file")
    w, h = struct.unpack(">II", data[16:24])
    # Width and height 256 are written as 0.
    entries.append(struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset))
    offset += len(data)
with open(out, "wb") as f:
    f.write(struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(images))
