#!/usr/bin/env python3
"""Writes cubo0001.bmp: the cuboid's 128x128 24-bit image.

Four quadrants of different colours under a black arrow pointing up, so a
face shown mirrored or upside down is plain to see:
  top left white, top right blue, bottom left yellow, bottom right magenta.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
from bmpfile import bmp24  # noqa: E402  (the project's one writer of BMP files)

SIZE = 128
QUADRANTS = {  # (top, left) -> RGB
    (True, True): (255, 255, 255),
    (True, False): (0, 0, 255),
    (False, True): (255, 255, 0),
    (False, False): (255, 0, 255),
}


def in_arrow(x, y):
    """Black up arrow in the middle: a head from row 16 to 40, a shaft below."""
    if 16 <= y < 40:
        half = (y - 16)  # widens by one pixel each side per row
        return abs(x - 63.5) <= half
    return 40 <= y < 112 and 58 <= x < 70


def pixel(x, y):
    if in_arrow(x, y):
        return (0, 0, 0)
    return QUADRANTS[(y < SIZE // 2, x < SIZE // 2)]


if __name__ == '__main__':
    out = sys.argv[1] if len(sys.argv) > 1 else 'cubo0001.bmp'
    with open(out, 'wb') as f:
        f.write(bmp24(SIZE, SIZE, pixel))
