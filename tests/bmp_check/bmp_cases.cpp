#include "bmp_cases.h"
#include "streams.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <lcms2.h>
#include <tiffio.h>
#include <unistd.h>

namespace {

using u32 = std::uint32_t;

std::uint8_t byte(u32 v) { return static_cast<std::uint8_t>(v & 0xff); }

void put16(bytes &b, u32 v)
{
    b.push_back(byte(v));
    b.push_back(byte(v >> 8));
}

void put32(bytes &b, u32 v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The header fields of a file to write. Whatever sits between the info
// header and the pixels (palette or bit masks) is `between`; `after` follows
// the pixels.
struct fields {
    u32 header = 40;
    u32 width = 1, height = 1;  // a top-down height as u32(-rows)
    u32 planes = 1, bits = 24, compression = 0, colours_used = 0;
    std::array<u32, 4> mask{};  // red, green, blue, alpha: in headers of 52 bytes and more
    u32 colour_space = 0;       // V4 and V5
    std::array<u32, 9> end_points{};
    std::array<u32, 3> gamma{};
    u32 intent = 0, profile_at = 0, profile_size = 0;  // V5 only
    bytes between;
    bytes pixels;
    bytes after;
    long offset = -1;  // the pixel offset; -1 puts it right after `between`
};

constexpr u32 embedded_profile = 0x4d424544;  // 'MBED'

bytes write(const fields &f)
{
    const u32 start = 14 + f.header + u32(f.between.size());
    bytes b{'B', 'M'};
    put32(b, start + u32(f.pixels.size() + f.after.size()));
    put32(b, 0);
    put32(b, f.offset < 0 ? start : u32(f.offset));
    put32(b, f.header);
    if (f.header == 12) {
        put16(b, f.width);
        put16(b, f.height);
        put16(b, f.planes);
        put16(b, f.bits);
    } else {
        // The fields of the largest header, V5, cut to the size asked for;
        // OS/2 2.x shares the first 40 bytes.
        bytes info;
        put32(info, f.width);
        put32(info, f.height);
        put16(info, f.planes);
        put16(info, f.bits);
        put32(info, f.compression);
        put32(info, u32(f.pixels.size()));
        put32(info, 2835);  // 72 dpi
        put32(info, 2835);
        put32(info, f.colours_used);
        put32(info, 0);
        for (u32 m : f.mask) put32(info, m);
        put32(info, f.colour_space);
        for (u32 v : f.end_points) put32(info, v);
        for (u32 v : f.gamma) put32(info, v);
        put32(info, f.intent);
        put32(info, f.profile_at);
        put32(info, f.profile_size);
        put32(info, 0);
        info.resize(f.header - 4, 0);
        b = b + info;
    }
    return b + f.between + f.pixels + f.after;
}

bytes set16(bytes b, std::size_t at, u32 v)
{
    b[at] = byte(v);
    b[at + 1] = byte(v >> 8);
    return b;
}

bytes set32(bytes b, std::size_t at, u32 v)
{
    return set16(set16(std::move(b), at, v & 0xffff), at + 2, v >> 16);
}

bytes flip(bytes b, std::size_t at)
{
    b[at] ^= 1;
    return b;
}

bytes cut(bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

// Where the header fields sit in the file.
enum : std::size_t {
    at_offset = 10, at_header = 14, at_width = 18, at_height = 22, at_planes = 26,
    at_bits = 28, at_compression = 30, at_size_image = 34, at_colours_used = 46,
    os2_width = 18, os2_height = 20, os2_planes = 22, os2_bits = 24,
    // OS/2 2.x, after the Windows fields
    os2_recording = 58, os2_rendering = 60, os2_size1 = 62, os2_size2 = 66, os2_encoding = 70,
};

// A palette value that comes back unchanged through the reader's 6-bit
// palette (it keeps byte / 4 and scales back up with Allegro's table).
std::uint8_t six(u32 v) { return byte(v * 4 + v / 16); }

// 256 different colours, one for each palette index.
rgb entry(u32 k) { return {six(k % 64), six(k / 4), six(63 - k % 64)}; }

bytes palette(u32 n, bool os2 = false)
{
    bytes b;
    for (u32 k = 0; k < n; k++) {
        const rgb c = entry(k);
        b.push_back(c.b);
        b.push_back(c.g);
        b.push_back(c.r);
        if (!os2) b.push_back(0);
    }
    return b;
}

// w x h values, top row first.
using grid = std::vector<u32>;

grid make_grid(u32 w, u32 h, const std::function<u32(u32, u32)> &f)
{
    grid g;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) g.push_back(f(x, y));
    return g;
}

// Uncompressed rows, bottom row first unless top_down, each padded to four
// bytes; pixels of less than a byte from the high bits down.
bytes pack(u32 w, u32 h, u32 bits, const grid &g, bool top_down = false)
{
    const u32 row = (w * bits + 31) / 32 * 4;
    bytes out(std::size_t(row) * h, 0);
    for (u32 y = 0; y < h; y++) {
        unsigned char *r = out.data() + std::size_t(row) * (top_down ? y : h - 1 - y);
        for (u32 x = 0; x < w; x++) {
            const u32 v = g[y * w + x];
            if (bits < 8)
                r[x * bits / 8] = byte(r[x * bits / 8] | v << (8 - bits - x * bits % 8));
            else
                for (u32 i = 0; i < bits / 8; i++) r[x * bits / 8 + i] = byte(v >> 8 * i);
        }
    }
    return out;
}

picture indexed(u32 w, u32 h, const grid &g)
{
    picture p{w, h, {}};
    for (u32 k : g) p.pixels.push_back(entry(k));
    return p;
}

// True colour: a colour for each k, and its pixel word in the file.
rgb any_colour(u32 k) { return {byte(k * 37 + 5), byte(k * 91 + 11), byte(255 - k * 13)}; }
// Full or no intensity: exact through 5- and 6-bit channels.
rgb extreme(u32 k) { return {byte(k & 1 ? 255 : 0), byte(k & 2 ? 255 : 0), byte(k & 4 ? 255 : 0)}; }

u32 as_555(rgb c) { return u32(c.r >> 3) << 10 | u32(c.g >> 3) << 5 | u32(c.b >> 3); }
u32 as_565(rgb c) { return u32(c.r >> 3) << 11 | u32(c.g >> 2) << 5 | u32(c.b >> 3); }
u32 as_888(rgb c) { return u32(c.r) << 16 | u32(c.g) << 8 | c.b; }
// The reader ignores the fourth byte.
u32 as_8888(rgb c) { return as_888(c) | 0x80u << 24; }

bytes masks(u32 r, u32 g, u32 b)
{
    bytes m;
    put32(m, r);
    put32(m, g);
    put32(m, b);
    return m;
}

const bytes masks_555 = masks(0x7c00, 0x03e0, 0x001f);
const bytes masks_565 = masks(0xf800, 0x07e0, 0x001f);
const bytes masks_888 = masks(0xff0000, 0x00ff00, 0x0000ff);

struct indexed_kind {
    const char *name;
    u32 header, bits, width, height, entries, colours_used;
    u32 palette_cut;  // bytes short of the last palette entry
    bool top_down = false;
};

// Odd widths put padding at the end of every row; 33 pixels at 1 bit
// spill into a second 32-bit word.
const indexed_kind indexed_kinds[] = {
    {"1-bit", 40, 1, 33, 3, 2, 0, 0},
    {"4-bit", 40, 4, 7, 3, 16, 0, 0},
    {"8-bit", 40, 8, 5, 4, 256, 0, 0},
    {"8-bit short palette", 40, 8, 3, 2, 4, 4, 0},
    {"8-bit palette without the last pad byte", 40, 8, 3, 2, 4, 4, 1},
    {"1-bit widest", 40, 1, 2048u, 1, 2, 0, 0},
    {"1-bit tallest", 40, 1, 1, 2048u, 2, 0, 0},
    {"OS/2 1-bit", 12, 1, 9, 2, 2, 0, 0},
    {"OS/2 4-bit", 12, 4, 5, 2, 16, 0, 0},
    {"OS/2 8-bit", 12, 8, 3, 3, 256, 0, 0},
    {"top-down 1-bit", 40, 1, 33, 3, 2, 0, 0, true},
    {"top-down 4-bit", 40, 4, 7, 3, 16, 0, 0, true},
    {"top-down 8-bit", 40, 8, 5, 4, 256, 0, 0, true},
    {"V2 8-bit", 52, 8, 5, 4, 256, 0, 0},
    {"V3 4-bit", 56, 4, 7, 3, 16, 0, 0},
    {"V4 8-bit short palette", 108, 8, 3, 2, 4, 4, 0},
    {"V5 1-bit", 124, 1, 33, 3, 2, 0, 0},
    {"V5 4-bit, colours used", 124, 4, 7, 3, 5, 5, 0},
    {"V5 8-bit", 124, 8, 5, 4, 256, 0, 0},
    {"V5 8-bit top-down", 124, 8, 5, 4, 256, 0, 0, true},
    {"V5 8-bit palette without the last pad byte", 124, 8, 3, 2, 4, 4, 1},
    {"OS/2 2.x 8-bit", 64, 8, 5, 4, 256, 0, 0},
    {"OS/2 2.x 16-byte header 4-bit", 16, 4, 7, 3, 16, 0, 0},
    {"OS/2 2.x 40-byte header cut to 36, 1-bit", 36, 1, 9, 2, 2, 0, 0},
    {"2-bit", 40, 2, 7, 3, 4, 0, 0},
    {"2-bit, 3 colours used", 40, 2, 9, 2, 3, 3, 0},
    {"top-down 2-bit", 40, 2, 7, 3, 4, 0, 0, true},
    {"V5 2-bit", 124, 2, 17, 2, 4, 0, 0},
    {"OS/2 2.x 2-bit", 64, 2, 5, 2, 4, 0, 0},
    // Entries past what the depth can index are there but never used.
    {"8-bit, 300 colours used", 40, 8, 5, 4, 300, 300, 0},
    {"V5 8-bit, 300 colours used", 124, 8, 5, 4, 300, 300, 0},
    {"1-bit, 3 colours used", 40, 1, 9, 2, 3, 3, 0},
    {"2-bit, 6 palette entries", 40, 2, 5, 2, 6, 0, 0},
    {"OS/2 8-bit, 300 palette entries", 12, 8, 3, 3, 300, 0, 0},
};

// Index (0, 0) is the highest, so every palette is needed to its end (or
// to the last entry the depth can index).
grid index_grid(const indexed_kind &k)
{
    const u32 reach = std::min(k.entries, 1u << k.bits);
    return make_grid(k.width, k.height, [&](u32 x, u32 y) { return (x * 53 + y * 97 + reach - 1) % reach; });
}

good_file indexed_file(const indexed_kind &k)
{
    const grid g = index_grid(k);
    fields f;
    f.header = k.header;
    f.width = k.width;
    f.height = k.height;
    f.bits = k.bits;
    f.colours_used = k.colours_used;
    f.between = cut(palette(k.entries, k.header == 12),
                    k.entries * (k.header == 12 ? 3 : 4) - k.palette_cut);
    if (k.top_down) f.height = u32(-k.height);
    f.pixels = pack(k.width, k.height, k.bits, g, k.top_down);
    return {k.name, write(f), indexed(k.width, k.height, g)};
}

struct true_kind {
    const char *name;
    u32 header, bits, compression;
    const bytes *between;
    rgb (*colour)(u32);
    u32 (*encode)(rgb);
    bool top_down = false;
};

const true_kind true_kinds[] = {
    {"16-bit", 40, 16, 0, nullptr, extreme, as_555},
    {"24-bit", 40, 24, 0, nullptr, any_colour, as_888},
    {"32-bit", 40, 32, 0, nullptr, any_colour, as_8888},
    {"16-bit bit fields 5-5-5", 40, 16, 3, &masks_555, extreme, as_555},
    {"16-bit bit fields 5-6-5", 40, 16, 3, &masks_565, extreme, as_565},
    {"32-bit bit fields", 40, 32, 3, &masks_888, any_colour, as_8888},
    {"OS/2 24-bit", 12, 24, 0, nullptr, any_colour, as_888},
    {"top-down 16-bit", 40, 16, 0, nullptr, extreme, as_555, true},
    {"top-down 24-bit", 40, 24, 0, nullptr, any_colour, as_888, true},
    {"top-down 32-bit", 40, 32, 0, nullptr, any_colour, as_8888, true},
    {"top-down 16-bit bit fields 5-6-5", 40, 16, 3, &masks_565, extreme, as_565, true},
    {"V2 24-bit", 52, 24, 0, nullptr, any_colour, as_888},
    {"V3 16-bit", 56, 16, 0, nullptr, extreme, as_555},
    {"V4 32-bit", 108, 32, 0, nullptr, any_colour, as_8888},
    {"V5 24-bit", 124, 24, 0, nullptr, any_colour, as_888},
    {"V5 24-bit top-down", 124, 24, 0, nullptr, any_colour, as_888, true},
    {"OS/2 2.x 24-bit", 64, 24, 0, nullptr, any_colour, as_888},
    {"OS/2 2.x 16-byte header 24-bit", 16, 24, 0, nullptr, any_colour, as_888},
};

good_file true_colour_file(const true_kind &k, u32 w, u32 h)
{
    const grid g = make_grid(w, h, [&](u32 x, u32 y) { return (x + 2 * y + 1) % 8 + x * 16; });
    grid words;
    picture want{w, h, {}};
    for (u32 n : g) {
        want.pixels.push_back(k.colour(n));
        words.push_back(k.encode(k.colour(n)));
    }
    fields f;
    f.header = k.header;
    f.width = w;
    f.height = h;
    f.bits = k.bits;
    f.compression = k.compression;
    if (k.between) f.between = *k.between;
    if (k.top_down) f.height = u32(-h);
    f.pixels = pack(w, h, k.bits, words, k.top_down);
    return {k.name, write(f), want};
}

// Bit fields of any layout, in the header (52 bytes and more) or after it.
struct field_kind {
    const char *name;
    u32 header, bits, compression;
    std::array<u32, 4> mask;
    bool top_down = false;
};

// A 52-byte header holds no alpha mask, though the compression names one.
const field_kind v2_alpha = {"V2 16-bit alpha bit fields 4-4-4", 52, 16, 6, {0x0f00, 0x00f0, 0x000f, 0}};

const field_kind field_kinds[] = {
    {"16-bit bit fields 4-4-4", 40, 16, 3, {0x0f00, 0x00f0, 0x000f, 0}},
    {"16-bit alpha bit fields 4-4-4-4", 40, 16, 6, {0x0f00, 0x00f0, 0x000f, 0xf000}},
    {"16-bit bit fields 5-6-5 with a 5-bit green", 40, 16, 3, {0xf800, 0x03e0, 0x001f, 0}},
    {"16-bit bit fields blue first 5-5-5", 40, 16, 3, {0x001f, 0x03e0, 0x7c00, 0}},
    {"32-bit bit fields 5-6-5", 40, 32, 3, {0xf800, 0x07e0, 0x001f, 0}},
    {"32-bit bit fields blue first", 40, 32, 3, {0x0000ff, 0x00ff00, 0xff0000, 0}},
    {"32-bit bit fields in the high bytes", 40, 32, 3, {0xff000000, 0x00ff0000, 0x0000ff00, 0}},
    {"32-bit alpha bit fields", 40, 32, 6, {0xff0000, 0x00ff00, 0x0000ff, 0xff000000}},
    {"top-down 16-bit bit fields 4-4-4", 40, 16, 3, {0x0f00, 0x00f0, 0x000f, 0}, true},
    {"V2 16-bit bit fields 4-4-4", 52, 16, 3, {0x0f00, 0x00f0, 0x000f, 0}},
    v2_alpha,
    {"V3 16-bit bit fields 5-6-5", 56, 16, 3, {0xf800, 0x07e0, 0x001f, 0}},
    {"V3 16-bit alpha bit fields 4-4-4-4", 56, 16, 6, {0x0f00, 0x00f0, 0x000f, 0xf000}},
    {"V4 16-bit bit fields 1-5-5-5", 108, 16, 3, {0x7c00, 0x03e0, 0x001f, 0x8000}},
    {"V4 16-bit bit fields 3-3-2", 108, 16, 3, {0xe0, 0x1c, 0x03, 0}},
    {"V5 32-bit bit fields 8-8-8-8", 124, 32, 3, {0xff0000, 0x00ff00, 0x0000ff, 0xff000000}},
    {"V5 32-bit bit fields 8-8-8-8 top-down", 124, 32, 3, {0xff0000, 0x00ff00, 0x0000ff, 0xff000000},
     true},
    {"V5 32-bit bit fields at odd places", 124, 32, 3, {0x3fc00000, 0x000ff000, 0x000003fc, 0}},
};

u32 width_of(u32 m)
{
    u32 n = 0;
    for (; m; m >>= 1) n += m & 1;
    return n;
}

u32 shift_of(u32 m)
{
    u32 n = 0;
    while (m && !(m >> n & 1)) n++;
    return n;
}

// Each channel's top bits under its mask; alpha all ones, to be ignored.
u32 by_masks(rgb c, const std::array<u32, 4> &m)
{
    const std::uint8_t v[3] = {c.r, c.g, c.b};
    u32 word = m[3];
    for (std::size_t k = 0; k < 3; k++) word |= u32(v[k] >> (8 - width_of(m[k]))) << shift_of(m[k]);
    return word;
}

good_file field_file(const field_kind &k, u32 w, u32 h)
{
    // Channels narrower than 8 bits keep only full and no intensity exact.
    const bool full = width_of(k.mask[0]) == 8 && width_of(k.mask[1]) == 8 && width_of(k.mask[2]) == 8;
    const grid g = make_grid(w, h, [&](u32 x, u32 y) { return (x + 2 * y + 1) % 8 + x * 16; });
    grid words;
    picture want{w, h, {}};
    for (u32 n : g) {
        const rgb c = full ? any_colour(n) : extreme(n);
        want.pixels.push_back(c);
        words.push_back(by_masks(c, k.mask));
    }
    fields f;
    f.header = k.header;
    f.width = w;
    f.height = k.top_down ? u32(-h) : h;
    f.bits = k.bits;
    f.compression = k.compression;
    if (k.header == 40)
        for (u32 i = 0; i < (k.compression == 6 ? 4u : 3u); i++) put32(f.between, k.mask[i]);
    else
        f.mask = k.mask;
    f.pixels = pack(w, h, k.bits, words, k.top_down);
    return {k.name, write(f), want};
}

// Bit fields with channels of any width, up to 30 bits: each channel is
// scaled to 8 bits and rounded to the nearest.
const field_kind wide_field_kinds[] = {
    {"32-bit alpha bit fields 10-10-10-2", 40, 32, 6, {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000}},
    {"32-bit bit fields 11-11-10", 40, 32, 3, {0xffe00000, 0x001ffc00, 0x000003ff, 0}},
    {"32-bit bit fields 7-18-7", 40, 32, 3, {0xfe000000, 0x01ffff80, 0x0000007f, 0}},
    {"16-bit bit fields 3-10-3", 40, 16, 3, {0xe000, 0x1ff8, 0x0007, 0}},
    {"16-bit alpha bit fields 1-9-2 with 4 bits of alpha", 40, 16, 6, {0x0800, 0x07fc, 0x0003, 0xf000}},
    {"V5 32-bit bit fields 6-17-5", 124, 32, 3, {0x0fc00000, 0x003fffe0, 0x0000001f, 0}},
    {"V4 32-bit bit fields 8-12-8", 108, 32, 3, {0x0ff00000, 0x000fff00, 0x000000ff, 0}},
    {"V3 16-bit bit fields 5-10-1", 56, 16, 3, {0xf800, 0x07fe, 0x0001, 0}},
    {"32-bit bit fields 30-1-1", 40, 32, 3, {0xfffffffc, 0x00000002, 0x00000001, 0}},
    {"top-down 32-bit bit fields 10-10-10", 40, 32, 3, {0x3ff00000, 0x000ffc00, 0x000003ff, 0}, true},
};

good_file wide_field_file(const field_kind &k, u32 w, u32 h)
{
    picture want{w, h, {}};
    grid words;
    for (u32 i = 0; i < w * h; i++) {
        std::uint8_t shown[3];
        u32 word = k.mask[3];
        for (u32 c = 0; c < 3; c++) {
            const std::uint64_t top = k.mask[c] >> shift_of(k.mask[c]);
            // Spread over the channel, with the low values that rounding and
            // cutting to 8 bits tell apart.
            const std::uint64_t v = std::min<std::uint64_t>(top, top * ((i * 7 + c * 3) % 11) / 10 + i % 4);
            shown[c] = byte(u32((v * 510 + top) / (2 * top)));
            word |= u32(v) << shift_of(k.mask[c]);
        }
        want.pixels.push_back({shown[0], shown[1], shown[2]});
        words.push_back(word);
    }
    fields f;
    f.header = k.header;
    f.width = w;
    f.height = k.top_down ? u32(-h) : h;
    f.bits = k.bits;
    f.compression = k.compression;
    if (k.header == 40)
        for (u32 i = 0; i < (k.compression == 6 ? 4u : 3u); i++) put32(f.between, k.mask[i]);
    else
        f.mask = k.mask;
    f.pixels = pack(w, h, k.bits, words, k.top_down);
    return {k.name, write(f), want};
}

// 64 bits a pixel: blue, green, red and alpha, each signed fixed point
// with 1.0 at 8192, in linear light. Levels and the sRGB byte each shows
// as, below 0 and above 1 clamped.
struct level {
    std::int16_t linear;
    std::uint8_t shown;
};

const level levels[] = {
    {-8192, 0}, {-1, 0},     {0, 0},      {10, 4},      {100, 29},    {410, 63},    {1000, 98},   {2048, 137},
    {3000, 163}, {5000, 205}, {6144, 225}, {7000, 238}, {8192, 255}, {9000, 255}, {32767, 255},
};

struct deep_kind {
    const char *name;
    u32 header;
    bool top_down = false;
};

const deep_kind deep_kinds[] = {
    {"64-bit", 40},
    {"top-down 64-bit", 40, true},
    {"V5 64-bit", 124},
};

good_file deep_file(const deep_kind &k, u32 w, u32 h)
{
    constexpr u32 n = sizeof levels / sizeof levels[0];
    picture want{w, h, {}};
    bytes pixels;
    for (u32 r = 0; r < h; r++) {   // as stored
        const u32 y = k.top_down ? r : h - 1 - r;
        for (u32 x = 0; x < w; x++) {
            const u32 i = y * w + x;
            const level &red = levels[i % n], &green = levels[(i + 4) % n], &blue = levels[(i * 7 + 2) % n];
            // Alpha is ignored, whatever it holds.
            for (std::int16_t v : {blue.linear, green.linear, red.linear, static_cast<std::int16_t>(i * 3000)})
                put16(pixels, u32(static_cast<std::uint16_t>(v)));
        }
    }
    for (u32 i = 0; i < w * h; i++)
        want.pixels.push_back({levels[i % n].shown, levels[(i + 4) % n].shown, levels[(i * 7 + 2) % n].shown});
    fields f;
    f.header = k.header;
    f.width = w;
    f.height = k.top_down ? u32(-h) : h;
    f.bits = 64;
    f.pixels = pixels;
    return {k.name, write(f), want};
}

// Hand-written run streams and what they draw. The stream starts on the
// bottom row; escapes are 00 00 end of line, 00 01 end of bitmap,
// 00 02 dx dy delta, 00 n literal run.
struct rle_kind {
    const char *name;
    u32 bits, width, height;
    bytes stream;
    grid want;  // top row first
};

const rle_kind rle_kinds[] = {
    {"RLE8 runs, literals, delta",
     8, 6, 4,
     {0x03, 0x05, 0x00, 0x03, 0x07, 0x08, 0x09, 0x00, 0x00, 0x00,   // odd literal: pad byte
      0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x02, 0x06, 0x00, 0x00,   // even literal: none
      0x01, 0x0a, 0x00, 0x02, 0x02, 0x01, 0x03, 0x0b, 0x00, 0x01},  // delta up into row 0
     {0, 0, 0, 11, 11, 11,
      10, 0, 0, 0, 0, 0,
      1, 2, 3, 4, 6, 6,
      5, 5, 5, 7, 8, 9}},
    {"RLE8 ends with the top row's end of line",
     8, 3, 2,
     {0x03, 0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00},
     {2, 3, 4,
      1, 1, 1}},
    {"RLE8 end of bitmap at once", 8, 2, 2, {0x00, 0x01}, {0, 0, 0, 0}},
    {"RLE4 runs, literals, delta",
     4, 6, 3,
     {0x05, 0x12, 0x01, 0xf0, 0x00, 0x00,                 // odd run; count 1 uses the high nibble
      0x00, 0x03, 0x34, 0x50, 0x00, 0x02, 0x01, 0x00,     // 3 nibbles take one 16-bit word
      0x02, 0x67, 0x00, 0x00,
      0x00, 0x05, 0x9a, 0xbc, 0xd0, 0x00, 0x00, 0x01},    // 5 nibbles take two
     {9, 10, 11, 12, 13, 0,
      3, 4, 5, 0, 6, 7,
      1, 2, 1, 2, 1, 15}},
};

good_file rle_file(const rle_kind &k, u32 header = 40)
{
    fields f;
    f.header = header;
    f.width = k.width;
    f.height = k.height;
    f.bits = k.bits;
    f.compression = k.bits == 8 ? 1 : 2;
    f.between = palette(16);
    f.pixels = k.stream;
    return {k.name, write(f), indexed(k.width, k.height, k.want)};
}

// A 16x16 RLE file whose stream is `stream`.
bytes rle_with(u32 bits, const bytes &stream, u32 colours = 16)
{
    fields f;
    f.width = 16;
    f.height = 16;
    f.bits = bits;
    f.compression = bits == 8 ? 1 : 2;
    f.between = palette(colours);
    f.pixels = stream;
    return write(f);
}

// 16x16 with a row of two runs each, as an encoder writes it: the base
// for the broken streams below.
bytes rle16(u32 bits, u32 colours = 16)
{
    bytes stream;
    for (u32 r = 0; r < 16; r++) {
        if (bits == 8)
            stream.insert(stream.end(), {8, byte(r), 8, byte(15 - r), 0, 0});
        else
            stream.insert(stream.end(), {16, byte(r << 4 | (15 - r)), 0, 0});
    }
    stream.insert(stream.end(), {0, 1});
    return rle_with(bits, stream, colours);
}

picture rle16_picture(u32 bits)
{
    return indexed(16, 16, make_grid(16, 16, [&](u32 x, u32 y) {
        u32 r = 15 - y;  // stream rows go bottom up
        return bits == 8 ? (x < 8 ? r : 15 - r) : (x % 2 ? 15 - r : r);
    }));
}

bytes repeat(const bytes &b, u32 n)
{
    bytes out;
    for (u32 i = 0; i < n; i++) out = out + b;
    return out;
}

bytes small_24() { return true_colour_file(true_kinds[1], 3, 2).file; }
bytes small_8() { return indexed_file(indexed_kinds[2]).file; }
bytes small_os2() { return indexed_file(indexed_kinds[9]).file; }

u32 le32_at(const bytes &b, std::size_t at)
{
    return u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24;
}

// The same file with its 40-byte header grown to `header` bytes (zeros
// after the first 40), or to OS/2 2.x's 64; the offset moves with it.
bytes grown(const bytes &b, u32 header)
{
    bytes out(b.begin(), b.begin() + 54);
    out.resize(14 + header, 0);
    out.insert(out.end(), b.begin() + 54, b.end());
    out = set32(out, at_header, header);
    out = set32(out, 2, u32(out.size()));
    return set32(out, at_offset, le32_at(b, at_offset) + header - 40);
}

bytes v5(const bytes &b) { return grown(b, 124); }
bytes os2_v2(const bytes &b) { return grown(b, 64); }

bytes masks32(u32 m)
{
    bytes b;
    put32(b, m);
    return b;
}

bytes bitfields_with(u32 bits, const bytes &m, long offset = -1);

// 16-bit 2x2, bit fields with alpha after the 40-byte header.
bytes alpha_fields(const bytes &m)
{
    fields f;
    f.width = 2;
    f.height = 2;
    f.bits = 16;
    f.compression = 6;
    f.between = m;
    f.pixels = bytes(8, 0);
    return write(f);
}

// 32-bit 2x2 with its masks in a V3 or V5 header.
bytes fields_in_header(u32 header, const std::array<u32, 4> &m)
{
    fields f;
    f.header = header;
    f.width = 2;
    f.height = 2;
    f.bits = 32;
    f.compression = 3;
    f.mask = m;
    f.pixels = bytes(16, 0);
    return write(f);
}

bytes v5_fields(const std::array<u32, 4> &m) { return fields_in_header(124, m); }
bytes v3_fields(const std::array<u32, 4> &m) { return fields_in_header(56, m); }

// 24-bit 2x2 in a V5 header naming a colour profile.
bytes v5_profile(u32 at, u32 size, u32 space)
{
    fields f;
    f.header = 124;
    f.width = 2;
    f.height = 2;
    f.colour_space = space;
    f.profile_at = at;
    f.profile_size = size;
    f.pixels = bytes(16, 0);
    return write(f);
}

// 8-bit 3x2 in a V5 header, four colours used, all pixels 3.
bytes v5_indexed()
{
    fields f;
    f.header = 124;
    f.width = 3;
    f.height = 2;
    f.bits = 8;
    f.colours_used = 4;
    f.between = palette(4);
    f.pixels = pack(3, 2, 8, grid(6, 3));
    return write(f);
}

// 8-bit 1x1, pixel `index`, with `gap` bytes of palette before it.
bytes indexed_with_gap(u32 index, u32 gap, u32 header = 40)
{
    fields f;
    f.header = header;
    f.width = 1;
    f.height = 1;
    f.bits = 8;
    f.between = cut(palette(64, header == 12), gap);
    f.pixels = {byte(index), 0, 0, 0};
    return write(f);
}

bytes bitfields_with(u32 bits, const bytes &m, long offset)
{
    fields f;
    f.width = 2;
    f.height = 2;
    f.bits = bits;
    f.compression = 3;
    f.between = m;
    f.pixels = bytes(16, 0);
    f.offset = offset;
    return write(f);
}

bytes header_only(u32 header, u32 w, u32 h, u32 bits, std::size_t body)
{
    fields f;
    f.header = header;
    f.width = w;
    f.height = h;
    f.bits = bits;
    f.pixels = bytes(body, 0x55);
    return write(f);
}

// 8-bit 3x2 with four palette entries, the top left pixel set to `index`.
bytes indexed_with(u32 index, u32 entries, u32 colours_used, u32 bits = 8)
{
    fields f;
    f.width = 3;
    f.height = 2;
    f.bits = bits;
    f.colours_used = colours_used;
    f.between = palette(entries);
    f.pixels = pack(3, 2, bits, {index, 0, 0, 0, 0, 0});
    return write(f);
}

// OS/2 2.x RLE24: RLE8's escapes, each pixel blue, green, red. Colours
// are written 0xrrggbb; pixels no run reaches are black.
struct rle24_kind {
    const char *name;
    u32 width, height;
    bytes stream;
    std::vector<u32> want;  // top row first
};

const rle24_kind rle24_kinds[] = {
    {"OS/2 2.x RLE24 runs, literals, delta", 5, 3,
     {0x02, 0x30, 0x20, 0x10,                                            // two of 0x102030
      0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,  // odd literal
      0x00,                                                              // and its pad byte
      0x00, 0x00,
      0x00, 0x04, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c,  // even: no pad
      0x01, 0xff, 0xee, 0xdd, 0x00, 0x00,
      0x00, 0x02, 0x02, 0x00, 0x03, 0x40, 0x50, 0x60, 0x00, 0x01},      // delta right, a run, the end
     {0x000000, 0x000000, 0x605040, 0x605040, 0x605040,
      0x131211, 0x161514, 0x191817, 0x1c1b1a, 0xddeeff,
      0x102030, 0x102030, 0x030201, 0x060504, 0x090807}},
    {"OS/2 2.x RLE24 ends with the top row's end of line", 2, 2,
     {0x02, 0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x02, 0x01, 0x02, 0x03, 0x00, 0x00},
     {0x030201, 0x030201,
      0xccbbaa, 0xccbbaa}},
    {"OS/2 2.x RLE24 delta up a row", 3, 3,
     {0x01, 0x01, 0x01, 0x01, 0x00, 0x02, 0x00, 0x01, 0x02, 0x02, 0x02, 0x02, 0x00, 0x00,
      0x03, 0x03, 0x03, 0x03, 0x00, 0x01},
     {0x030303, 0x030303, 0x030303,
      0x000000, 0x020202, 0x020202,
      0x010101, 0x000000, 0x000000}},
    {"OS/2 2.x RLE24 end of bitmap at once", 2, 2, {0x00, 0x01}, {0, 0, 0, 0}},
};

picture true_colours(u32 w, u32 h, const std::vector<u32> &pixels)
{
    picture p{w, h, {}};
    for (u32 c : pixels) p.pixels.push_back({byte(c >> 16), byte(c >> 8), byte(c)});
    return p;
}

bytes rle24_with(u32 w, u32 h, const bytes &stream, u32 header = 64)
{
    fields f;
    f.header = header;
    f.width = w;
    f.height = h;
    f.bits = 24;
    f.compression = 4;
    f.pixels = stream;
    return write(f);
}

// A picture's rows as an encoder writes them, bottom row first: repeats
// as runs, three or more pixels between repeats as literals, single pixels
// as runs of one.
bytes rle24_code(u32 w, u32 h, const std::vector<u32> &pixels)
{
    bytes out;
    auto put = [&out](u32 c) { out.insert(out.end(), {byte(c), byte(c >> 8), byte(c >> 16)}); };
    for (u32 y = h; y-- > 0;) {
        const u32 *row = pixels.data() + std::size_t(y) * w;
        for (u32 x = 0; x < w;) {
            u32 n = 1;
            while (x + n < w && n < 255 && row[x + n] == row[x]) n++;
            if (n > 1) {
                out.push_back(byte(n));
                put(row[x]);
                x += n;
                continue;
            }
            while (x + n < w && n < 255 && !(x + n + 1 < w && row[x + n] == row[x + n + 1])) n++;
            if (n < 3) {
                for (u32 k = 0; k < n; k++) {
                    out.push_back(1);
                    put(row[x + k]);
                }
            } else {
                out.insert(out.end(), {0, byte(n)});
                for (u32 k = 0; k < n; k++) put(row[x + k]);
                if (n % 2) out.push_back(0);
            }
            x += n;
        }
        out.insert(out.end(), {0, 0});
    }
    out.back() = 1;  // the last end of line an end of bitmap
    return out;
}

good_file rle24_picture_file(const char *name, u32 w, u32 h)
{
    std::vector<u32> pixels;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++)
            pixels.push_back((x * 7 + y * 3) % 13 == 0 ? 0x010203u * (x % 80) : 0x3f7fbfu * ((x / 9 + y / 5) % 4));
    return {name, rle24_with(w, h, rle24_code(w, h, pixels)), true_colours(w, h, pixels)};
}

// OS/2 2.x Modified Huffman 1D, from libtiff's T.4 1D fax encoder, so that
// the codes come from another hand than the decoder's. Rows may end with an
// end-of-line code, one ending on a byte boundary, or none.
enum class row_end { eol, eol_on_byte, none };

// The rows of a 1-bit picture (1 black), bottom row first.
bytes fax_code(u32 w, u32 h, const grid &g, row_end end)
{
    char path[] = "/tmp/bmp-cases-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    close(fd);
    TIFF *t = TIFFOpen(path, "w");
    if (!t) std::abort();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, end == row_end::eol_on_byte ? GROUP3OPT_FILLBITS : 0);
    if (end == row_end::none) TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_NOEOL | FAXMODE_NORTC);
    bytes row((w + 7) / 8);
    for (u32 r = 0; r < h; r++) {
        std::fill(row.begin(), row.end(), 0);
        for (u32 x = 0; x < w; x++)
            if (g[std::size_t(h - 1 - r) * w + x]) row[x / 8] = byte(row[x / 8] | 0x80u >> (x % 8));
        if (TIFFWriteScanline(t, row.data(), r, 0) < 0) std::abort();
    }
    TIFFClose(t);
    t = TIFFOpen(path, "r");
    if (!t) std::abort();
    bytes code(std::size_t(TIFFRawStripSize(t, 0)));
    if (TIFFReadRawStrip(t, 0, code.data(), tmsize_t(code.size())) < 0) std::abort();
    TIFFClose(t);
    unlink(path);
    return code;
}

bytes huffman_with(u32 w, u32 h, const bytes &code, u32 header = 64, u32 entries = 2)
{
    fields f;
    f.header = header;
    f.width = w;
    f.height = h;
    f.bits = 1;
    f.compression = 3;
    f.between = palette(entries, header == 12);
    f.pixels = code;
    return write(f);
}

// Rows of runs, white first, each to its row's end.
grid from_runs(u32 w, const std::vector<std::vector<u32>> &rows)
{
    grid g;
    for (const auto &runs : rows) {
        u32 colour = 0, x = 0;
        for (u32 n : runs) {
            g.insert(g.end(), n, colour);
            x += n;
            colour ^= 1;
        }
        g.insert(g.end(), w - x, colour);
    }
    return g;
}

// Every terminating code of either colour in one row, then each make-up
// code of either colour in a row of its own; runs of multiples of 64 (a
// terminating code of 0 after the make-up), runs longer than 2560, and a
// row that starts black (a white run of 0).
grid every_code(u32 w)
{
    std::vector<std::vector<u32>> rows(1);
    for (u32 k = 1; k < 64; k++) rows[0].insert(rows[0].end(), {k, 64 - k});
    for (u32 k = 1; k <= 40; k++) rows.push_back({64 * k + k % 64, 64 * k + k * 5 % 64});
    rows.push_back({64, 128});
    rows.push_back({0, 5200});
    rows.push_back({5299});
    return from_runs(w, rows);
}

grid stripes(u32 w, u32 h)
{
    return make_grid(w, h, [](u32 x, u32 y) { return (x * 3 + y * 5) / 7 % 2; });
}

struct huffman_kind {
    const char *name;
    u32 header;
    row_end end;
    bool every_code;  // else stripes
};

const huffman_kind huffman_kinds[] = {
    {"OS/2 2.x Huffman 1D, end-of-line codes", 64, row_end::eol, false},
    {"OS/2 2.x Huffman 1D, end-of-line codes ending on bytes", 64, row_end::eol_on_byte, false},
    {"OS/2 2.x Huffman 1D without end-of-line codes", 64, row_end::none, false},
    {"OS/2 2.x 20-byte header Huffman 1D", 20, row_end::eol, false},
    {"OS/2 2.x Huffman 1D, every code", 64, row_end::eol, true},
    {"OS/2 2.x Huffman 1D, every code, no end-of-line codes", 64, row_end::none, true},
};

good_file huffman_file(const huffman_kind &k)
{
    const u32 w = k.every_code ? 5300 : 37;
    const grid g = k.every_code ? every_code(w) : stripes(w, 6);
    const u32 h = u32(g.size() / w);
    return {k.name, huffman_with(w, h, fax_code(w, h, g, k.end), k.header), indexed(w, h, g)};
}

// Code words written out, spaces between them.
bytes bit_string(const char *s)
{
    bytes out;
    u32 n = 0;
    for (; *s; s++) {
        if (*s == ' ') continue;
        if (n % 8 == 0) out.push_back(0);
        if (*s == '1') out.back() = byte(out.back() | 0x80u >> (n % 8));
        n++;
    }
    return out;
}

// An OS/2 bitmap array: for each member a 14-byte record ("BA", its size,
// the next record's offset or 0, a display size of 0), then the member's
// file header of its own type, its info header and palette; then the
// members' pixels, member `shown`'s last, each pixel offset from the
// array's start.
struct member {
    const char *type;  // "BM", "CI", "IC", "CP", "PT"
    bytes file;
};

constexpr std::size_t array_record = 14, array_next = 6;

bytes bitmap_array(const std::vector<member> &members, std::size_t shown)
{
    bytes out;
    std::vector<std::size_t> at;
    for (const member &m : members) {
        const u32 offset = le32_at(m.file, at_offset);
        at.push_back(out.size());
        bytes record{'B', 'A'};
        put32(record, u32(array_record) + offset);
        put32(record, 0);
        put32(record, 0);
        bytes head(m.file.begin(), m.file.begin() + offset);
        head[0] = byte(u32(m.type[0]));
        head[1] = byte(u32(m.type[1]));
        out = out + record + head;
    }
    for (std::size_t i = 0; i + 1 < at.size(); i++) out = set32(out, at[i] + array_next, u32(at[i + 1]));
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < members.size(); i++)
        if (i != shown) order.push_back(i);
    order.push_back(shown);
    for (std::size_t i : order) {
        const bytes &f = members[i].file;
        out = set32(out, at[i] + array_record + at_offset, u32(out.size()));
        out.insert(out.end(), f.begin() + le32_at(f, at_offset), f.end());
    }
    return out;
}

// Uncompressed files whose pixel data runs to the end of the file.
std::vector<good_file> uncompressed_files()
{
    std::vector<good_file> out;
    for (const auto &k : indexed_kinds) out.push_back(indexed_file(k));
    for (const auto &k : true_kinds) out.push_back(true_colour_file(k, 5, 3));
    for (const auto &k : field_kinds) out.push_back(field_file(k, 5, 3));
    for (const auto &k : wide_field_kinds) out.push_back(wide_field_file(k, 7, 3));
    for (const auto &k : deep_kinds) out.push_back(deep_file(k, 5, 3));
    return out;
}


// Flat 8x8 blocks of colour, which a full-quality JPEG keeps within a few
// levels; or of grey.
picture blocks(u32 w, u32 h, bool grey = false)
{
    picture p{w, h, {}};
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            const rgb c = any_colour(x / 8 + 5 * (y / 8));
            p.pixels.push_back(grey ? rgb{c.r, c.r, c.r} : c);
        }
    return p;
}

// A JPEG or PNG stream as a file's pixels, biBitCount 0 as Windows writes
// it; a top-down height as in Windows' own example.
fields embedding(u32 header, u32 compression, const picture &p, const bytes &stream, bool top_down = false)
{
    fields f;
    f.header = header;
    f.width = p.width;
    f.height = top_down ? u32(-p.height) : p.height;
    f.bits = 0;
    f.compression = compression;
    f.pixels = stream;
    return f;
}

constexpr u32 jpeg = 4, png = 5;

// The picture with its red and green swapped, as a profile that swaps them
// back has it stored.
picture swapped(picture p)
{
    for (rgb &c : p.pixels) std::swap(c.r, c.g);
    return p;
}

// The picture's pixels in a V5 header: 24 or 32 bits, or 16-bit 5-6-5 bit
// fields.
fields v5_pixels(const picture &p, u32 bits)
{
    fields f;
    f.header = 124;
    f.width = p.width;
    f.height = p.height;
    f.bits = bits;
    grid words;
    for (const rgb &c : p.pixels) words.push_back(bits == 16 ? as_565(c) : bits == 32 ? as_8888(c) : as_888(c));
    if (bits == 16) {
        f.compression = 3;
        f.mask = {0xf800, 0x07e0, 0x001f, 0};
    }
    f.pixels = pack(p.width, p.height, bits, words);
    return f;
}

// A V5 file with a colour space, its profile data (or linked name) after
// the pixels.
bytes with_profile(fields f, const bytes &profile, u32 space = embedded_profile)
{
    f.header = 124;
    f.colour_space = space;
    f.profile_at = f.header + u32(f.between.size() + f.pixels.size());
    f.profile_size = u32(profile.size());
    f.after = profile;
    return write(f);
}

// End points as V4 headers write chromaticities: each primary's x, y and
// z = 1 - x - y, 2.30 fixed point (signed).
u32 fixed30(double v) { return u32(std::int32_t(std::lround(v * (1 << 30)))); }

std::array<u32, 9> end_points_of(const double (&xy)[3][2])
{
    std::array<u32, 9> e{};
    for (u32 k = 0; k < 3; k++) {
        e[3 * k] = fixed30(xy[k][0]);
        e[3 * k + 1] = fixed30(xy[k][1]);
        e[3 * k + 2] = fixed30(1 - xy[k][0] - xy[k][1]);
    }
    return e;
}

constexpr double srgb_primaries[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
constexpr u32 gamma_2_2 = u32(2.2 * 65536);

// A colour through a gamma of 2.2 to light, and to sRGB's curve from there.
std::uint8_t gamma_22_as_srgb(std::uint8_t v)
{
    const double light = std::pow(v / 255.0, 2.2);
    const double s = light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::lround(s * 255));
}

picture through_gamma_22(picture p)
{
    for (rgb &c : p.pixels) c = {gamma_22_as_srgb(c.r), gamma_22_as_srgb(c.g), gamma_22_as_srgb(c.b)};
    return p;
}

// A V4 24-bit file of calibrated RGB.
bytes calibrated_file(const picture &p, const std::array<u32, 9> &end_points, const std::array<u32, 3> &gamma);

bytes calibrated_file(const picture &p, const std::array<u32, 9> &end_points, const std::array<u32, 3> &gamma)
{
    fields f = v5_pixels(p, 24);
    f.header = 108;
    f.end_points = end_points;
    f.gamma = gamma;
    return write(f);
}

// JPEG, PNG and profiles: files in which the colours the pixels mean are
// not the ones stored.
std::vector<good_file> stream_and_profile_files()
{
    const picture small = blocks(21, 13), grey = blocks(21, 13, true), large = blocks(150, 130);
    const bytes swap = swapped_profile();
    const picture colours = true_colour_file(true_kinds[1], 5, 3).want;
    const good_file indexed_v5 = indexed_file(indexed_kinds[18]);   // V5 8-bit
    picture stored_entries{0, 0, {}};
    for (u32 k = 0; k < 256; k++) stored_entries.pixels.push_back(entry(k));
    stored_entries = swapped(stored_entries);

    fields palette_swapped;
    palette_swapped.header = 124;
    palette_swapped.width = 5;
    palette_swapped.height = 4;
    palette_swapped.bits = 8;
    for (const rgb &c : stored_entries.pixels) palette_swapped.between.insert(palette_swapped.between.end(), {c.b, c.g, c.r, 0});
    palette_swapped.pixels = pack(5, 4, 8, index_grid(indexed_kinds[18]));

    const std::array<u32, 9> srgb_points = end_points_of(srgb_primaries);
    const std::array<u32, 3> gamma = {gamma_2_2, gamma_2_2, gamma_2_2};
    // Channels from 43 up, where a gamma of 2.2 and sRGB's curve are within
    // 4 levels of each other.
    picture bright{5, 3, {}};
    for (u32 k = 0; k < 15; k++)
        bright.pixels.push_back({byte(43 + k * 97 % 213), byte(255 - k * 61 % 213), byte(43 + k * 151 % 213)});
    auto calibrated_with = [&](std::array<u32, 9> e, std::array<u32, 3> g) { return calibrated_file(colours, e, g); };
    auto moved = [&](u32 at, double v) {
        std::array<u32, 9> e = srgb_points;
        e[at] = fixed30(v);
        return e;
    };
    const double in_a_line[3][2] = {{0.2, 0.2}, {0.3, 0.3}, {0.5, 0.5}};
    const bytes dim = dim_white_profile();
    fields relative = v5_pixels(colours, 24), absolute = v5_pixels(colours, 24);
    relative.intent = 2;   // LCS_GM_GRAPHICS
    absolute.intent = 8;   // LCS_GM_ABS_COLORIMETRIC

    const char linked_name[] = "linked.icc";
    const std::vector<good_file> out = {
        {"JPEG in a 40-byte header, top-down height",
         write(embedding(40, jpeg, small, jpeg_of(small), true)), small, 2},
        {"V5 JPEG", write(embedding(124, jpeg, small, jpeg_of(small))), small, 2},
        {"V4 JPEG grey", write(embedding(108, jpeg, grey, jpeg_of(grey, jpeg_kind::grey))), grey, 2},
        {"V5 JPEG 150x130", write(embedding(124, jpeg, large, jpeg_of(large))), large, 2},
        {"PNG in a 40-byte header", write(embedding(40, png, small, png_of(small))), small},
        {"V5 PNG palette, interlaced",
         write(embedding(124, png, small, png_of(small, png_kind::palette, true))), small},
        {"V4 PNG 16-bit grey and alpha, top-down height",
         write(embedding(108, png, grey, png_of(grey, png_kind::grey_alpha_16), true)), grey},
        {"V5 PNG 150x130 interlaced", write(embedding(124, png, large, png_of(large, png_kind::rgb, true))), large},
        {"V5 24-bit, ICC profile swapping red and green", with_profile(v5_pixels(swapped(colours), 24), swap),
         colours, 1},
        {"V5 32-bit, ICC profile swapping red and green", with_profile(v5_pixels(swapped(colours), 32), swap),
         colours, 1},
        {"V5 16-bit 5-6-5, ICC profile swapping red and green",
         with_profile(v5_pixels(swapped(true_colour_file(true_kinds[4], 5, 3).want), 16), swap),
         true_colour_file(true_kinds[4], 5, 3).want, 1},
        {"V5 8-bit, ICC profile swapping red and green", with_profile(palette_swapped, swap), indexed_v5.want, 1},
        {"V5 JPEG, ICC profile swapping red and green",
         with_profile(embedding(124, jpeg, small, jpeg_of(swapped(small))), swap), small, 2},
        {"V5 24-bit, sRGB ICC profile", with_profile(v5_pixels(colours, 24), srgb_profile()), colours, 1},
        {"V5 24-bit, grey ICC profile", with_profile(v5_pixels(colours, 24), grey_profile()), colours},
        {"V5 24-bit, linked profile",
         with_profile(v5_pixels(colours, 24), bytes(linked_name, linked_name + sizeof linked_name),
                      0x4c494e4b),  // 'LINK'
         colours},
        {"V5 24-bit, colour space of no known kind", with_profile(v5_pixels(colours, 24), {}, 0x41424344), colours},
        // Gamma 2.2 is not quite sRGB's curve: dark colours move by up to 9
        // levels, as the curves tell.
        {"V4 24-bit, calibrated RGB of sRGB's primaries and gamma 2.2", calibrated_file(colours, srgb_points, gamma),
         through_gamma_22(colours), 1},
        {"V4 24-bit bright colours, calibrated RGB of sRGB's primaries and gamma 2.2",
         calibrated_file(bright, srgb_points, gamma), bright, 4},
        {"V4 24-bit, calibrated RGB with a red x of 1.2", calibrated_with(moved(0, 1.2), gamma), colours},
        {"V4 24-bit, calibrated RGB with a green y below 0", calibrated_with(moved(4, -0.1), gamma), colours},
        {"V4 24-bit, calibrated RGB with its primaries in a line", calibrated_with(end_points_of(in_a_line), gamma),
         colours},
        // A primary of no luminance, whatever the others: each one alone.
        {"V4 24-bit, calibrated RGB with a red y of 0", calibrated_with(moved(1, 0), gamma), colours},
        {"V4 24-bit, calibrated RGB with a green y of 0", calibrated_with(moved(4, 0), gamma), colours},
        {"V4 24-bit, calibrated RGB with a blue y of 0", calibrated_with(moved(7, 0), gamma), colours},
        {"V4 24-bit, calibrated RGB with a gamma of 0", calibrated_with(srgb_points, {gamma_2_2, 0, gamma_2_2}),
         colours},
        {"V4 24-bit, calibrated RGB with a gamma of 10.5",
         calibrated_with(srgb_points, {gamma_2_2, gamma_2_2, u32(10.5 * 65536)}), colours},
        // One profile, one decoder, two intents: each file its own colours.
        {"V5 24-bit, dim-white ICC profile, relative colorimetric", with_profile(relative, dim),
         converted(colours, dim, INTENT_RELATIVE_COLORIMETRIC), 1},
        {"V5 24-bit, dim-white ICC profile, absolute colorimetric", with_profile(absolute, dim),
         converted(colours, dim, INTENT_ABSOLUTE_COLORIMETRIC), 1},
        {"V5 24-bit, ICC profile described in blanks", with_profile(v5_pixels(colours, 24), blank_profile()), colours,
         1},
        // One float stage past what is applied in a frame's time.
        {"V5 24-bit, ICC profile of 17 float stages", with_profile(v5_pixels(colours, 24), many_stages_profile(17)),
         colours},
    };
    return out;
}
}  // namespace

std::vector<good_file> costly_files()
{
    const picture colours = true_colour_file(true_kinds[1], 5, 3).want;
    return {
        // LittleCMS's budget counts all its blocks at once: the profile's
        // copy and the table it makes do not fit together.
        {"V5 24-bit, 15 MB ICC profile whose table takes 28.6 MiB",
         with_profile(v5_pixels(colours, 24), large_table_profile()), colours},
        {"V5 24-bit, ICC profile of 20000 float stages", with_profile(v5_pixels(colours, 24), many_stages_profile(20000)),
         colours},
    };
}

std::vector<good_file> over_budget_files()
{
    const picture colours = true_colour_file(true_kinds[1], 5, 3).want;
    return {
        {"V5 24-bit, ICC profile of a curve set of 20000-segment curves and a table",
         with_profile(v5_pixels(colours, 24), many_segments_profile(20000)), colours},
        {"V5 24-bit, ICC profile of a 15-input float table", with_profile(v5_pixels(colours, 24), many_inputs_profile(15)),
         colours},
    };
}

std::vector<good_file> good_files()
{
    std::vector<good_file> out = uncompressed_files();
    for (const auto &k : rle_kinds) {
        out.push_back(rle_file(k));
        for (u32 header : {124u, 64u}) {
            good_file g = rle_file(k, header);
            g.name = (header == 124 ? "V5 " : "OS/2 2.x ") + g.name;
            out.push_back(g);
        }
    }
    {
        grid one(256, 0);
        one[15 * 16] = 1;  // the bottom row's first pixel
        out.push_back({"RLE4 one-pixel run, its unused nibble past a two-entry palette",
                       rle_with(4, {0x01, 0x1f, 0x00, 0x01}, 2), indexed(16, 16, one)});
    }
    out.push_back({"RLE8 16x16", rle16(8), rle16_picture(8)});
    out.push_back({"RLE4 16x16", rle16(4), rle16_picture(4)});

    good_file gap = true_colour_file(true_kinds[1], 3, 2);
    fields f;
    f.width = 3;
    f.height = 2;
    f.colours_used = 2;
    f.between = palette(2);  // skipped by the reader: pixels start at the offset
    f.pixels = bytes(gap.file.begin() + 54, gap.file.end());
    out.push_back({"24-bit with a palette before the pixels", write(f), gap.want});

    // Pixels found at the offset, whatever lies before them.
    {
        const good_file same = true_colour_file(true_kinds[4], 3, 2);  // 5-6-5 bit fields
        fields g;
        g.width = 3;
        g.height = 2;
        g.bits = 16;
        g.compression = 3;
        g.between = masks_565 + bytes(6, 0xcc);
        g.pixels = bytes(same.file.begin() + 66, same.file.end());
        out.push_back({"16-bit bit fields 5-6-5, pixels after a gap", write(g), same.want});
    }
    {
        // An embedded colour profile between the palette and the pixels,
        // and one after the pixels: skipped, the colours used as stored.
        good_file g = indexed_file(indexed_kinds[1]);
        const bytes profile(40, 0xa5);
        fields p;
        p.header = 124;
        p.width = 7;
        p.height = 3;
        p.bits = 4;
        p.colours_used = 16;
        p.colour_space = embedded_profile;
        p.profile_at = 124 + 64;
        p.profile_size = u32(profile.size());
        p.between = palette(16) + profile;
        p.pixels = pack(7, 3, 4, index_grid(indexed_kinds[1]));
        out.push_back({"V5 4-bit, profile between palette and pixels", write(p), g.want});

        good_file t = true_colour_file(true_kinds[1], 5, 3);
        fields v;
        v.header = 124;
        v.width = 5;
        v.height = 3;
        v.colour_space = embedded_profile;
        v.pixels = bytes(t.file.begin() + 54, t.file.end());
        v.profile_at = 124 + u32(v.pixels.size());
        v.profile_size = u32(profile.size());
        v.after = profile;
        out.push_back({"V5 24-bit, profile after the pixels", write(v), t.want});
    }

    {
        // Every level of a 5-bit channel, which the rewrite scales to 8
        // bits to the nearest; bit fields the reader does not know.
        const u32 w = 32;
        fields e;
        e.width = w;
        e.bits = 16;
        e.compression = 3;
        e.between = masks(0x001f, 0x03e0, 0x7c00);
        grid words;
        picture want{w, 1, {}};
        auto level = [](u32 v) { return byte(u32(std::lround(v * 255.0 / 31))); };
        for (u32 x = 0; x < w; x++) {
            const u32 r = x, g = 31 - x, b = x * 7 % 32;
            words.push_back(r | g << 5 | b << 10);
            want.pixels.push_back({level(r), level(g), level(b)});
        }
        e.pixels = pack(w, 1, 16, words);
        out.push_back({"16-bit bit fields blue first 5-5-5, every level", write(e), want});
    }
    for (const good_file &g : stream_and_profile_files()) out.push_back(g);

    {
        // A short palette's indices are looked at in the pixels only, never
        // in a row's padding.
        const grid two = {1, 0, 1, 0, 1, 0};
        fields pad;
        pad.width = 3;
        pad.height = 2;
        pad.bits = 4;
        pad.colours_used = 2;
        pad.between = palette(2);
        pad.pixels = pack(3, 2, 4, two);
        for (u32 r = 0; r < 2; r++) {
            pad.pixels[4 * r + 1] |= 0x0f;
            pad.pixels[4 * r + 2] = pad.pixels[4 * r + 3] = 0xff;
        }
        out.push_back({"4-bit 3x2 of 2 colours, padding nibbles 0xF", write(pad), indexed(3, 2, two)});
        out.push_back({"V5 4-bit 3x2 of 2 colours, padding nibbles 0xF", v5(write(pad)), indexed(3, 2, two)});
        const grid one(6, 0);
        pad.bits = 1;
        pad.colours_used = 1;
        pad.between = palette(1);
        pad.pixels = pack(3, 2, 1, one);
        for (u32 r = 0; r < 2; r++) {
            pad.pixels[4 * r] = 0x1f;
            pad.pixels[4 * r + 1] = pad.pixels[4 * r + 2] = pad.pixels[4 * r + 3] = 0xff;
        }
        out.push_back({"1-bit 3x2 of one entry, padding bits set", write(pad), indexed(3, 2, one)});
        out.push_back({"V5 1-bit 3x2 of one entry, padding bits set", v5(write(pad)), indexed(3, 2, one)});
    }
    {
        // Samples 520 bytes apart all the row along: read in pieces that
        // each fit the decoder's window.
        good_file wide = deep_file(deep_kinds[0], 8320, 1);
        wide.name = "64-bit 8320x1";
        out.push_back(wide);
    }

    good_file tail = indexed_file(indexed_kinds[2]);
    tail.name = "8-bit with bytes after the pixels";
    tail.file = tail.file + bytes(7, 0xee);
    out.push_back(tail);

    for (const auto &k : rle24_kinds)
        out.push_back({k.name, rle24_with(k.width, k.height, k.stream), true_colours(k.width, k.height, k.want)});
    {
        const rle24_kind &k = rle24_kinds[0];
        out.push_back({"OS/2 2.x 24-byte header RLE24", rle24_with(k.width, k.height, k.stream, 24),
                       true_colours(k.width, k.height, k.want)});
    }
    out.push_back(rle24_picture_file("OS/2 2.x RLE24 300x140", 300, 140));

    for (const auto &k : huffman_kinds) out.push_back(huffman_file(k));
    // The bottom row white 1, black 3; the top row white 0, black 2, white 2.
    out.push_back({"OS/2 2.x Huffman 1D by hand: white runs entry 0, rows bottom-up",
                   huffman_with(4, 2, bit_string("000111 10  00110101 11 0111")),
                   indexed(4, 2, {1, 1, 0, 0, 0, 1, 1, 1})});
    {
        // How a picture was halftoned leaves its pixels as they are.
        good_file g = huffman_file(huffman_kinds[0]);
        g.name = "OS/2 2.x Huffman 1D, error diffusion halftoning";
        g.file = set32(set32(set16(g.file, os2_rendering, 1), os2_size1, 8), os2_size2, 8);
        out.push_back(g);
    }

    {
        const good_file a = indexed_file(indexed_kinds[9]);             // OS/2 1.x 8-bit
        const good_file b = indexed_file(indexed_kinds[20]);            // OS/2 2.x 8-bit
        const good_file c = true_colour_file(true_kinds[16], 5, 3);     // OS/2 2.x 24-bit
        out.push_back({"bitmap array of one bitmap", bitmap_array({{"BM", a.file}}, 0), a.want});
        out.push_back({"bitmap array, a bitmap after an icon and a pointer",
                       bitmap_array({{"CI", a.file}, {"PT", a.file}, {"BM", b.file}}, 2), b.want});
        out.push_back({"bitmap array of two bitmaps: the first shows",
                       bitmap_array({{"IC", a.file}, {"BM", c.file}, {"BM", b.file}}, 1), c.want});
    }
    return out;
}

std::vector<bad_file> bad_files()
{
    const bytes rgb24 = small_24();
    const bytes rle8 = rle16(8), rle4 = rle16(4);
    const std::size_t stream = 54 + 64;  // where the 16x16 runs start
    using r = bmp_reason;
    const r not_bmp = r::not_a_bmp, truncated = r::truncated_header;
    const r header = r::unsupported_header, size = r::size_out_of_range;
    const r depth = r::unsupported_format, pixels = r::pixels_truncated;
    const r palette_entry = r::missing_entry;
    const r run = r::rle_run_overruns, delta = r::rle_delta_leaves;
    const r rle_end = r::rle_truncated;
    const picture small = blocks(21, 13);
    const bytes small_jpeg = jpeg_of(small), small_png = png_of(small);
    const bytes v5_jpeg = write(embedding(124, jpeg, small, small_jpeg));
    const bytes v5_png = write(embedding(124, png, small, small_png));
    const std::size_t stream_at = 14 + 124;
    const std::size_t png_header_crc = 8 + 8 + 13;   // after the signature, IHDR's length, type and data
    bytes commented(small_jpeg.begin(), small_jpeg.begin() + 2);   // SOI, then a comment of 65533 bytes
    commented.insert(commented.end(), {0xff, 0xfe, 0xff, 0xff});
    commented.resize(commented.size() + 65533, 'c');
    commented.insert(commented.end(), small_jpeg.begin() + 2, small_jpeg.end());
    const bytes v5_commented = write(embedding(124, jpeg, small, commented));

    std::vector<bad_file> out = {
        {"empty file", {}, not_bmp},
        {"one byte", {'B'}, not_bmp},
        {"wrong magic", set16(rgb24, 0, 'M' | 'B' << 8), not_bmp},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, not_bmp},
        {"file header cut", cut(rgb24, 10), truncated},
        {"info header size cut", cut(rgb24, 16), truncated},
        {"info header cut", cut(rgb24, 30), truncated},
        {"OS/2 info header cut", cut(small_os2(), 20), truncated},
        {"V4 info header cut", cut(header_only(108, 2, 2, 24, 16), 14 + 60), truncated},
        {"V5 info header cut", cut(header_only(124, 2, 2, 24, 16), 14 + 120), truncated},
        {"V5 pixel data cut", header_only(124, 2, 2, 24, 15), pixels},
        {"OS/2 2.x info header over the pixels", set32(rgb24, at_header, 64), r::offset_in_header},
        {"info header size 0", set32(rgb24, at_header, 0), header},
        {"info header size 15", set32(rgb24, at_header, 15), header},
        {"info header size 65", set32(rgb24, at_header, 65), header},
        {"info header size 125", set32(rgb24, at_header, 125), header},
        {"width 0", set32(rgb24, at_width, 0), size, "width 0 (a picture has at least one column)"},
        {"height 0", set32(rgb24, at_height, 0), size, "height 0 (a picture has at least one row)"},
        {"OS/2 2.x width 2^31", set32(os2_v2(small_24()), at_width, 0x80000000), size,
         "width 2147483648 (Allegro's bitmaps hold at most 2147483647)"},
        // Unsigned in OS/2 2.x: not two rows top-down.
        {"OS/2 2.x height 2^32-2", set32(os2_v2(small_24()), at_height, 0xfffffffe), size,
         "height 4294967294 (Allegro's bitmaps hold at most 2147483647)"},
        {"width 2^32-1", set32(rgb24, at_width, 0xffffffff), size,
         "width negative (only the height has a sign, for rows stored top-down)"},
        {"4096x4096x32 with a 10-byte body", header_only(40, 4096, 4096, 32, 10), pixels},
        {"2048x2048x32 with a 10-byte body", header_only(40, 2048, 2048, 32, 10), pixels},
        {"top-down, a row short", cut(set32(rgb24, at_height, u32(-3)), rgb24.size() + 4), pixels},
        {"top-down RLE8", set32(rle8, at_height, u32(-16)), r::top_down_rle},
        {"top-down RLE4 in a V5 header", set32(v5(rle4), at_height, u32(-16)),
         r::top_down_rle},
        {"height -2^31", set32(rgb24, at_height, 0x80000000), size,
         "height 2147483648 (Allegro's bitmaps hold at most 2147483647)"},
        {"top-down, 2049 rows claimed", set32(rgb24, at_height, u32(-2049)), pixels},
        {"width -2", set32(rgb24, at_width, u32(-2)), size,
         "width negative (only the height has a sign, for rows stored top-down)"},
        {"V5 width -1", set32(v5(rgb24), at_width, u32(-1)), size,
         "width negative (only the height has a sign, for rows stored top-down)"},
        {"V5 width 0", set32(v5(rgb24), at_width, 0), size, "width 0 (a picture has at least one column)"},
        {"V5 planes 0", set16(v5(rgb24), at_planes, 0), r::planes_not_1},
        {"OS/2 width 0", set16(small_os2(), os2_width, 0), size, "width 0 (a picture has at least one column)"},
        {"OS/2 2049 rows claimed", set16(small_os2(), os2_height, 2049), pixels},
        {"planes 0", set16(rgb24, at_planes, 0), r::planes_not_1},
        {"planes 2", set16(rgb24, at_planes, 2), r::planes_not_1},
        {"OS/2 planes 3", set16(small_os2(), os2_planes, 3), r::planes_not_1},
        {"0 bits", set16(rgb24, at_bits, 0), depth},
        {"OS/2 1.x 2 bits", set16(small_os2(), os2_bits, 2), depth},
        {"2-bit RLE", set32(indexed_with(0, 4, 0, 2), at_compression, 1), depth},
        {"2-bit pixel past a 3-entry palette", indexed_with(3, 3, 0, 2), palette_entry},
        {"7 bits", set16(small_8(), at_bits, 7), depth},
        {"64 bits over 24-bit pixels", set16(rgb24, at_bits, 64), pixels},
        {"64-bit bit fields", bitfields_with(64, masks_888), depth},
        {"OS/2 2.x 64-bit", set16(os2_v2(small_24()), at_bits, 64), depth},
        {"RLE8 at 4 bits", set16(rle8, at_bits, 4), depth},
        {"RLE8 at 24 bits", set16(rle8, at_bits, 24), depth},
        {"RLE4 at 8 bits", set16(rle4, at_bits, 8), depth},
        {"JPEG compression over 24-bit pixels", set32(rgb24, at_compression, 4), r::jpeg_undecodable},
        {"PNG compression over 24-bit pixels", set32(rgb24, at_compression, 5), r::png_undecodable},
        {"compression 2^31", set32(rgb24, at_compression, 0x80000000), depth},
        {"bit fields at 24 bits", bitfields_with(24, masks_888), depth},
        {"bit fields at 8 bits", bitfields_with(8, masks_565), depth},
        {"OS/2 16-bit", set16(small_os2(), os2_bits, 16), depth},
        {"OS/2 32-bit", set16(small_os2(), os2_bits, 32), depth},
        {"bit fields 8-8-8 at 16 bits", bitfields_with(16, masks_888), r::mask_outside},
        {"16-bit red mask 0x10000", bitfields_with(16, masks(0x10000, 0x03e0, 0x001f)), r::mask_outside},
        {"bit fields overlapping", bitfields_with(16, masks(0x0f80, 0x00f0, 0x000f)), r::masks_overlap},
        {"bit fields, alpha over red", alpha_fields(masks(0x0f00, 0x00f0, 0x000f) + masks32(0x1800)),
         r::masks_overlap},
        {"bit fields not contiguous", bitfields_with(16, masks(0x0f00, 0x00f0, 0x0009)),
         r::mask_not_contiguous},
        {"bit fields, green zero", bitfields_with(16, masks(0x7c00, 0, 0x001f)), r::mask_zero},
        {"bit fields, all zero", bitfields_with(32, masks(0, 0, 0)), r::mask_zero},
        {"bit fields 10-10-10 at 16 bits", bitfields_with(16, masks(0x3ff00000, 0x000ffc00, 0x000003ff)),
         r::mask_outside},
        {"V5 bit fields overlapping", v5_fields({0xff0000, 0x00ff00, 0x0000ff, 0xff800000}),
         r::masks_overlap},
        {"V3 bit fields not contiguous", v3_fields({0xf000, 0x0f00, 0x00f0, 0x0101}), r::mask_not_contiguous},
        {"bit fields, masks cut", cut(bitfields_with(16, masks_565), 60), truncated},
        {"alpha bit fields, alpha mask cut", cut(alpha_fields(masks_565 + masks32(0)), 68), truncated},
        {"V2 alpha bit fields ending with their header", cut(field_file(v2_alpha, 5, 3).file, 14 + 52), pixels},
        {"bit fields, pixel offset inside the masks", bitfields_with(16, masks_565, 60),
         r::offset_in_header},
        {"OS/2 2.x Huffman at 24 bits", set32(os2_v2(small_24()), at_compression, 3), depth},
        {"OS/2 2.x Huffman at 4 bits", set16(huffman_with(4, 1, {0xb0}), at_bits, 4), depth},
        {"OS/2 2.x RLE24 at 8 bits", set16(rle24_with(2, 2, {0x00, 0x01}), at_bits, 8), depth},
        {"OS/2 2.x rows recorded other than bottom-up", set16(os2_v2(small_8()), os2_recording, 1),
         r::unknown_recording},
        {"OS/2 2.x palette of indices, not colours", set32(os2_v2(small_8()), os2_encoding, 0xffffffff),
         r::unknown_encoding},
        {"V5 JPEG compression over 24-bit pixels", set32(v5(rgb24), at_compression, 4), r::jpeg_undecodable},
        {"V5 JPEG stream past the end", set32(v5_jpeg, at_size_image, u32(small_jpeg.size() + 1)),
         r::stream_outside},
        {"V5 JPEG narrower than its header", set32(v5_jpeg, at_width, 22), r::stream_mismatch},
        {"V5 PNG taller than its header", set32(v5_png, at_height, 12), r::stream_mismatch},
        {"V5 JPEG 8x8 under an 8x16 header", write(embedding(124, jpeg, blocks(8, 16), jpeg_of(blocks(8, 8)))),
         r::stream_mismatch},
        // The stream's declared end is inside a long comment; the rest of the
        // JPEG follows in the file, and must not be read.
        {"V5 JPEG declared to end inside a comment", set32(v5_commented, at_size_image, 2 + 4 + 100),
         r::jpeg_undecodable},
        {"V5 PNG 8193x8193", set32(set32(v5_png, at_width, 8193), at_height, 8193), size,
         "8193x8193 (an embedded PNG may have at most 67108864 pixels)"},
        {"V5 progressive JPEG", write(embedding(124, jpeg, small, jpeg_of(small, jpeg_kind::progressive))),
         r::jpeg_progressive},
        {"V5 CMYK JPEG", write(embedding(124, jpeg, small, jpeg_of(small, jpeg_kind::cmyk))), r::jpeg_undecodable},
        {"V5 JPEG, its size half the stream", set32(v5_jpeg, at_size_image, u32(small_jpeg.size() / 2)),
         r::jpeg_undecodable},
        {"V5 JPEG of size 0", set32(v5_jpeg, at_size_image, 0), r::jpeg_undecodable},
        {"V5 PNG as JPEG compression", set32(v5_png, at_compression, jpeg), r::jpeg_undecodable},
        {"V5 PNG without its end chunk", set32(v5_png, at_size_image, u32(small_png.size() - 12)),
         r::png_undecodable},
        {"V5 PNG with a broken header checksum", flip(v5_png, stream_at + png_header_crc), r::png_undecodable},
        {"V5 alpha bit fields at 24 bits", set16(v5_fields({0xff0000, 0x00ff00, 0x0000ff, 0}), at_bits, 24),
         depth},
        {"V5 profile past the end", v5_profile(200, 40, 0x4d424544), r::profile_outside},
        {"V5 profile longer than the file", v5_profile(124, 0x7fffffff, 0x4d424544),
         r::profile_outside},
        {"V5 profile offset 2^32-1", v5_profile(0xffffffff, 4, 0x4d424544), r::profile_outside},
        {"V5 linked profile's name past the end", v5_profile(124, 300, 0x4c494e4b),
         r::profile_outside},
        {"V5 pixel offset inside the header", set32(v5(rgb24), at_offset, 14 + 100),
         r::offset_in_header},
        {"V5 pixel offset inside the palette", set32(v5_indexed(), at_offset, 14 + 124 + 8),
         r::palette_overruns},
        {"V5 colours used past 8 bits and the palette", set32(v5_indexed(), at_colours_used, 257),
         r::palette_overruns},
        {"V5 pixel past the colours used", set32(v5_indexed(), at_colours_used, 2), palette_entry},
        {"8-bit pixel whose palette entry has 2 of its 3 bytes", indexed_with_gap(3, 4 * 3 + 2), palette_entry},
        {"OS/2 8-bit pixel whose palette entry has 2 of its 3 bytes", indexed_with_gap(3, 3 * 3 + 2, 12),
         palette_entry},
        {"pixel offset 0", set32(rgb24, at_offset, 0), r::offset_in_header},
        {"pixel offset in the header", set32(rgb24, at_offset, 53), r::offset_in_header},
        {"OS/2 pixel offset in the header", set32(small_os2(), at_offset, 20),
         r::offset_in_header},
        {"pixel offset past the end", set32(rgb24, at_offset, u32(rgb24.size() + 1)),
         r::offset_past_end},
        {"pixel offset 2^32-1", set32(rgb24, at_offset, 0xffffffff),
         r::offset_past_end},
        {"palette runs off the end", cut(small_8(), 54 + 500), r::offset_past_end},
        {"more colours used than the palette holds", set32(small_8(), at_colours_used, 257), r::palette_overruns},
        {"colours used 2^32-1", set32(small_8(), at_colours_used, 0xffffffff), r::palette_overruns},
        {"colours used overrun the pixel data", indexed_with(1, 4, 16), r::palette_overruns},
        {"8-bit pixel past a short palette", indexed_with(4, 4, 0), palette_entry},
        {"8-bit pixel past the colours used", indexed_with(3, 4, 3), palette_entry},
        {"1-bit pixel past a one-entry palette", indexed_with(1, 1, 0, 1), palette_entry},
        {"4-bit pixel without a palette", indexed_with(0, 0, 0, 4), palette_entry},
        {"RLE8 without a palette", rle_with(8, {0x00, 0x01}, 0), palette_entry},
        {"RLE8 run past the palette", rle_with(8, {0x02, 0x10, 0x00, 0x01}), palette_entry},
        {"RLE8 literal past the palette", rle_with(8, {0x00, 0x03, 0x01, 0x02, 0x20, 0x00, 0x00, 0x01}),
         palette_entry},
        {"RLE4 run's second colour past the palette", rle_with(4, {0x02, 0x1f, 0x00, 0x01}, 8),
         palette_entry},
        {"RLE4 literal past the palette", rle_with(4, {0x00, 0x03, 0x12, 0x90, 0x00, 0x01}, 8),
         palette_entry},
        {"RLE8 run one past its row", set16(rle8, stream, 0x0911), run},
        {"RLE8 runs over the whole bitmap", rle_with(8, repeat({0xff, 0x01}, 300)), run},
        {"RLE8 second run past its row", rle_with(8, {0x08, 0x01, 0x09, 0x02, 0x00, 0x01}), run},
        {"RLE8 literal past its row", rle_with(8, bytes{0x00, 0x11} + bytes(18, 1) + bytes{0x00, 0x01}),
         run},
        {"RLE8 run after a delta to the row's end",
         rle_with(8, {0x00, 0x02, 0x10, 0x00, 0x01, 0x01, 0x00, 0x01}), run},
        {"RLE4 run one past its row", set16(rle4, stream, 0x1111), run},
        {"RLE4 literal past its row", rle_with(4, bytes{0x00, 0x11} + bytes(10, 0x11) + bytes{0x00, 0x01}),
         run},
        {"RLE8 delta past the right edge", rle_with(8, {0x00, 0x02, 0x11, 0x00, 0x00, 0x01}), delta},
        {"RLE8 delta above the top", rle_with(8, {0x00, 0x02, 0x00, 0x10, 0x00, 0x01}), delta},
        {"RLE4 delta above the top after rows",
         rle_with(4, repeat({0x00, 0x00}, 15) + bytes{0x00, 0x02, 0x00, 0x01, 0x00, 0x01}), delta},
        {"RLE8 cut 20 bytes short", cut(rle8, rle8.size() - 20), rle_end},
        {"RLE4 cut 20 bytes short", cut(rle4, rle4.size() - 20), rle_end},
        {"RLE8 without its end", cut(rle8, rle8.size() - 8), rle_end},
        {"RLE8 with no stream", cut(rle8, stream), rle_end},
        {"RLE8 cut inside an escape", rle_with(8, {0x08, 0x01, 0x00}), rle_end},
        {"RLE8 cut inside a delta", rle_with(8, {0x00, 0x02, 0x01}), rle_end},
        {"RLE8 literal without its pad byte", rle_with(8, {0x00, 0x03, 0x01, 0x02, 0x03}), rle_end},
        {"RLE4 literal cut", rle_with(4, {0x00, 0x05, 0x12, 0x34}), rle_end},
        {"RLE8 ends of line for only some rows", rle_with(8, repeat({0x00, 0x00}, 15)), rle_end},

        {"RLE24 cut inside a run", rle24_with(16, 16, {0x02, 0x10, 0x20}), r::rle24_truncated},
        {"RLE24 without its end", rle24_with(16, 16, {0x10, 0x01, 0x02, 0x03, 0x00, 0x00}), r::rle24_truncated},
        {"RLE24 literal without its pad byte", rle24_with(16, 16, bytes{0x00, 0x03} + bytes(9, 7)),
         r::rle24_truncated},
        {"RLE24 run past its row", rle24_with(16, 16, {0x11, 0x01, 0x02, 0x03, 0x00, 0x01}), run},
        {"RLE24 literal past its row", rle24_with(16, 16, bytes{0x00, 0x11} + bytes(52, 7) + bytes{0x00, 0x01}),
         run},
        {"RLE24 delta past the right edge", rle24_with(16, 16, {0x00, 0x02, 0x11, 0x00, 0x00, 0x01}), delta},
        {"RLE24 delta above the top", rle24_with(16, 16, {0x00, 0x02, 0x00, 0x10, 0x00, 0x01}), delta},

        // Width 8 unless said.
        {"Huffman white code not in the tables", huffman_with(8, 1, bit_string("00000000 1000000 00000000")),
         r::huffman_bad_code},
        {"Huffman black code not in the tables", huffman_with(8, 1, bit_string("0111 00000000 1000 00000000")),
         r::huffman_bad_code},
        {"Huffman end of line inside a row", huffman_with(8, 1, bit_string("0111 000000000001 0111 0000000")),
         r::huffman_bad_code},
        {"Huffman run past its row", huffman_with(8, 1, bit_string("10100 0000")), r::huffman_overruns},
        {"Huffman black run past its row", huffman_with(8, 1, bit_string("1100 0011 0000")),
         r::huffman_overruns},
        {"Huffman make-up run past its row, width 100", huffman_with(100, 1, bit_string("10010 000")),
         r::huffman_overruns},
        {"Huffman runs for one row of two", huffman_with(8, 2, bit_string("10011 000")), r::huffman_truncated},
        {"Huffman make-up code at the end", huffman_with(200, 1, bit_string("10010 000")),
         r::huffman_truncated},
        {"Huffman code cut at the end, width 200", huffman_with(200, 1, bit_string("10010 001")),
         r::huffman_truncated},
        {"Huffman fill bits to the end", huffman_with(8, 1, bytes(300, 0)), r::huffman_truncated},
        {"Huffman with no stream", huffman_with(8, 1, {}), r::huffman_truncated},
        {"Huffman black run past a one-entry palette", huffman_with(8, 1, bit_string("1011 011"), 64, 1),
         palette_entry},
    };

    {
        const bytes icon = indexed_file(indexed_kinds[9]).file, bitmap = indexed_file(indexed_kinds[20]).file;
        const bytes three = bitmap_array({{"CI", icon}, {"IC", icon}, {"BM", bitmap}}, 2);
        const bytes four = bitmap_array({{"CI", icon}, {"IC", icon}, {"PT", icon}, {"BM", bitmap}}, 3);
        const u32 second = le32_at(three, array_next), third = le32_at(three, second + array_next);
        const u32 pixels_at = le32_at(three, third + array_record + at_offset);
        out.insert(out.end(), {
            {"bitmap array whose record points to itself", set32(three, second + array_next, second), r::array_loops},
            {"bitmap array pointing back", set32(four, le32_at(four, second + array_next) + array_next, second),
             r::array_loops},
            {"bitmap array pointing past the end", set32(three, array_next, u32(three.size() + 10)),
             r::array_outside},
            {"bitmap array whose next record is cut off", set32(three, array_next, u32(three.size() - 8)),
             r::array_outside},
            {"bitmap array pointing into a member's header", set32(three, array_next, 20), r::array_not_record},
            {"bitmap array of icons only", bitmap_array({{"CI", icon}, {"PT", icon}}, 1), r::array_no_bitmap},
            {"bitmap array cut in its first record", cut(three, 12), truncated},
            {"bitmap array's pixel offset counted from the bitmap's own header",
             set32(three, third + array_record + at_offset, pixels_at - third - u32(array_record)),
             r::offset_in_header},
        });
    }

    // Files the rewrite takes refuse what their reader-ready twins refuse.
    for (const bad_file &b : std::vector<bad_file>(out))
        if (b.file.size() >= 54 && b.file.size() < 4096 && le32_at(b.file, at_header) == 40 &&
            b.reason == palette_entry)
            out.push_back({"V5 " + b.name, v5(b.file), b.reason});

    // A well-formed uncompressed file a byte short has lost pixel data.
    for (const good_file &g : uncompressed_files())
        out.push_back({g.name + " one byte short", cut(g.file, g.file.size() - 1), pixels});
    return out;
}
