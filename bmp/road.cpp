#include "road.h"

#include "check.h"
#include "embedded.h"
#include "layout.h"
#include "reader.h"
#include "rewrite.h"
#include "scale.h"
#include "walk.h"

#include <algorithm>
#include <cstring>

namespace {

// A file the reader takes as it stands goes to it untouched, so it decodes
// as it always has, when it is no larger than the square and the bytes the
// reader reads are few.
constexpr std::uint64_t untouched_max = 1u << 20;

// How far into the file the reader reads an untouched file, or 0 when the
// file is not to go untouched.
bmp_reason untouched_extent(bmp_source &src, const bmp_layout &l, std::uint64_t &extent)
{
    extent = 0;
    if (!l.native || l.width > bmp_square || l.height > bmp_square) return bmp_reason::none;
    std::uint64_t end = 0;
    if (l.rle()) {
        if (bmp_reason why = bmp_rle_walk(src, l, nullptr, nullptr, &end); why != bmp_reason::none) return why;
    } else {
        end = l.offset + l.row_bytes * l.height;
    }
    if (end <= untouched_max) extent = end;
    return bmp_reason::none;
}

// The file's compression by its usual name.
const char *compression_name(const bmp_layout &l)
{
    if (l.huffman()) return "Huffman 1D";
    if (l.rle24()) return "RLE24";
    if (l.os2 && l.compression != bmp_rgb) return "unknown";
    switch (l.compression) {
    case bmp_rgb: return "none";
    case bmp_rle8: return "RLE8";
    case bmp_rle4: return "RLE4";
    case bmp_bitfields: return "bit fields";
    case bmp_jpeg: return "JPEG";
    case bmp_png: return "PNG";
    case bmp_alphabitfields: return "alpha bit fields";
    default: return "unknown";
    }
}

}  // namespace

bmp_reason bmp_load(bmp_source &src, bmp_road &road, RGB *pal, BITMAP **image, bmp_info *info)
{
    *image = nullptr;
    road.reader_size = road.reader_wanted = 0;
    road.head.resize(std::size_t(std::min<std::uint64_t>(src.size, bmp_head_max)));
    if (!src.read(0, road.head.data(), road.head.size())) return bmp_reason::read_failed;
    std::uint64_t base;
    if (bmp_reason why = bmp_locate(src, road.head.data(), road.head.size(), base); why != bmp_reason::none)
        return why;
    if (base) {   // a bitmap in an array: its own headers
        road.head.resize(std::size_t(std::min<std::uint64_t>(src.size - base, bmp_head_max)));
        if (!src.read(base, road.head.data(), road.head.size())) return bmp_reason::read_failed;
    }
    bmp_layout l;
    if (bmp_reason why = bmp_parse(road.head.data(), road.head.size(), src.size, l, base); why != bmp_reason::none)
        return why;

    std::uint64_t extent;
    if (bmp_reason why = untouched_extent(src, l, extent); why != bmp_reason::none) return why;
    std::uint32_t bits = l.bits;
    bmp_colours_done colours{bmp_colour::as_stored, {}};
    if (extent) {
        road.bytes.resize(std::size_t(extent));
        if (!src.read(0, road.bytes.data(), road.bytes.size())) return bmp_reason::read_failed;
    } else {
        bmp_picks picks;
        bmp_pick(l.width, l.height, picks);
        const bmp_reason why = l.embedded() ? bmp_embedded(src, l, picks, road.bytes, bits)
                                            : bmp_rewrite(src, road.head.data(), l, picks, road.bytes);
        if (why != bmp_reason::none) return why;
        if (bmp_reason w = bmp_colours(src, l, road.profile, road.bytes, colours); w != bmp_reason::none) return w;
    }

    if (bmp_reason why = bmp_check(road.bytes.data(), road.bytes.size()); why != bmp_reason::none) return why;
    road.reader_size = road.bytes.size();
    *image = bmp_decode(road.bytes.data(), road.bytes.size(), pal, &road.reader_wanted);
    if (!*image) return bmp_reason::reader_failed;
    if (info) {
        // A JPEG's or PNG's rows run top first, whatever the header's sign.
        const char *stream = !l.embedded() ? nullptr : l.compression == bmp_jpeg ? "JPEG" : "PNG";
        *info = {l.width, l.height, bits, l.header, l.kind, compression_name(l), l.top_down && !stream, extent == 0, stream,
                 colours.colour, {}};
        std::memcpy(info->profile, colours.profile, sizeof info->profile);
    }
    return bmp_reason::none;
}
