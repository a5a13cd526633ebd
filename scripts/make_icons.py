#!/usr/bin/env python3
"""Draws the agent's three icons (window 128, signed in 129, signed out 130) as 64x64 PNG files in
resources/icons/. Plain Python: a rounded box (the safe) with a round dial, coloured by its use,
anti-aliased by 4x4 supersampling. Run it again after changing the drawing; the PNGs are committed."""
import math
import os
import struct
import zlib

SIZE = 64
SUB = 4

STYLES = {
    "128-window.png": {"body": (38, 92, 160), "dial": (235, 240, 248), "mark": (38, 92, 160), "badge": None},
    "129-signed-in.png": {"body": (38, 92, 160), "dial": (235, 240, 248), "mark": (38, 92, 160),
                          "badge": (46, 160, 67)},
    "130-signed-out.png": {"body": (120, 124, 130), "dial": (225, 226, 228), "mark": (120, 124, 130),
                           "badge": None},
}


def inside_rounded_box(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y, style):
    """The colour (r, g, b, a) of one sample point in icon units 0..64."""
    badge = style["badge"]
    if badge is not None and (x - 50) ** 2 + (y - 50) ** 2 <= 12 ** 2:
        # a tick on a green disc: signed in
        on_tick = False
        for (ax, ay, bx, by) in ((43.5, 50.5, 48.5, 55.5), (48.5, 55.5, 57, 45)):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            if (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= 2.2 ** 2:
                on_tick = True
        if on_tick:
            return (255, 255, 255, 255)
        if (x - 50) ** 2 + (y - 50) ** 2 <= 10.5 ** 2:
            return badge + (255,)
        return (255, 255, 255, 255)
    if not inside_rounded_box(x, y, 6, 8, 58, 56, 8):
        # feet of the safe
        if 52 <= y <= 60 and (12 <= x <= 20 or 44 <= x <= 52):
            return style["body"] + (255,)
        return (0, 0, 0, 0)
    d = math.hypot(x - 32, y - 32)
    if d <= 14:
        if d <= 3.5:
            return style["mark"] + (255,)
        # four spokes of the dial
        angle = math.atan2(y - 32, x - 32)
        for k in range(4):
            a = k * math.pi / 2
            if abs(math.sin(angle - a)) * d <= 1.6 and math.cos(angle - a) > 0 and d <= 11:
                return style["mark"] + (255,)
        return style["dial"] + (255,)
    if d <= 16:
        return style["mark"] + (255,)
    # a lighter door edge
    if not inside_rounded_box(x, y, 10, 12, 54, 52, 5):
        return tuple(min(255, c + 30) for c in style["body"]) + (255,)
    return style["body"] + (255,)


def render(style):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SUB):
                for sx in range(SUB):
                    r, g, b, a = colour_at(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB, style)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3]
            if alpha == 0:
                row += bytes(4)
            else:
                row += bytes([acc[0] // alpha, acc[1] // alpha, acc[2] // alpha, alpha // (SUB * SUB)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "icons")
    os.makedirs(folder, exist_ok=True)
    for name, style in STYLES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(png(render(style)))


if __name__ == "__main__":
    main()
