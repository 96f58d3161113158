#include "layout.h"

#include "bytes.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

u32 le16(const unsigned char *p) { return bmp_le16(p); }
u32 le32(const unsigned char *p) { return bmp_le32(p); }

// Where the fields sit: the file header's from the file's start, the info
// header's from its own start.
enum : std::size_t {
    file_pixel_offset = 10,
    info_size = 0,
    info_width = 4, info_height = 8, info_planes = 12, info_bits = 14,
    info_compression = 16, info_size_image = 20, info_colours_used = 32,
    info_masks = 40,                 // red, green, blue, alpha, in V2 and later
    info_colour_space = 56, info_end_points = 60, info_gamma = 96,   // V4 and later
    info_intent = 108, info_profile_at = 112, info_profile_size = 116,   // V5; from the info header's start
    core_width = 4, core_height = 6, core_planes = 8, core_bits = 10,
    os2_recording = 44, os2_colour_encoding = 56,   // OS/2 2.x
};

constexpr u32 os2_bottom_up = 0;   // BRA_BOTTOMUP, the only recording OS/2 has
constexpr u32 os2_rgb = 0;         // BCE_RGB: palette entries are colours

const char *header_kind(u32 header)
{
    switch (header) {
    case bmp_core_header: return "OS/2 BITMAPCOREHEADER";
    case bmp_info_header: return "BITMAPINFOHEADER";
    case bmp_v2_header: return "BITMAPV2INFOHEADER";
    case bmp_v3_header: return "BITMAPV3INFOHEADER";
    case bmp_v4_header: return "BITMAPV4HEADER";
    case bmp_v5_header: return "BITMAPV5HEADER";
    default: return header >= bmp_os2_min && header <= bmp_os2_max ? "OS/2 BITMAPINFOHEADER2" : nullptr;
    }
}

// Bit field layouts Allegro's decoder gets right.
struct reader_layout {
    u32 bits;
    u32 red, green, blue;
};

constexpr reader_layout reader_layouts[] = {
    {16, 0x7c00, 0x03e0, 0x001f},
    {16, 0xf800, 0x07e0, 0x001f},
    {32, 0xff0000, 0x00ff00, 0x0000ff},
};

u32 low_bit(u32 m) { return m & (~m + 1); }

bmp_reason check_masks(const bmp_layout &l)
{
    const u32 *m = l.mask;
    if (!m[0] || !m[1] || !m[2]) return bmp_reason::mask_zero;
    for (int c = 0; c < 4; c++) {
        if (l.bits < 32 && m[c] >> l.bits) return bmp_reason::mask_outside;
        if (m[c] && ((m[c] / low_bit(m[c])) & (m[c] / low_bit(m[c]) + 1))) return bmp_reason::mask_not_contiguous;
        for (int d = 0; d < c; d++)
            if (m[c] & m[d]) return bmp_reason::masks_overlap;
    }
    return bmp_reason::none;
}

// Forms Allegro's decoder has no code for, all of them rewritten: 2 bits (Windows
// CE), 64 bits (Windows only), and the OS/2 2.x compressions.
bool known_rewritten(const bmp_layout &l)
{
    const u32 b = l.bits, c = l.compression;
    return (c == bmp_rgb && b == 2) || (!l.os2 && c == bmp_rgb && b == 64) ||
           (l.os2 && c == bmp_os2_huffman && b == 1) || (l.os2 && c == bmp_os2_rle24 && b == 24);
}

// Depths and compressions the decoder takes for each kind of header. OS/2 1.x
// files go to Allegro's decoder as they are, and it reads only these of theirs.
bool known(const bmp_layout &l)
{
    const u32 b = l.bits, c = l.compression;
    if (l.header == bmp_core_header) return c == bmp_rgb && (b == 1 || b == 4 || b == 8 || b == 24);
    const bool plain = b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32;
    // A JPEG's or PNG's depth is its own: biBitCount says nothing of it.
    return (c == bmp_rgb && plain) || (c == bmp_rle8 && b == 8) || (c == bmp_rle4 && b == 4) ||
           (l.fields() && (b == 16 || b == 32)) || known_rewritten(l) || l.embedded();
}

bool reader_depth(u32 bits)
{
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Of the OS/2 2.x fields after the Windows ones, those that change what the
// pixels are: rows recorded other than bottom-up and palette entries other
// than colours are ones OS/2 never defined. The halftoning the picture was
// made with (usRendering, cSize1, cSize2) leaves its pixels as they are.
bmp_reason check_os2(const unsigned char *info, const bmp_layout &l)
{
    if (!l.os2 || l.header == bmp_core_header) return bmp_reason::none;
    if (l.header >= os2_recording + 2 && le16(info + os2_recording) != os2_bottom_up)
        return bmp_reason::unknown_recording;
    if (l.header >= os2_colour_encoding + 4 && le32(info + os2_colour_encoding) != os2_rgb)
        return bmp_reason::unknown_encoding;
    return bmp_reason::none;
}

}  // namespace

bool bmp_reader_masks(u32 bits, const u32 mask[3])
{
    return std::any_of(std::begin(reader_layouts), std::end(reader_layouts), [&](const reader_layout &k) {
        return k.bits == bits && k.red == mask[0] && k.green == mask[1] && k.blue == mask[2];
    });
}

const unsigned char *bmp_palette_entry(const unsigned char *head, const bmp_layout &l, u32 k)
{
    return head + l.palette_at + u64(k) * l.entry;
}

bmp_reason bmp_parse(const unsigned char *head, std::size_t head_size, u64 file_size, bmp_layout &l, u64 base)
{
    l = bmp_layout{};
    l.file_size = file_size;
    l.base = base;
    if (head_size < 2 || head[0] != 'B' || head[1] != 'M') return bmp_reason::not_a_bmp;
    if (head_size < bmp_file_header + 4) return bmp_reason::truncated_header;
    const unsigned char *info = head + bmp_file_header;
    l.header = le32(info + info_size);
    l.kind = header_kind(l.header);
    if (!l.kind) return bmp_reason::unsupported_header;
    const std::size_t header_end = bmp_file_header + l.header;
    if (head_size < header_end) return bmp_reason::truncated_header;

    const bool core = l.header == bmp_core_header;
    l.os2 = core || (l.header != bmp_info_header && l.header != bmp_v2_header && l.header != bmp_v3_header &&
                     l.header <= bmp_os2_max);
    l.width = core ? le16(info + core_width) : le32(info + info_width);
    l.height = core ? le16(info + core_height) : le32(info + info_height);
    const u32 planes = core ? le16(info + core_planes) : le16(info + info_planes);
    l.bits = core ? le16(info + core_bits) : le16(info + info_bits);
    l.compression = l.header >= info_compression + 4 ? le32(info + info_compression) : bmp_rgb;
    const u32 used = l.header >= info_colours_used + 4 ? le32(info + info_colours_used) : 0;

    // Windows sizes are signed: a negative height means rows run top-down.
    l.top_down = !l.os2 && (l.height & 0x80000000u);
    if (l.top_down) l.height = u32(-u64(l.height));
    const bool negative_width = !l.os2 && (l.width & 0x80000000u);
    if (negative_width) l.width = 0;
    l.header_read = true;
    // The library's bitmaps count pixels in an int.
    using size = bmp_size_fault;
    l.size_fault = negative_width   ? size::width_negative
                   : l.width == 0   ? size::width_zero
                   : l.height == 0  ? size::height_zero
                   : l.width > INT_MAX ? size::width_over
                   : l.height > INT_MAX ? size::height_over
                                     : size::none;
    if (l.size_fault != size::none) return bmp_reason::size_out_of_range;
    if (planes != 1) return bmp_reason::planes_not_1;
    if (!known(l)) return bmp_reason::unsupported_format;
    if (l.top_down && l.rle()) return bmp_reason::top_down_rle;
    if (l.embedded() && u64(l.width) * l.height > bmp_embedded_pixels_max) {
        l.size_fault = size::embedded_over;
        return bmp_reason::size_out_of_range;
    }

    // Bit fields sit in the larger headers, or else right after the header.
    u64 start = header_end;
    if (l.fields()) {
        // Headers of 56 bytes and more always carry an alpha mask.
        const u32 count = l.compression == bmp_alphabitfields || l.header >= bmp_v3_header ? 4 : 3;
        const unsigned char *m = info + info_masks;
        if (l.header == bmp_info_header) {
            if (head_size < header_end + 4 * count) return bmp_reason::truncated_header;
            m = head + header_end;
            start += 4 * count;
        }
        for (u32 k = 0; k < count && (l.header == bmp_info_header || info_masks + 4 * k < l.header); k++)
            l.mask[k] = le32(m + 4 * k);
        if (bmp_reason why = check_masks(l); why != bmp_reason::none) return why;
    }

    if (l.header >= bmp_v4_header) {
        l.colour_space = le32(info + info_colour_space);
        for (u32 k = 0; k < 9; k++) l.end_points[k] = le32(info + info_end_points + 4 * k);
        for (u32 k = 0; k < 3; k++) l.gamma[k] = le32(info + info_gamma + 4 * k);
    }
    if (l.header == bmp_v5_header) {
        // An embedded profile (or a linked one's name) must lie in the file.
        l.intent = le32(info + info_intent);
        const u64 at = le32(info + info_profile_at);
        l.profile_size = le32(info + info_profile_size);
        l.profile_at = base + bmp_file_header + at;
        if ((l.colour_space == bmp_profile_embedded || l.colour_space == bmp_profile_linked || l.profile_size) &&
            l.profile_at + l.profile_size > file_size)
            return bmp_reason::profile_outside;
    }

    l.offset = le32(head + file_pixel_offset);
    if (l.offset < base + start) return bmp_reason::offset_in_header;
    if (l.offset > file_size) return bmp_reason::offset_past_end;
    if (bmp_reason why = check_os2(info, l); why != bmp_reason::none) return why;
    l.palette_at = start;
    l.entry = core ? 3 : 4;
    if (l.bits <= 8 && !l.embedded()) {
        // A Windows entry's fourth byte may be missing from the last one.
        const u64 space = (l.offset - base - start + l.entry - 3) / l.entry;
        if (used > space) return bmp_reason::palette_overruns;
        // Entries past the last one an index can reach are never used.
        l.colours = u32(std::min<u64>({used ? used : 1u << l.bits, space, 1u << l.bits}));
    }
    if (l.embedded()) {
        l.stream_size = le32(info + info_size_image);
        if (l.stream_size > file_size - l.offset) return bmp_reason::stream_outside;
    } else if (!l.streamed()) {
        l.row_bytes = (u64(l.width) * l.bits + 31) / 32 * 4;
        if (l.height > (file_size - l.offset) / l.row_bytes) return bmp_reason::pixels_truncated;
    }

    // Allegro's decoder takes the 40-byte and the OS/2 1.x header, bottom-up rows,
    // and of bit fields only its own, with the pixels right after them.
    l.native = base == 0 && reader_depth(l.bits) && !l.embedded() &&
               (core || (l.header == bmp_info_header && !l.top_down &&
                         (!l.fields() || (l.compression == bmp_bitfields && bmp_reader_masks(l.bits, l.mask) &&
                                          l.offset == header_end + 12))));
    return bmp_reason::none;
}
