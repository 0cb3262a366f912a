#!/usr/bin/env python3
"""Draws the launcher's icons: a stylised gold "V" on a dark rounded square with a gold rim.

Writes native/icons/32x32.png, 128x128.png, 128x128@2x.png (256 x 256) and icon.ico (16 to 256 pixels,
PNG-compressed entries). Only the standard library is used, so the icons can be remade anywhere:

    python3 native/packaging/make_icons.py
"""

import math
import struct
import zlib
from pathlib import Path

ICONS = Path(__file__).resolve().parent.parent / "icons"
SAMPLES = 4  # per axis, for anti-aliasing

BACKGROUND_TOP = (0x22, 0x1B, 0x14)
BACKGROUND_BOTTOM = (0x0A, 0x08, 0x07)
GOLD_LIGHT = (0xF3, 0xD9, 0x8B)
GOLD_DARK = (0xB0, 0x7E, 0x2A)
RIM = (0xC9, 0xA2, 0x4A)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def rounded_square_distance(x, y, inset, radius):
    """Signed distance to a rounded square spanning [inset, 1 - inset]; negative inside."""
    half = 0.5 - inset - radius
    dx = abs(x - 0.5) - half
    dy = abs(y - 0.5) - half
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0) - radius


def segment_distance(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def sample(x, y):
    """Colour and coverage of one point of the unit square."""
    body = rounded_square_distance(x, y, 0.04, 0.2)
    if body > 0:
        return None
    colour = mix(BACKGROUND_TOP, BACKGROUND_BOTTOM, y)
    if body > -0.035:
        colour = RIM
    # The V: two strokes meeting at the bottom, the left one heavier, with a short bar across the top of each.
    left = segment_distance(x, y, 0.27, 0.27, 0.5, 0.77) < 0.075
    right = segment_distance(x, y, 0.73, 0.27, 0.5, 0.77) < 0.05
    bars = (abs(y - 0.255) < 0.025) and (0.17 < x < 0.37 or 0.65 < x < 0.81)
    if left or right or bars:
        colour = mix(GOLD_LIGHT, GOLD_DARK, max(0.0, min(1.0, (y - 0.23) / 0.56)))
    return colour


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            total = [0.0, 0.0, 0.0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    point = sample((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if point is not None:
                        covered += 1
                        for i in range(3):
                            total[i] += point[i]
            if covered:
                row += bytes(round(total[i] / covered) for i in range(3))
                row.append(round(255 * covered / (SAMPLES * SAMPLES)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    pixels = zlib.compress(b"".join(render(size)), 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def ico(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return directory + entries + blobs


def main():
    ICONS.mkdir(parents=True, exist_ok=True)
    made = {size: png(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    (ICONS / "32x32.png").write_bytes(made[32])
    (ICONS / "128x128.png").write_bytes(made[128])
    (ICONS / "128x128@2x.png").write_bytes(made[256])
    (ICONS / "icon.ico").write_bytes(ico([(s, made[s]) for s in (16, 24, 32, 48, 64, 256)]))


if __name__ == "__main__":
    main()
