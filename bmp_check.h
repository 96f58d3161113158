// The road of an image file held in memory to the game library's reader:
// bmp_prepare rewrites a well-formed file the reader cannot take as it
// stands (V2 to V5 or OS/2 2.x headers, top-down rows, other bit fields,
// pixels after a gap) into one of the forms below, and bmp_check then
// checks the bytes the reader will get: the reader trusts its headers and
// can write past its bitmap.
//
// bmp_check accepts, because Allegro 4.4's load_bmp_pf decodes exactly these
// correctly (anything else it misreads, refuses or overruns its bitmap on):
//   - "BM", then a 40-byte Windows or a 12-byte OS/2 info header; it
//     refuses the larger V4/V5 headers;
//   - width and height 1..bmp_max_side, bottom-up rows only (a negative,
//     top-down height comes out of its 32-bit read as a huge number and the
//     bitmap is never made), one plane;
//   - Windows: 1, 4, 8, 16 (5-5-5), 24 and 32 bits uncompressed, RLE4 at
//     4 bits, RLE8 at 8 bits, bit fields at 16 bits with the 5-5-5 or 5-6-5
//     masks and at 32 bits with the 8-8-8 masks, masks right after the
//     header and pixels right after the masks (it reads on from there and
//     ignores the pixel offset);
//   - OS/2: 1, 4, 8 and 24 bits uncompressed;
//   - the palette is whatever lies between the info header and the pixel
//     offset, since that is all the reader looks at; every pixel must use an
//     entry of it (and of biClrUsed when that is set), because the others
//     are left as the caller's palette held before the call;
//   - all pixel data, and for RLE the whole run stream up to its end of
//     bitmap (or the end of line that finishes the top row, where the reader
//     stops too), inside the file, every run and delta inside its row and
//     the bitmap.
// The file size field, biSizeImage and the resolution are not looked at,
// by the reader or here.
// A 2048x2048 cap keeps one refresh to at most 16 MiB of decoded pixels
// plus as much again for the conversion to the screen's depth.
#ifndef BMP_CHECK_H
#define BMP_CHECK_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Widest and tallest image accepted.
constexpr std::uint32_t bmp_max_side = 2048;

// Largest file the refresh will read; anything bigger is refused unread.
// Room for a 2048x2048 image at 32 bits with its headers and a palette.
constexpr std::size_t bmp_max_file = 17u << 20;

// nullptr when the library's reader decodes these bytes safely and
// correctly, otherwise a short reason for refusing them.
const char *bmp_check(const unsigned char *data, std::size_t size);

// What bmp_prepare found in a file it accepts.
struct bmp_info {
    std::uint32_t width, height, bits;
    std::uint32_t header_size;   // bytes of the info header
    const char *header;          // its kind, e.g. "BITMAPV5HEADER"
    bool top_down;
    bool rewritten;              // the reader is given a rewritten copy
};

// The road of every image: a well-formed file that the library's reader
// cannot take as it stands is rewritten into `spare` as an equivalent one
// it can; then the bytes the reader will get pass bmp_check. Returns
// nullptr and sets *out/*out_size to those bytes (the file's own, or
// spare's), or the reason the file is refused.
const char *bmp_prepare(const unsigned char *data, std::size_t size, std::vector<unsigned char> &spare,
                        const unsigned char **out, std::size_t *out_size, bmp_info *info = nullptr);

struct BITMAP;
struct RGB;

// The library's reader run over these very bytes through a read-only
// packfile, so that what was checked is what is decoded. The bitmap is the
// caller's, or nullptr. `wanted`, when given, gets how many bytes the reader
// asked for: more than `size` means it read on past the end of the file.
BITMAP *bmp_decode(const unsigned char *data, std::size_t size, RGB *pal, std::size_t *wanted = nullptr);

#endif
