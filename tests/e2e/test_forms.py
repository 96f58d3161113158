"""The rarer BMP forms, swapped in while the program runs, each show on the next face-on frame.

Each file, built here from its own definition, holds a 64x64 picture of
four quadrants. File i is renamed into place at the end of frame 1080 i - 1
and the face-on frame 1080 i must show its quadrants; half way between, the
shipped image goes back, so a refused file would leave that on screen.
"""
import shlex
import struct
import unittest

import bmpfile
from harness import IMAGE, IMAGE_NAME, ProgramTest, front_colour, image_pixel

FACE_ON = 1080
SIDE = 64
HALF = SIDE // 2

RED, GREEN, BLUE, WHITE, YELLOW = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (255, 255, 0)
QUADRANTS = (RED, GREEN, BLUE, WHITE)      # top left, top right, bottom left, bottom right
TWO_COLOURS = (YELLOW, BLUE, BLUE, YELLOW)  # as palette entries 0, 1, 1, 0

# Lighting is worked out per vertex in 8-bit colour: a few levels either way.
TOLERANCE = 3


def quadrant(x, y):
    return (y >= HALF) * 2 + (x >= HALF)


file_header, bmp = bmpfile.file_header, bmpfile.bmp


def windows_info(bits, compression=0, colours=0, size=SIDE):
    return bmpfile.info_header(size, size, bits, compression, colours=colours)


def os2_info(bits, compression, colours=0):
    """An OS/2 2.x BITMAPINFOHEADER2 of 64 bytes; its own fields after the Windows ones all 0:
    bottom-up rows, no halftoning, RGB palette entries."""
    return struct.pack('<IIIHHIIIIII24x', 64, SIDE, SIDE, 1, bits, compression, 0, 0, 0, colours, 0)


def rows(row_bytes):
    """The rows bottom-up, each padded to four bytes."""
    out = b''
    for y in reversed(range(SIDE)):
        r = row_bytes(y)
        out += r + bytes(-len(r) % 4)
    return out


def entries(colours, fourth=True):
    return b''.join(bytes((b, g, r)) + (b'\0' if fourth else b'') for r, g, b in colours)


def two_bit():
    """2 bits a pixel, four palette entries (Windows CE)."""
    def row(y):
        out = bytearray(SIDE // 4)
        for x in range(SIDE):
            out[x // 4] |= quadrant(x, y) << (6 - 2 * (x % 4))
        return bytes(out)
    return bmp(windows_info(2, colours=4), entries(QUADRANTS), rows(row))


def long_palette():
    """8 bits a pixel, 300 palette entries: those past 255 are never used."""
    palette = [(0, 0, 0)] * 300
    indices = (200, 201, 254, 255)
    for k, colour in zip(indices, QUADRANTS):
        palette[k] = colour
    return bmp(windows_info(8, colours=300), entries(palette),
               rows(lambda y: bytes(indices[quadrant(x, y)] for x in range(SIDE))))


def deep():
    """64 bits a pixel: blue, green, red, alpha, signed fixed point 1.0 = 8192, linear light."""
    def pixel(colour):
        return struct.pack('<4h', *(8192 if c else 0 for c in colour[::-1]), 8192)
    return bmp(windows_info(64), b'', rows(lambda y: b''.join(pixel(QUADRANTS[quadrant(x, y)]) for x in range(SIDE))))


def wide_fields():
    """32-bit bit fields 10-10-10-2."""
    masks = struct.pack('<3I', 0x3ff00000, 0x000ffc00, 0x000003ff)

    def word(colour):
        r, g, b = (1023 if c else 0 for c in colour)
        return struct.pack('<I', r << 20 | g << 10 | b)
    return bmp(windows_info(32, compression=3), masks,
               rows(lambda y: b''.join(word(QUADRANTS[quadrant(x, y)]) for x in range(SIDE))))


def rle24():
    """OS/2 2.x RLE24: a run for each half row, a literal of three pixels at the start of the top
    ones, the last end of line an end of bitmap."""
    stream = bytearray()
    for y in reversed(range(SIDE)):
        left, right = (QUADRANTS[quadrant(x, y)][::-1] for x in (0, SIDE - 1))
        if y < HALF:
            stream += bytes((0, 3)) + bytes(left) * 3 + b'\0' + bytes((HALF - 3,)) + bytes(left)
        else:
            stream += bytes((HALF,)) + bytes(left)
        stream += bytes((HALF,)) + bytes(right) + b'\0\0'
    stream[-1] = 1
    return bmp(os2_info(24, 4), b'', bytes(stream))


def huffman():
    """OS/2 2.x Huffman 1D: the fax code's white runs are palette entry 0; each row after an
    end-of-line code."""
    white = {0: '00110101', 32: '00011011'}
    black = {32: '000001101010'}
    bits = ''
    for y in reversed(range(SIDE)):
        bits += '000000000001' + (white[32] + black[32] if y < HALF else white[0] + black[32] + white[32])
    bits += '0' * (-len(bits) % 8)
    code = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    return bmp(os2_info(1, 3, colours=2), entries(TWO_COLOURS[:2]), code)


def bitmap_array():
    """An OS/2 bitmap array: an icon, then a 24-bit OS/2 1.x bitmap, offsets from the file's start."""
    core = struct.pack('<IHHHH', 12, SIDE, SIDE, 1, 24)
    pixels = rows(lambda y: b''.join(bytes(QUADRANTS[quadrant(x, y)][::-1]) for x in range(SIDE)))
    icon = file_header(0, 0, b'CI') + core
    second = 14 + len(icon)
    offset = second + 14 + 14 + len(core)
    return (struct.pack('<2sIIHH', b'BA', 14 + len(icon), second, 0, 0) + icon +
            struct.pack('<2sIIHH', b'BA', 14 + 14 + len(core), 0, 0, 0) +
            file_header(offset + len(pixels), offset) + core + pixels)


FORMS = (
    ('2-bit', two_bit(), QUADRANTS),
    ('RLE24', rle24(), QUADRANTS),
    ('Huffman 1D', huffman(), TWO_COLOURS),
    ('64-bit', deep(), QUADRANTS),
    ('bit fields 10-10-10', wide_fields(), QUADRANTS),
    ('300-entry palette', long_palette(), QUADRANTS),
    ('bitmap array', bitmap_array(), QUADRANTS),
)

# The middle of each quadrant, in picture coordinates.
CENTRES = ((HALF // 2, HALF // 2), (HALF + HALF // 2, HALF // 2),
           (HALF // 2, HALF + HALF // 2), (HALF + HALF // 2, HALF + HALF // 2))


class Forms(ProgramTest):
    def test_each_form_shows_on_the_next_face_on_frame(self):
        self.put_image()
        at = {}
        for i, (_, data, _) in enumerate(FORMS, 1):
            name = f'form{i}.bmp'
            self.put_image(data, name=name)
            at[FACE_ON * i - FACE_ON // 2] = f'cp {shlex.quote(IMAGE)} next.bmp && mv next.bmp {IMAGE_NAME}'
            at[FACE_ON * i - 1] = f'cp {name} next.bmp && mv next.bmp {IMAGE_NAME}'
        snaps = [FACE_ON * i for i in range(1, len(FORMS) + 1)]
        run = self.run_program(esc=snaps[-1], snap=snaps, at=at)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, '')
        for (what, _, colours), k in zip(FORMS, snaps):
            frame = run.frame(k)
            for (x, y), colour in zip(CENTRES, colours):
                texel = (x * 128 // SIDE, y * 128 // SIDE)
                self.assertColour(frame.pixel(*image_pixel(*texel)), front_colour(k, colour), TOLERANCE,
                                  f'{what} in frame {k}, picture point {(x, y)}')


if __name__ == '__main__':
    unittest.main()
