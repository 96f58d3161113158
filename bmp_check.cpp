// Follows Allegro 4.4's BMP reader (src/bmp.c) step by step: it reads the
// file strictly in order, never seeks, and takes EOF bytes as 0xFF, so a
// short file turns into long runs rather than a clean failure.
#include "bmp_check.h"

#include <allegro.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <cstring>

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

u32 le16(const unsigned char *p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }

enum : u32 { bi_rgb = 0, bi_rle8 = 1, bi_rle4 = 2, bi_bitfields = 3 };

constexpr std::size_t file_header = 14;
constexpr u32 win_header = 40, os2_header = 12;

// Header, depth and compression combinations the reader gets right.
struct format {
    u32 header;
    u32 bits;
    u32 compression;
};

constexpr format formats[] = {
    {win_header, 1, bi_rgb},       {win_header, 4, bi_rgb},
    {win_header, 8, bi_rgb},       {win_header, 16, bi_rgb},
    {win_header, 24, bi_rgb},      {win_header, 32, bi_rgb},
    {win_header, 4, bi_rle4},      {win_header, 8, bi_rle8},
    {win_header, 16, bi_bitfields}, {win_header, 32, bi_bitfields},
    {os2_header, 1, bi_rgb},       {os2_header, 4, bi_rgb},
    {os2_header, 8, bi_rgb},       {os2_header, 24, bi_rgb},
};

// The reader tells bit field layouts apart by the red and blue masks alone
// and assumes the green one, so all three have to be what it assumes.
struct masks {
    u32 bits;
    u32 red, green, blue;
};

constexpr masks bitfields[] = {
    {16, 0x7c00, 0x03e0, 0x001f},
    {16, 0xf800, 0x07e0, 0x001f},
    {32, 0xff0000, 0x00ff00, 0x0000ff},
};

bool reader_masks(u32 bits, u32 red, u32 green, u32 blue)
{
    return std::any_of(std::begin(bitfields), std::end(bitfields), [&](const masks &k) {
        return k.bits == bits && k.red == red && k.green == green && k.blue == blue;
    });
}

// What every file must have before its info header can be read.
const char *file_start(const unsigned char *data, std::size_t size)
{
    if (size > bmp_max_file)
        return "file too large";
    if (size < 2 || data[0] != 'B' || data[1] != 'M')
        return "not a BMP file";
    if (size < file_header + 4)
        return "truncated header";
    return nullptr;
}

struct image {
    u32 width, height, bits;
    const unsigned char *data;  // where the reader starts on the pixels
    std::size_t size;           // bytes from there to the end of the file
    u32 colours;                // palette entries the pixels may use
};

// The palette index of pixel x in a packed row of 1, 4 or 8 bits.
u32 index_at(const unsigned char *row, u32 x, u32 bits)
{
    switch (bits) {
    case 1: return u32(row[x / 8] >> (7 - x % 8)) & 1;
    case 4: return u32(row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    default: return row[x];
    }
}

const char *check_uncompressed(const image &im)
{
    // Every row is padded to four bytes (read_*_line read whole words).
    u64 row = (u64(im.width) * im.bits + 31) / 32 * 4;
    if (row * im.height > im.size)
        return "pixel data truncated";
    if (im.bits > 8 || im.colours >= (1u << im.bits))
        return nullptr;
    for (u32 y = 0; y < im.height; y++)
        for (u32 x = 0; x < im.width; x++)
            if (index_at(im.data + row * y, x, im.bits) >= im.colours)
                return "pixel uses a missing palette entry";
    return nullptr;
}

// Walks the run stream the way read_RLE8/RLE4_compressed_image do: x and
// line are their pos and line. They write without any bounds check, so
// every run has to fit in its row and every delta has to stay inside.
const char *check_rle(const image &im)
{
    const unsigned char *p = im.data;
    std::size_t left = im.size;
    // Pixels no run reaches stay 0, so entry 0 is always needed.
    if (im.colours == 0)
        return "pixel uses a missing palette entry";
    auto fits = [&](u32 index) { return index < im.colours; };
    u64 x = 0;
    u64 line = im.height - 1;
    for (;;) {
        if (left < 2)
            return "RLE data truncated";
        u32 count = p[0], value = p[1];
        p += 2;
        left -= 2;
        if (count > 0) {
            // The reader's own "pos - 1 > width" stop comes only after the
            // run has been written, so it never saves a row; runs must fit.
            if (x + count > im.width)
                return "RLE run overruns its row";
            bool ok = im.bits == 8 ? fits(value)
                                   : fits(value >> 4) && (count == 1 || fits(value & 15));
            if (!ok)
                return "pixel uses a missing palette entry";
            x += count;
        } else if (value == 0) {  // end of line; the top row's one ends it all
            if (line == 0)
                return nullptr;
            line--;
            x = 0;
        } else if (value == 1) {  // end of bitmap
            return nullptr;
        } else if (value == 2) {  // delta: right, then up (towards row 0)
            if (left < 2)
                return "RLE data truncated";
            x += p[0];
            if (x > im.width || p[1] > line)
                return "RLE delta leaves the bitmap";
            line -= p[1];
            p += 2;
            left -= 2;
        } else {  // a literal run of value pixels, padded to 16 bits
            std::size_t bytes = im.bits == 8 ? (value + 1) / 2 * 2 : (value + 3) / 4 * 2;
            if (left < bytes)
                return "RLE data truncated";
            if (x + value > im.width)
                return "RLE run overruns its row";
            for (u32 j = 0; j < value; j++)
                if (!fits(index_at(p, j, im.bits)))
                    return "pixel uses a missing palette entry";
            x += value;
            p += bytes;
            left -= bytes;
        }
    }
}

}  // namespace

const char *bmp_check(const unsigned char *data, std::size_t size)
{
    if (const char *why = file_start(data, size))
        return why;
    const u32 header = le32(data + file_header);
    if (header != win_header && header != os2_header)
        return "unsupported info header";
    const std::size_t header_end = file_header + header;
    if (size < header_end)
        return "truncated header";

    const unsigned char *h = data + file_header + 4;
    const bool win = header == win_header;
    const u32 width = win ? le32(h) : le16(h);
    const u32 height = win ? le32(h + 4) : le16(h + 2);
    const u32 planes = win ? le16(h + 8) : le16(h + 4);
    const u32 bits = win ? le16(h + 10) : le16(h + 6);
    const u32 compression = win ? le32(h + 12) : bi_rgb;
    const u32 offset = le32(data + 10);

    if (win && (height & 0x80000000u))
        return "top-down rows not supported";
    if (width == 0 || height == 0 || width > bmp_max_side || height > bmp_max_side)
        return "image size out of range";
    if (planes != 1)
        return "planes not 1";
    auto known = [&](const format &f) {
        return f.header == header && f.bits == bits && f.compression == compression;
    };
    if (std::none_of(std::begin(formats), std::end(formats), known))
        return "unsupported depth or compression";

    image im{width, height, bits, nullptr, 0, 0};
    if (compression == bi_bitfields) {
        // Masks follow the header and the pixels follow the masks, whatever
        // the offset says; so the offset has to say just that.
        if (size < header_end + 12)
            return "truncated header";
        const unsigned char *m = data + header_end;
        if (!reader_masks(bits, le32(m), le32(m + 4), le32(m + 8)))
            return "unsupported bit masks";
        if (offset != header_end + 12)
            return "pixel offset is not after the masks";
    } else {
        // The reader takes everything up to the offset as palette and goes
        // on from there.
        if (offset < header_end)
            return "pixel offset inside the header";
        if (offset > size)
            return "pixel offset past the end of the file";
        if (bits <= 8) {
            const u32 gap = u32(offset - header_end);
            // Windows entries take four bytes (the last may lack its
            // fourth), OS/2 ones three.
            u32 entries = win ? (gap + 1) / 4 : gap / 3;
            if (win) {
                const u32 used = le32(h + 28);
                if (used > (1u << bits))
                    return "palette too large";
                if (used > entries)
                    return "palette overruns the pixel data";
                if (used != 0)
                    entries = used;
            }
            im.colours = std::min(entries, 1u << bits);
        }
    }
    im.data = data + offset;
    im.size = size - offset;
    return compression == bi_rle8 || compression == bi_rle4 ? check_rle(im)
                                                            : check_uncompressed(im);
}

// The rewrite: every well-formed BMP, whatever header, row order or bit
// fields it has, told in the one form the reader gets right.
namespace {

enum : u32 { bi_alphabitfields = 6 };
constexpr u32 v2_header = 52, v3_header = 56, v5_header = 124;
constexpr u32 os2_v2_min = 16, os2_v2_max = 64;

const char *header_kind(u32 header)
{
    switch (header) {
    case 12: return "OS/2 BITMAPCOREHEADER";
    case 40: return "BITMAPINFOHEADER";
    case 52: return "BITMAPV2INFOHEADER";
    case 56: return "BITMAPV3INFOHEADER";
    case 108: return "BITMAPV4HEADER";
    case 124: return "BITMAPV5HEADER";
    default: return header >= os2_v2_min && header <= os2_v2_max ? "OS/2 BITMAPINFOHEADER2" : nullptr;
    }
}

// A file as the format describes it.
struct layout {
    u32 header;
    u32 width, height, bits, compression;
    bool top_down;
    u32 mask[4];          // red, green, blue, alpha, for bit fields
    std::size_t palette;  // where the palette starts
    u32 entry;            // bytes a palette entry takes
    u32 colours;          // entries there
    std::size_t offset;   // where the pixels start
};

// Whether the reader takes the file just as it is: then it goes to the
// check untouched, and decodes as it always has.
bool reader_native(const unsigned char *data, std::size_t size)
{
    if (size < file_header + win_header || data[0] != 'B' || data[1] != 'M')
        return true;  // the check says what is wrong
    const u32 header = le32(data + file_header);
    if (header != win_header)
        return header == os2_header || !header_kind(header);
    const unsigned char *h = data + file_header + 4;
    if (le32(h + 4) & 0x80000000u)
        return false;  // top-down
    const u32 compression = le32(h + 12), bits = le16(h + 10);
    if (compression != bi_bitfields)
        return compression == bi_rgb || compression == bi_rle8 || compression == bi_rle4;
    const std::size_t header_end = file_header + win_header;
    if (size < header_end + 12 || le32(data + 10) != header_end + 12)
        return false;
    const unsigned char *m = data + header_end;
    return reader_masks(bits, le32(m), le32(m + 4), le32(m + 8));
}

u32 low_bit(u32 m) { return m & (~m + 1); }

u32 ones(u32 m)
{
    u32 n = 0;
    for (; m; m &= m - 1) n++;
    return n;
}

const char *check_masks(const layout &l)
{
    const u32 *m = l.mask;
    if (!m[0] || !m[1] || !m[2])
        return "bit mask is zero";
    for (int c = 0; c < 4; c++) {
        if (l.bits < 32 && m[c] >> l.bits)
            return "bit mask outside the pixel";
        if (m[c] && ((m[c] / low_bit(m[c])) & (m[c] / low_bit(m[c]) + 1)))
            return "bit mask not contiguous";
        if (c < 3 && ones(m[c]) > 8)
            return "bit mask wider than 8 bits";
        for (int d = 0; d < c; d++)
            if (m[c] & m[d])
                return "bit masks overlap";
    }
    return nullptr;
}

const char *read_layout(const unsigned char *data, std::size_t size, layout &l)
{
    if (const char *why = file_start(data, size))
        return why;
    l.header = le32(data + file_header);
    if (!header_kind(l.header))
        return "unsupported info header";
    const std::size_t header_end = file_header + l.header;
    if (size < header_end)
        return "truncated header";
    const unsigned char *h = data + file_header + 4;
    const bool os2 = l.header == os2_header ||
                     (l.header != win_header && l.header != v2_header && l.header != v3_header &&
                      l.header <= os2_v2_max);
    const bool core = l.header == os2_header;
    l.width = core ? le16(h) : le32(h);
    l.height = core ? le16(h + 2) : le32(h + 4);
    const u32 planes = core ? le16(h + 4) : le16(h + 8);
    l.bits = core ? le16(h + 6) : le16(h + 10);
    l.compression = l.header >= 20 ? le32(h + 12) : bi_rgb;
    const u32 used = l.header >= 36 ? le32(h + 28) : 0;

    // Windows heights are signed: negative rows run top-down.
    l.top_down = !os2 && (l.height & 0x80000000u);
    if (l.top_down)
        l.height = u32(-u64(l.height));
    if (!os2 && (l.width & 0x80000000u))
        l.width = 0;
    if (l.width == 0 || l.height == 0 || l.width > bmp_max_side || l.height > bmp_max_side)
        return "image size out of range";
    if (planes != 1)
        return "planes not 1";
    const u32 c = l.compression;
    const bool fields = !os2 && (c == bi_bitfields || c == bi_alphabitfields);
    const bool known = (c == bi_rgb && (l.bits == 1 || l.bits == 4 || l.bits == 8 || l.bits == 16 ||
                                        l.bits == 24 || l.bits == 32)) ||
                       (c == bi_rle8 && l.bits == 8) || (c == bi_rle4 && l.bits == 4) ||
                       (fields && (l.bits == 16 || l.bits == 32));
    if (!known)
        return "unsupported depth or compression";
    if (l.top_down && c != bi_rgb && !fields)
        return "top-down rows not allowed with RLE";

    // Bit fields sit in the larger headers, or else right after the header.
    std::size_t start = header_end;
    std::fill(std::begin(l.mask), std::end(l.mask), 0);
    if (fields) {
        // Headers of 56 bytes and more always carry an alpha mask.
        const unsigned char *m = h + 36;
        const u32 count = c == bi_alphabitfields || l.header >= v3_header ? 4 : 3;
        if (l.header == win_header) {
            if (size < header_end + 4 * count)
                return "truncated header";
            m = data + header_end;
            start += 4 * count;
        }
        for (u32 k = 0; k < count && (l.header == win_header || 40 + 4 * k < l.header); k++)
            l.mask[k] = le32(m + 4 * k);
        if (const char *why = check_masks(l))
            return why;
    }

    if (l.header == v5_header) {
        // An embedded profile (or a linked one's name) must lie in the file;
        // it is skipped, and the colours used as stored.
        const u32 space = le32(h + 52), at = le32(h + 108), bytes = le32(h + 112);
        const bool profile = space == 0x4d424544u || space == 0x4c494e4bu;  // 'MBED', 'LINK'
        if ((profile || bytes) && u64(file_header) + at + bytes > size)
            return "colour profile outside the file";
    }

    const u32 offset = le32(data + 10);
    if (offset < start)
        return "pixel offset inside the header";
    if (offset > size)
        return "pixel offset past the end of the file";
    l.offset = offset;
    l.palette = start;
    l.entry = core ? 3 : 4;
    l.colours = 0;
    if (l.bits <= 8) {
        if (used > (1u << l.bits))
            return "palette too large";
        // A Windows entry's fourth byte may be missing from the last one.
        const std::size_t room = (offset - start + l.entry - 3) / l.entry;
        if (used > room)
            return "palette overruns the pixel data";
        l.colours = u32(std::min<std::size_t>(used ? used : 1u << l.bits, room));
    }
    if (c == bi_rgb || fields) {
        const u64 row = (u64(l.width) * l.bits + 31) / 32 * 4;
        if (row * l.height > size - offset)
            return "pixel data truncated";
    }
    return nullptr;
}

void put16(std::vector<unsigned char> &b, u32 v)
{
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(std::vector<unsigned char> &b, u32 v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// One channel of a bit-field pixel, scaled to 8 bits.
unsigned char channel(u32 pixel, u32 mask)
{
    const u32 top = mask / low_bit(mask);
    const u32 v = (pixel & mask) / low_bit(mask);
    return static_cast<unsigned char>((v * 255 + top / 2) / top);
}

// The reader's own forms: the 40-byte header, bottom-up rows, the palette
// right after the header, bit fields (with the masks right after the
// header) only where it knows them; other bit fields become 24-bit pixels.
void rewrite(const unsigned char *data, std::size_t size, const layout &l, std::vector<unsigned char> &out)
{
    const bool fields = l.compression == bi_bitfields || l.compression == bi_alphabitfields;
    const u32 *m = l.mask;
    const bool as_is = !fields || reader_masks(l.bits, m[0], m[1], m[2]);
    const u32 bits = as_is ? l.bits : 24;
    const u32 compression = !fields ? l.compression : as_is ? bi_bitfields : bi_rgb;
    const bool rle = compression == bi_rle8 || compression == bi_rle4;

    const u64 in_row = (u64(l.width) * l.bits + 31) / 32 * 4;
    const u64 out_row = (u64(l.width) * bits + 31) / 32 * 4;
    const std::size_t pixels = rle ? size - l.offset : std::size_t(out_row * l.height);
    const u32 between = compression == bi_bitfields ? 12 : 4 * l.colours;
    const u32 offset = u32(file_header + win_header + between);

    out.clear();
    out.reserve(offset + pixels);
    out.push_back('B');
    out.push_back('M');
    put32(out, u32(offset + pixels));
    put32(out, 0);
    put32(out, offset);
    put32(out, win_header);
    put32(out, l.width);
    put32(out, l.height);
    put16(out, 1);
    put16(out, bits);
    put32(out, compression);
    put32(out, u32(pixels));
    put32(out, 2835);
    put32(out, 2835);
    put32(out, l.colours);
    put32(out, 0);
    if (compression == bi_bitfields)
        for (u32 k = 0; k < 3; k++) put32(out, m[k]);
    for (u32 k = 0; k < l.colours; k++) {
        const unsigned char *e = data + l.palette + std::size_t(k) * l.entry;
        out.insert(out.end(), {e[0], e[1], e[2], 0});
    }
    if (rle) {
        out.insert(out.end(), data + l.offset, data + size);
        return;
    }
    out.resize(offset + pixels, 0);
    unsigned char *to = out.data() + offset;
    for (u32 y = 0; y < l.height; y++, to += out_row) {  // bottom row first
        const unsigned char *row = data + l.offset + in_row * (l.top_down ? l.height - 1 - y : y);
        if (as_is) {
            std::memcpy(to, row, out_row);
            continue;
        }
        for (u32 x = 0; x < l.width; x++) {
            const unsigned char *p = row + x * l.bits / 8;
            const u32 pixel = l.bits == 16 ? le16(p) : le32(p);
            to[3 * x] = channel(pixel, m[2]);
            to[3 * x + 1] = channel(pixel, m[1]);
            to[3 * x + 2] = channel(pixel, m[0]);
        }
    }
}

}  // namespace

const char *bmp_prepare(const unsigned char *data, std::size_t size, std::vector<unsigned char> &spare,
                        const unsigned char **out, std::size_t *out_size, bmp_info *info)
{
    // Files the reader takes as they are need no layout but for `info`.
    layout l{};
    const bool native = reader_native(data, size);
    const char *why = native ? bmp_check(data, size) : read_layout(data, size, l);
    if (native) {
        *out = data;
        *out_size = size;
    } else if (!why) {
        rewrite(data, size, l, spare);
        *out = spare.data();
        *out_size = spare.size();
        why = bmp_check(*out, *out_size);
    }
    if (!why && info) {
        if (native) read_layout(data, size, l);
        *info = {l.width, l.height, l.bits, l.header, header_kind(l.header), l.top_down, !native};
    }
    return why;
}

namespace {

struct memory_file {
    const unsigned char *data;
    long size;
    long pos;
    long past;   // bytes asked for beyond the end
};

memory_file &mf(void *u) { return *static_cast<memory_file *>(u); }

int mf_fclose(void *) { return 0; }
int mf_getc(void *u)
{
    memory_file &m = mf(u);
    if (m.pos < m.size) return m.data[m.pos++];
    m.past++;
    return EOF;
}
int mf_ungetc(int c, void *u)
{
    memory_file &m = mf(u);
    if (m.pos == 0) return EOF;
    m.pos--;
    return c;
}
long mf_fread(void *p, long n, void *u)
{
    memory_file &m = mf(u);
    long k = std::max(0L, std::min(n, m.size - m.pos));
    m.past += n - k;
    std::memcpy(p, m.data + m.pos, static_cast<std::size_t>(k));
    m.pos += k;
    return k;
}
int mf_putc(int, void *) { return EOF; }
long mf_fwrite(const void *, long, void *) { return 0; }
int mf_fseek(void *u, int offset)
{
    memory_file &m = mf(u);
    if (offset < 0 || offset > m.size - m.pos) return -1;
    m.pos += offset;
    return 0;
}
int mf_feof(void *u) { return mf(u).pos >= mf(u).size; }
int mf_ferror(void *) { return 0; }

const PACKFILE_VTABLE memory_vtable = {
    mf_fclose, mf_getc, mf_ungetc, mf_fread, mf_putc, mf_fwrite, mf_fseek, mf_feof, mf_ferror,
};

}  // namespace

BITMAP *bmp_decode(const unsigned char *data, std::size_t size, RGB *pal, std::size_t *wanted)
{
    memory_file m = {data, static_cast<long>(size), 0, 0};
    PACKFILE *pf = pack_fopen_vtable(&memory_vtable, &m);
    if (!pf) return nullptr;
    BITMAP *b = load_bmp_pf(pf, pal);
    pack_fclose(pf);
    if (wanted) *wanted = static_cast<std::size_t>(m.pos + m.past);
    return b;
}
