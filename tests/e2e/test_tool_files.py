"""Files real tools save, swapped in while the program runs, each show on the next frame.

The face z = 2.5 looks straight at the viewer every 1080 frames: file i is
renamed into place at the end of frame 1080 i - 1 and frame 1080 i must show
it. Half way between, the shipped image goes back, so a file the program
refused would leave that on screen rather than the previous file's picture,
which is the same for all of them.

Besides the tools' files, the test makes some of the same picture itself:
a JPEG and a PNG inside a BMP, as printers take them, and 24-bit pixels
stored with red and green swapped under an ICC profile that swaps them
back; and one naming a linked profile, a FIFO beside it that nobody writes,
which would hold the program up if it ever opened it.
"""
import io
import os
import shlex
import shutil
import struct
import sys
import unittest

from PIL import Image

import bmpfile
from harness import IMAGE, IMAGE_NAME, ProgramTest, front_colour, image_pixel

TOOL_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tool_files')
sys.path.insert(0, TOOL_FILES)
import tool_files  # noqa: E402  (the source pictures)

FACE_ON = 1080

# One of each kind people's tools save that the reader could not take as
# it stands, and one it could.
FILES = (
    'gimp_rgb.bmp',              # GIMP's export: BITMAPV5HEADER, 24 bits
    'im_default.bmp',            # ImageMagick's default: BITMAPV5HEADER, 24 bits
    'ffmpeg_rgb444le.bmp',       # 16 bits with 4-4-4 bit fields
    'top_down_im_bmp3.bmp',      # 24 bits, rows top-down
    'gimp_indexed_rle.bmp',      # 4-bit palette, RLE4
)

# The files the test makes (below), and the levels each may lose.
MADE = {
    'jpeg_in_bmp.bmp': 4,        # a full-quality JPEG, in a 40-byte header with a top-down height
    'png_in_bmp.bmp': 0,         # a PNG in a BITMAPV5HEADER
    'icc_swapped.bmp': 1,        # 24 bits, red and green swapped back by its ICC profile
    'linked_profile.bmp': 0,     # 24 bits, a linked profile that must not be opened
}
LINKED = 'linked.icc'

# The middle of some regions of the 64x48 source picture (tool_files.py's
# main_pixel), in its own continuous coordinates, and their colours.
SIZE = (64, 48)
REGIONS = (
    ((26, 10.5), (255, 0, 0)),      # top left, beside the F
    ((48, 10.5), (0, 255, 0)),      # top right
    ((26, 37.5), (0, 0, 255)),      # bottom left, beside the checkerboard
    ((37, 37.5), (255, 255, 0)),    # bottom right, left of the diagonal
    ((12, 4.5), (255, 255, 255)),   # the F's top bar
)

# Lighting is worked out per vertex in 8-bit colour: a few levels either way.
TOLERANCE = 3


def texel(x, y):
    """The 128x128 image's texel under point (x, y) of the picture, which is stretched to it."""
    return int(x * 128 / SIZE[0]), int(y * 128 / SIZE[1])


def main_picture(swap=False):
    w, h, pixels = tool_files.picture('main')
    image = Image.new('RGB', (w, h))
    image.putdata([(g, r, b) if swap else (r, g, b) for r, g, b in pixels])
    return image


def bmp_file(header, width, height, compression, pixels, bits=24, colour_space=0, profile=b''):
    """A BMP of the given pixel bytes, in a 40-byte or 124-byte header; a V5
    header's profile data (or linked name) follows the pixels."""
    info = bmpfile.info_header(width, height, bits, compression, len(pixels), size=header)
    if header == 124:
        info += bytes(16) + struct.pack('<I', colour_space) + bytes(48)
        info += struct.pack('<IIII', 4, 124 + len(pixels), len(profile), 0)   # LCS_GM_IMAGES
    return bmpfile.bmp(info, b'', pixels + profile)


def rows24(image):
    """Bottom-up 24-bit rows, blue first, each padded to four bytes."""
    w, h = image.size
    data, pad = image.tobytes(), bytes(-3 * w % 4)
    out = b''
    for y in reversed(range(h)):
        line = bytearray(data[3 * w * y:3 * w * (y + 1)])
        line[0::3], line[2::3] = line[2::3], line[0::3]
        out += bytes(line) + pad
    return out


def stream(image, kind, **options):
    out = io.BytesIO()
    image.save(out, kind, **options)
    return out.getvalue()


def s15(v):
    return struct.pack('>i', round(v * 65536))


def swapping_profile():
    """An ICC display profile written out by hand: sRGB's colorants with red
    and green swapped, gamma 2.2 (pure colours do not see the curve)."""
    def xyz(x, y, z):
        return b'XYZ ' + bytes(4) + s15(x) + s15(y) + s15(z)
    name = b'red and green swapped\0'
    desc = b'desc' + bytes(4) + struct.pack('>I', len(name)) + name + bytes(4 + 4 + 2 + 1 + 67)
    curve = b'curv' + bytes(4) + struct.pack('>IH', 1, 0x0233) + bytes(2)
    tags = [(b'desc', desc), (b'wtpt', xyz(0.9642, 1.0, 0.8249)),
            (b'rXYZ', xyz(0.3851, 0.7169, 0.0971)), (b'gXYZ', xyz(0.4361, 0.2225, 0.0139)),
            (b'bXYZ', xyz(0.1431, 0.0606, 0.7141)), (b'rTRC', curve), (b'gTRC', curve), (b'bTRC', curve)]
    table, data = b'', b''
    start = 128 + 4 + 12 * len(tags)
    for sig, body in tags:
        table += sig + struct.pack('>II', start + len(data), len(body))
        data += body + bytes(-len(body) % 4)
    size = start + len(data)
    header = (struct.pack('>I', size) + bytes(4) + struct.pack('>I', 0x02100000) + b'mntrRGB XYZ ' + bytes(12) +
              b'acsp' + bytes(24) + struct.pack('>I', 0) + s15(0.9642) + s15(1.0) + s15(0.8249) + bytes(48))
    return header + struct.pack('>I', len(tags)) + table + data


def made_files():
    plain, swapped = main_picture(), main_picture(swap=True)
    w, h = plain.size
    jpeg = stream(plain, 'JPEG', quality=100, subsampling=0)
    return {
        'jpeg_in_bmp.bmp': bmp_file(40, w, -h, 4, jpeg, bits=0),
        'png_in_bmp.bmp': bmp_file(124, w, h, 5, stream(plain, 'PNG'), bits=0),
        'icc_swapped.bmp': bmp_file(124, w, h, 0, rows24(swapped), colour_space=0x4d424544,   # 'MBED'
                                    profile=swapping_profile()),
        'linked_profile.bmp': bmp_file(124, w, h, 0, rows24(plain), colour_space=0x4c494e4b,  # 'LINK'
                                       profile=LINKED.encode() + b'\0'),
    }


def manifest_tolerances():
    with open(os.path.join(TOOL_FILES, 'manifest.txt')) as f:
        rows = [line.rstrip('\n').split('\t') for line in f if not line.startswith('#')]
    return {r[0]: int(r[2]) for r in rows}


class ToolFiles(ProgramTest):
    def test_each_tool_file_shows_on_the_next_frame(self):
        tolerance = manifest_tolerances()
        tolerance.update(MADE)
        self.put_image()
        for name in FILES:
            shutil.copyfile(os.path.join(TOOL_FILES, name), os.path.join(self.dir, name))
        for name, data in made_files().items():
            self.put_image(data, name)
        os.mkfifo(os.path.join(self.dir, LINKED))
        names = FILES + tuple(MADE)
        at = {}
        for i, name in enumerate(names, 1):
            at[FACE_ON * i - FACE_ON // 2] = f'cp {shlex.quote(IMAGE)} next.bmp && mv next.bmp {IMAGE_NAME}'
            at[FACE_ON * i - 1] = f'cp {name} next.bmp && mv next.bmp {IMAGE_NAME}'
        snaps = [FACE_ON * i for i in range(1, len(names) + 1)]
        run = self.run_program(esc=snaps[-1], snap=snaps, at=at)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, '')
        for name, k in zip(names, snaps):
            frame = run.frame(k)
            for (x, y), colour in REGIONS:
                self.assertColour(frame.pixel(*image_pixel(*texel(x, y))), front_colour(k, colour),
                                  TOLERANCE + tolerance[name], f'{name} in frame {k}, picture point {(x, y)}')


if __name__ == '__main__':
    unittest.main()
