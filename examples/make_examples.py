#!/usr/bin/env python3
"""Writes the sample PNM images of examples/: one small file per kind the
filter reads, and one raw pixel map cut short inside its raster.

The pictures are computed, so the files are the same on every run:
    python3 examples/make_examples.py [OUT_DIR]   (default: this folder)
"""
import math
import os
import sys


def ring_bitmap(width, height):
    """Concentric rings: 1 (black) on every other ring."""
    cx, cy = (width - 1) / 2, (height - 1) / 2
    return [[int(math.hypot(x - cx, y - cy) / 3) % 2 for x in range(width)]
            for y in range(height)]


def plain_rows(rows, per_line=None):
    """Plain samples, one image row per text line (each line under 70 chars
    when per_line splits it)."""
    out = []
    for row in rows:
        step = per_line or len(row)
        for i in range(0, len(row), step):
            out.append(" ".join(str(v) for v in row[i:i + step]))
    return "\n".join(out) + "\n"


def pack_bits(rows):
    """P4 rows: eight pixels to a byte, first pixel high, rows padded."""
    data = bytearray()
    for row in rows:
        for i in range(0, len(row), 8):
            byte = 0
            for j, bit in enumerate(row[i:i + 8]):
                byte |= bit << (7 - j)
            data.append(byte)
    return bytes(data)


def grey_ramp(width, height, maxval):
    """Left to right from 0 to maxval, darker towards the bottom."""
    return [[(x * maxval // (width - 1)) * (height - y) // height for x in range(width)]
            for y in range(height)]


def grey_disc(width, height):
    """A bright disc fading into a dark square, 8-bit."""
    cx, cy, r = (width - 1) / 2, (height - 1) / 2, min(width, height) / 2
    return [[max(0, 255 - int(255 * math.hypot(x - cx, y - cy) / r)) for x in range(width)]
            for y in range(height)]


COLOUR_BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
               (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def colour_bars(width, height):
    return [[COLOUR_BARS[x * len(COLOUR_BARS) // width] for x in range(width)]
            for _ in range(height)]


def colour_field(width, height):
    """Red across, green down, blue against both."""
    return [[(x * 255 // (width - 1), y * 255 // (height - 1),
              255 - (x + y) * 255 // (width + height - 2)) for x in range(width)]
            for y in range(height)]


def raw_samples(rows, maxval):
    """One byte per sample, or two bytes most significant first above 255."""
    width = 2 if maxval > 255 else 1
    data = bytearray()
    for row in rows:
        for px in row:
            for v in (px if isinstance(px, tuple) else (px,)):
                data += v.to_bytes(width, "big")
    return bytes(data)


def examples():
    bitmap_small = ring_bitmap(24, 16)
    bitmap_big = ring_bitmap(61, 40)  # 61 wide: every P4 row ends in fill bits
    bars = colour_bars(16, 8)
    field = colour_field(64, 48)
    cut = raw_samples(colour_field(32, 32), 255)
    return {
        "bitmap_plain.pbm":
            ("P1\n# concentric rings, 1 is black\n24 16\n" +
             plain_rows(bitmap_small)).encode(),
        "bitmap_raw.pbm": b"P4\n61 40\n" + pack_bits(bitmap_big),
        "grey15_plain.pgm":
            ("P2\n# a ramp at maximum value 15\n16 8\n15\n" +
             plain_rows(grey_ramp(16, 8, 15))).encode(),
        "grey255_raw.pgm": b"P5\n48 48\n255\n" + raw_samples(grey_disc(48, 48), 255),
        "grey16bit_raw.pgm":
            b"P5\n64 16\n65535\n" + raw_samples(grey_ramp(64, 16, 65535), 65535),
        "colour_plain.ppm":
            ("P3\n# eight colour bars\n16 8\n255\n" +
             plain_rows([[v for px in row for v in px] for row in bars], 12)).encode(),
        "colour_raw.ppm": b"P6\n64 48\n255\n" + raw_samples(field, 255),
        # 32 lines promised, 20 and a half delivered.
        "truncated_raw.ppm": b"P6\n32 32\n255\n" + cut[:len(cut) * 41 // 64],
    }


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out_dir, exist_ok=True)
    for name, data in examples().items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
