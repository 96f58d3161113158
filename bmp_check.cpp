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
    if (size > bmp_max_file)
        return "file too large";
    if (size < 2 || data[0] != 'B' || data[1] != 'M')
        return "not a BMP file";
    if (size < file_header + 4)
        return "truncated header";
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
        auto same = [&](const masks &k) {
            return k.bits == bits && k.red == le32(m) && k.green == le32(m + 4) &&
                   k.blue == le32(m + 8);
        };
        if (std::none_of(std::begin(bitfields), std::end(bitfields), same))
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

const char *bmp_prepare(const unsigned char *data, std::size_t size, std::vector<unsigned char> &spare,
                        const unsigned char **out, std::size_t *out_size, bmp_info *info)
{
    (void)spare;
    if (const char *why = bmp_check(data, size)) return why;
    *out = data;
    *out_size = size;
    if (info) *info = {0, 0, 0, 0, "", false, false};
    return nullptr;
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
