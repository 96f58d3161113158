"""Costly and hostile BMP files, as the end-to-end tests and the benchmark put them in the image's place:
a few kilobytes of headers over a sparse hole, or a small stream that decodes to a vast picture. Every
one that shows at all is of one colour; written through the one writer of BMP files, bmpfile.
"""
import io
import struct
import zlib

import bmpfile

HOLE = 4 << 30   # bytes of a sparse file's hole: no disk is used


def sparse(path, head, size):
    """`head`, then a hole up to `size` bytes."""
    with open(path, 'wb') as f:
        f.write(head)
        f.truncate(size)


def one_bit_short_palette(path, colour):
    """A 1-bit file of one palette entry: every index of 4 GB of them is looked at."""
    width = 1 << 16
    pal = bmpfile.palette([colour])
    sparse(path, bmpfile.headers(width, HOLE * 8 // width, 1, palette=pal, pixels=HOLE), 54 + len(pal) + HOLE)


def rle8_end_of_lines(path, colour):
    """RLE8 end-of-line codes (zero bytes) over 4 GB: rows of entry 0."""
    pal = bmpfile.palette([colour, colour])
    sparse(path, bmpfile.headers(16, 1 << 30, 8, 1, palette=pal, pixels=HOLE), 54 + len(pal) + HOLE)


def png_inflating_far(path, colour):
    """An 8192x8192 PNG of one colour in a few hundred kilobytes: every row is one Sub-filtered pixel and
    zeros."""
    side = 8192
    row = b'\1' + bytes(colour) + bytes(3 * (side - 1))
    z = zlib.compressobj(9)
    data = b''.join(z.compress(row) for _ in range(side)) + z.flush()

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))

    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, 8, 2, 0, 0, 0)) +
           chunk(b'IDAT', data) + chunk(b'IEND', b''))
    with open(path, 'wb') as f:
        f.write(bmpfile.headers(side, side, 0, 5, pixels=len(png)) + png)


def big_jpeg(path, colour):
    """An 8192x8192 JPEG of one colour inside a BMP (Pillow writes the JPEG)."""
    from PIL import Image
    out = io.BytesIO()
    Image.new('RGB', (8192, 8192), colour).save(out, 'JPEG', quality=90)
    with open(path, 'wb') as f:
        f.write(bmpfile.headers(8192, 8192, 0, 4, pixels=len(out.getvalue())) + out.getvalue())


def profile_claiming_gigabytes(path, colour):
    """A 16x16 V5 file of one colour whose embedded profile claims 4 GB, all of it a hole."""
    pixels = bytes(colour[::-1]) * 16 * 16
    info = bmpfile.info_header(16, 16, 24, 0, len(pixels), size=124)
    info += bytes(16) + b'DEBM' + bytes(48) + struct.pack('<IIII', 4, 124 + len(pixels), HOLE - 4096, 0)
    sparse(path, bmpfile.file_header(138 + len(pixels), 138) + info + pixels, 138 + len(pixels) + HOLE - 4096)
