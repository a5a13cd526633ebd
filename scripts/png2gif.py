#!/usr/bin/env python3
"""png2gif.py in.png out.gif: one 8-bit RGBA PNG (as rsvg-convert writes it) to a one-frame GIF
with a transparent colour. Pixels under half opacity become transparent; the others keep their
colour (rounded only when a frame has more than 255)."""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour == 6 and interlace == 0, "only 8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride, rows, prev = width * 4, [], bytearray(width * 4)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def lzw(indexes, min_size=8):
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, bits, nbits = bytearray(), 0, 0
    size = min_size + 1

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 255)
            bits >>= 8
            nbits -= 8

    table = {bytes([i]): i for i in range(clear)}
    next_code = end + 1
    emit(clear)
    w = b""
    for i in indexes:
        wc = w + bytes([i])
        if wc in table:
            w = wc
            continue
        emit(table[w])
        if next_code < 4096:
            table[wc] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {bytes([j]): j for j in range(clear)}
            next_code, size = end + 1, min_size + 1
        w = bytes([i])
    if w:
        emit(table[w])
    emit(end)
    if nbits:
        out.append(bits & 255)
    return bytes(out)


def main(src, dst):
    width, height, rows = read_png(src)
    # The exact colours when they fit a palette, else colours rounded ever coarser until they do.
    opaque = [bytes(line[x * 4:x * 4 + 3]) for line in rows for x in range(width) if line[x * 4 + 3] >= 128]
    step = 1
    while True:
        def key(c, step=step):
            return bytes(min(255, (v + step // 2) // step * step) for v in c)
        palette = sorted({key(c) for c in opaque})
        if len(palette) <= 255:
            break
        step *= 2
    lookup = {c: i for i, c in enumerate(palette)}
    transparent = len(palette)
    palette = [tuple(c) for c in palette] + [(0, 0, 0)] * (256 - len(palette))
    indexes = bytearray()
    for line in rows:
        for x in range(width):
            px = line[x * 4:x * 4 + 4]
            indexes.append(transparent if px[3] < 128 else lookup[key(bytes(px[:3]))])
    gif = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0))
    for c in palette:
        gif += bytes(c)
    gif += b"\x21\xF9\x04" + bytes([0x01]) + struct.pack("<H", 0) + bytes([transparent, 0])
    gif += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x08"
    data = lzw(indexes)
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        gif += bytes([len(chunk)]) + chunk
    gif += b"\x00\x3B"
    open(dst, "wb").write(gif)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
