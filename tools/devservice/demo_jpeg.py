#!/usr/bin/python3
"""Prints a JPEG test picture on standard output: colour bars and the current UTC time.

Used as the capture command of the demo camera ("Callback" source, image on standard output).
  demo_jpeg.py [--width 320] [--height 240] [--quality 75] [--label TEXT] [--out FILE]
"""

import argparse
import datetime
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ next to the tool
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jpeg  # noqa: E402

# 3x5 glyphs, one string per row, "#" is ink.
_FONT = {
    "0": ["###", "#.#", "#.#", "#.#", "###"], "1": [".#.", "##.", ".#.", ".#.", "###"],
    "2": ["###", "..#", "###", "#..", "###"], "3": ["###", "..#", "###", "..#", "###"],
    "4": ["#.#", "#.#", "###", "..#", "..#"], "5": ["###", "#..", "###", "..#", "###"],
    "6": ["###", "#..", "###", "#.#", "###"], "7": ["###", "..#", "..#", "..#", "..#"],
    "8": ["###", "#.#", "###", "#.#", "###"], "9": ["###", "#.#", "###", "..#", "###"],
    ":": ["...", ".#.", "...", ".#.", "..."], "-": ["...", "...", "###", "...", "..."],
    " ": ["...", "...", "...", "...", "..."], ".": ["...", "...", "...", "...", ".#."],
}
_BARS = [(235, 235, 235), (235, 235, 16), (16, 235, 235), (16, 235, 16),
         (235, 16, 235), (235, 16, 16), (16, 16, 235), (16, 16, 16)]


def picture(width, height, text, shift=0):
    px = bytearray(width * height * 3)
    bar_w = max(1, width // len(_BARS))
    for y in range(height):
        for x in range(width):
            i = (y * width + x) * 3
            if y < height * 2 // 3:
                c = _BARS[((x + shift) // bar_w) % len(_BARS)]
            else:
                v = (x * 255) // max(1, width - 1)
                c = (v, v, v)
            px[i:i + 3] = bytes(c)
    # Text box with block glyphs.
    scale = max(2, width // (len(text) * 4 + 2))
    tw = len(text) * 4 * scale
    ox = max(0, (width - tw) // 2)
    oy = height * 2 // 3 - 7 * scale
    for y in range(max(0, oy - scale), min(height, oy + 6 * scale)):
        for x in range(max(0, ox - scale), min(width, ox + tw)):
            i = (y * width + x) * 3
            px[i:i + 3] = b"\x00\x00\x00"
    for k, ch in enumerate(text):
        glyph = _FONT.get(ch, _FONT[" "])
        for gy, row in enumerate(glyph):
            for gx, cell in enumerate(row):
                if cell != "#":
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        x = ox + (k * 4 + gx) * scale + dx
                        y = oy + gy * scale + dy
                        if 0 <= x < width and 0 <= y < height:
                            i = (y * width + x) * 3
                            px[i:i + 3] = b"\xff\xff\xff"
    return px


def make_jpeg(width=320, height=240, quality=75, label=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    text = label if label is not None else now.strftime("%H:%M:%S")
    return jpeg.encode(width, height, picture(width, height, text, shift=now.second * 4), quality)


def main(argv=None):
    p = argparse.ArgumentParser(description="Print a JPEG test picture.")
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--quality", type=int, default=75)
    p.add_argument("--label", default=None, help="text instead of the time (digits, ':', '-', '.')")
    p.add_argument("--out", default=None, help="write to this file instead of standard output")
    a = p.parse_args(argv)
    data = make_jpeg(a.width, a.height, a.quality, a.label)
    if a.out:
        tmp = a.out + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, a.out)
    else:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
