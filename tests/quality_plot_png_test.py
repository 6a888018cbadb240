#!/usr/bin/env python3
"""Renders the example plot with a real SVG renderer and checks the picture.

Usage: quality_plot_png_test.py EXAMPLE_PROGRAM

The program writes the SVG of a synthetic conversion; rsvg-convert (Debian's
librsvg2-bin) turns it into a PNG, which is decoded here with zlib alone. The
check: the renderer succeeds, the picture has the size asked for, it is not
blank (many pixels differ from the white background), and both series show
in their colours (the reference blue, the decoded levels orange).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def read_png(path):
    """Width, height and rows of (r, g, b) tuples of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("unexpected PNG layout %r" % (head,))
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def main():
    program = sys.argv[1]
    renderer = shutil.which("rsvg-convert")
    if renderer is None:
        print("rsvg-convert not found (Debian package librsvg2-bin)")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        svg, png = os.path.join(tmp, "plot.svg"), os.path.join(tmp, "plot.png")
        subprocess.run([program, svg], check=True)
        size = os.path.getsize(svg)
        subprocess.run([renderer, "-o", png, svg], check=True)
        width, height, rows = read_png(png)
    pixels = [p for row in rows for p in row]
    background = sum(1 for p in pixels if p == (255, 255, 255))
    blue = sum(1 for r, g, b in pixels if b > r + 60 and b > g + 20)
    orange = sum(1 for r, g, b in pixels if r > b + 100 and r > g + 20)
    print("svg %d bytes, png %dx%d, %d of %d pixels off the background, %d blue, %d orange"
          % (size, width, height, len(pixels) - background, len(pixels), blue, orange))
    ok = (width, height) == (1200, 400)
    ok = ok and len(pixels) - background > len(pixels) // 20
    ok = ok and blue > 2000 and orange > 2000
    if not ok:
        print("the rendered plot is blank, the wrong size, or misses a series")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
