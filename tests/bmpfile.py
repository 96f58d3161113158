"""BMP files as the tests, the tools and the benchmark write them, byte for byte.

The one Python writer of the format's headers and of plain 24-bit pixels;
the C++ tables keep a writer of their own. Sizes go in as they are, cut to
32 bits, so a header may claim what no file holds.
"""
import struct


def file_header(size, offset, kind=b'BM'):
    """The 14-byte file header: the file's size and where its pixels start."""
    return struct.pack('<2sIHHI', kind, size & 0xffffffff, 0, 0, offset)


def info_header(width, height, bits, compression=0, image_size=0, colours=0, resolution=2835, size=40):
    """A BITMAPINFOHEADER's 40 bytes; `size` is its length field, for the first 40 bytes of a
    longer header (V4, V5) whose own fields the caller adds."""
    return struct.pack('<IiiHHIIiiII', size, width, height, 1, bits, compression, image_size & 0xffffffff,
                       resolution, resolution, colours, 0)


def bmp(info, between, body):
    """A file of the given info header, what lies between it and the pixels (a palette, masks,
    a gap), and the pixels and whatever follows them."""
    offset = 14 + len(info) + len(between)
    return file_header(offset + len(body), offset) + info + between + body


def headers(width, height, bits, compression=0, palette=b'', pixels=0, resolution=2835):
    """File header, 40-byte info header and palette of a file whose `pixels` bytes of pixel data
    follow them."""
    offset = 54 + len(palette)
    return (file_header(offset + pixels, offset) +
            info_header(width, height, bits, compression, pixels, len(palette) // 4, resolution) + palette)


def palette(colours):
    """Palette entries for RGB colours, stored blue first with a fourth byte of 0."""
    return b''.join(bytes((b, g, r, 0)) for r, g, b in colours)


def rows24(width, height, pixel_at):
    """24-bit pixel data, bottom row first, blue first, each row padded to four bytes;
    pixel_at(x, y) gives RGB with y = 0 at the top."""
    pad = bytes(-width * 3 % 4)
    body = bytearray()
    for y in reversed(range(height)):
        body += b''.join(bytes(pixel_at(x, y)[::-1]) for x in range(width)) + pad
    return bytes(body)


def bmp24(width, height, pixel_at):
    """A 24-bit uncompressed BMP; pixel_at(x, y) gives RGB with y = 0 at the top."""
    body = rows24(width, height, pixel_at)
    return headers(width, height, 24, pixels=len(body)) + body
