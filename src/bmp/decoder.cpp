#include "decoder.h"

#include "check.h"
#include "embedded.h"
#include "layout.h"
#include "reader.h"
#include "rewrite.h"
#include "scale.h"

#include <algorithm>
#include <cstring>

namespace {

// A file Allegro's decoder takes as it stands goes to it untouched, so it decodes
// as it always has, when it is no larger than the square and the bytes the
// reader reads are few.
constexpr std::uint64_t untouched_max = 1u << 20;

// How much of the file an untouched one may need: its rows, or for an RLE
// stream (whose end only its walk finds) as much as may go untouched; 0
// when the file is not to go untouched.
std::uint64_t untouched_extent(const bmp_layout &l)
{
    if (!l.native || l.width > bmp_square || l.height > bmp_square) return 0;
    if (l.rle()) return std::min(l.file_size, untouched_max);
    const std::uint64_t end = l.offset + l.row_bytes * l.height;
    return end <= untouched_max ? end : 0;
}

// The file's first `extent` bytes in `dec.bytes`, its headers taken from
// `dec.head` rather than read again.
bool read_untouched(bmp_source &src, bmp_decoder &dec, std::uint64_t extent)
{
    dec.bytes.resize(std::size_t(extent));
    const std::size_t known = std::min(dec.head.size(), dec.bytes.size());
    std::memcpy(dec.bytes.data(), dec.head.data(), known);
    return src.read(known, dec.bytes.data() + known, dec.bytes.size() - known);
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

bmp_reason bmp_load(bmp_source &src, bmp_decoder &dec, RGB *pal, BITMAP **image, bmp_info *info)
{
    *image = nullptr;
    if (info) *info = bmp_info{};
    dec.reader_size = dec.reader_wanted = 0;
    dec.head.resize(std::size_t(std::min<std::uint64_t>(src.size, bmp_head_max)));
    if (!src.read(0, dec.head.data(), dec.head.size())) return bmp_reason::read_failed;
    std::uint64_t base;
    if (bmp_reason why = bmp_locate(src, dec.work, dec.head.data(), dec.head.size(), base); why != bmp_reason::none)
        return why;
    if (base) {   // a bitmap in an array: its own headers
        dec.head.resize(std::size_t(std::min<std::uint64_t>(src.size - base, bmp_head_max)));
        if (!src.read(base, dec.head.data(), dec.head.size())) return bmp_reason::read_failed;
    }
    bmp_layout l;
    const bmp_reason parsed = bmp_parse(dec.head.data(), dec.head.size(), src.size, l, base);
    if (info && l.header_read)
        *info = {l.width, l.height, l.bits, l.header, l.kind, compression_name(l), l.top_down, false, nullptr,
                 bmp_colour::as_stored, {}, l.size_fault};
    if (parsed != bmp_reason::none) return parsed;

    // Untouched, the check's walk is the file's one; an RLE stream that
    // runs on past what may go untouched is rewritten instead.
    bool untouched = false;
    if (const std::uint64_t extent = untouched_extent(l)) {
        if (!read_untouched(src, dec, extent)) return bmp_reason::read_failed;
        std::uint64_t end = 0;
        const bmp_reason why = bmp_check(dec.bytes.data(), dec.bytes.size(), dec.work, &end);
        const bool runs_on = l.rle() && why == bmp_reason::rle_truncated && extent < src.size;
        if (why != bmp_reason::none && !runs_on) return why;
        untouched = !runs_on;
        if (untouched) dec.bytes.resize(std::size_t(end));
    }

    std::uint32_t bits = l.bits;
    bmp_colours_done colours{bmp_colour::as_stored, {}};
    if (!untouched) {
        bmp_sampling sampling;
        bmp_sample_nearest(l.width, l.height, sampling);
        bmp_form written;
        const bmp_reason why = l.embedded()
                                   ? bmp_embedded(src, l, sampling, dec.work, dec.bytes, written, bits)
                                   : bmp_rewrite(src, dec.head.data(), l, sampling, dec.work, dec.bytes, written);
        if (why != bmp_reason::none) return why;
        if (bmp_reason w = bmp_colours(src, l, dec.work, dec.bytes, written, colours); w != bmp_reason::none)
            return w;
        if (bmp_reason w = bmp_check(dec.bytes.data(), dec.bytes.size(), dec.work); w != bmp_reason::none)
            return w;
    }

    dec.reader_size = dec.bytes.size();
    *image = bmp_decode(dec.bytes.data(), dec.bytes.size(), pal, &dec.reader_wanted);
    if (!*image) return bmp_reason::reader_failed;
    if (info) {
        // A JPEG's or PNG's rows run top first, whatever the header's sign.
        const char *stream = !l.embedded() ? nullptr : l.compression == bmp_jpeg ? "JPEG" : "PNG";
        *info = {l.width, l.height, bits, l.header, l.kind, compression_name(l), l.top_down && !stream, !untouched,
                 stream,
                 colours.colour, {}, bmp_size_fault::none};
        std::memcpy(info->profile, colours.profile, sizeof info->profile);
    }
    return bmp_reason::none;
}
