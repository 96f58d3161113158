// The one parse of a BMP file's headers: the chain of an OS/2 bitmap array
// to the bitmap in it, the file header, the info header of any kind, the
// bit masks and where the palette and the pixels lie, into one description
// that every later step works from. No other code reads a header field.
#ifndef BMP_LAYOUT_H
#define BMP_LAYOUT_H

#include "reasons.h"
#include "source.h"

#include <cstddef>
#include <cstdint>

struct bmp_work;

// Compressions, as the info header names them.
enum : std::uint32_t {
    bmp_rgb = 0,
    bmp_rle8 = 1,
    bmp_rle4 = 2,
    bmp_bitfields = 3,
    bmp_jpeg = 4,             // the pixels are a JPEG stream, in a Windows header
    bmp_png = 5,              // or a PNG one
    bmp_alphabitfields = 6,
    bmp_os2_huffman = 3,   // in OS/2 2.x headers: Modified Huffman 1D at 1 bit
    bmp_os2_rle24 = 4,     // and RLE24 at 24 bits
};

// What a V4 or V5 header says the colours mean.
enum : std::uint32_t {
    bmp_calibrated_rgb = 0,            // by the header's end points and gamma
    bmp_srgb = 0x73524742u,            // 'sRGB'
    bmp_windows_space = 0x57696e20u,   // 'Win ', the system's own: sRGB
    bmp_profile_linked = 0x4c494e4bu,  // 'LINK': a profile file named in the image
    bmp_profile_embedded = 0x4d424544u,  // 'MBED'
};

// Info header sizes with a name of their own.
enum : std::uint32_t {
    bmp_core_header = 12,   // OS/2 1.x
    bmp_info_header = 40,   // Windows 3
    bmp_v2_header = 52,
    bmp_v3_header = 56,
    bmp_v4_header = 108,
    bmp_v5_header = 124,
    bmp_os2_min = 16,       // OS/2 2.x, cut short or whole
    bmp_os2_max = 64,
};

constexpr std::size_t bmp_file_header = 14;

// Enough of the file's start for every header, its masks and the largest
// palette an index can reach.
constexpr std::size_t bmp_head_max = bmp_file_header + bmp_v5_header + 16 + 256 * 4;

struct bmp_layout {
    std::uint64_t file_size;
    std::uint64_t base;          // where the bitmap's file header starts: 0, or in a bitmap array
    std::uint32_t header;        // bytes of the info header
    const char *kind;            // its name, e.g. "BITMAPV5HEADER"
    bool header_read;            // the info header is whole: the fields below up to compression are
                                 // its own, even when a later check refuses the file
    bool os2;                    // an OS/2 header, of 1.x or 2.x
    std::uint32_t width, height; // in pixels; height counts rows either way
    bmp_size_fault size_fault;   // why the sizes are out of range, when they are
    bool top_down;               // rows stored top row first
    std::uint32_t bits, compression;
    std::uint32_t mask[4];       // red, green, blue, alpha, for bit fields
    std::uint64_t palette_at;    // where the palette starts, from the file header
    std::uint32_t entry;         // bytes a palette entry takes
    std::uint32_t colours;       // entries the pixels may use
    std::uint64_t offset;        // where the pixels start
    std::uint64_t row_bytes;     // a stored row, padded to four bytes; 0 for a stream
    bool native;                 // Allegro's BMP decoder takes the file as it stands
    std::uint64_t stream_size;   // an embedded JPEG's or PNG's bytes from the offset on

    // V4 and V5 only: the colour space, and what belongs to it.
    std::uint32_t colour_space;
    std::uint32_t end_points[9];  // red, green, blue as CIE X, Y, Z, 2.30 fixed point
    std::uint32_t gamma[3];       // red, green, blue, 16.16 fixed point
    std::uint32_t intent;         // V5's rendering intent, LCS_GM_*
    std::uint64_t profile_at;     // V5: the profile (or linked name) from the file's start
    std::uint32_t profile_size;

    bool rle() const { return compression == bmp_rle8 || compression == bmp_rle4; }
    bool embedded() const { return !os2 && (compression == bmp_jpeg || compression == bmp_png); }
    bool fields() const { return !os2 && (compression == bmp_bitfields || compression == bmp_alphabitfields); }
    bool huffman() const { return os2 && compression == bmp_os2_huffman; }
    bool rle24() const { return os2 && compression == bmp_os2_rle24; }
    // Pixels stored as a stream of runs or codes rather than as rows.
    bool streamed() const { return rle() || huffman() || rle24(); }
};

// Where the bitmap to show starts: 0 for a bitmap file; for an OS/2 bitmap
// array ("BA"), the file header of the first member that is a bitmap of its
// own ("BM"), found by following the array's chain. `head` is the file's
// first bytes.
bmp_reason bmp_locate(bmp_source &src, bmp_work &w, const unsigned char *head, std::size_t head_size,
                      std::uint64_t &base);

// Parses the first bytes of a bitmap at `base` in a file `file_size` long
// (`head`, as many as it has up to bmp_head_max; offsets in its headers
// count from the file's start) and checks everything the headers alone tell:
// the kinds, depths and compressions the decoder takes, the masks, and that
// the palette, a colour profile, an embedded JPEG or PNG stream and (for
// rows stored as they are) all the pixels lie inside the file.
bmp_reason bmp_parse(const unsigned char *head, std::size_t head_size, std::uint64_t file_size,
                     bmp_layout &l, std::uint64_t base = 0);

// Whether Allegro's decoder knows these bit masks for this depth; it tells the
// layouts apart by red and blue alone and assumes the green.
bool bmp_reader_masks(std::uint32_t bits, const std::uint32_t mask[3]);

// The colour entry k of the palette as blue, green, red.
const unsigned char *bmp_palette_entry(const unsigned char *head, const bmp_layout &l, std::uint32_t k);

#endif
