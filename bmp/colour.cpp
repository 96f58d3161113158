#include "colour.h"

#include "form24.h"

#include <lcms2.h>
#include <lcms2_plugin.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// LittleCMS allocates within a budget of its own: a profile of a few
// hundred bytes may declare tables of hundreds of megabytes.
constexpr std::size_t budget = std::size_t(32) << 20;
constexpr std::size_t block_head = alignof(std::max_align_t);
static_assert(block_head >= sizeof(std::size_t), "a block's size fits before it");
std::size_t in_use;

std::size_t size_of(const void *p)
{
    std::size_t n;
    std::memcpy(&n, static_cast<const unsigned char *>(p) - block_head, sizeof n);
    return n;
}

void *cms_malloc(cmsContext, cmsUInt32Number n)
{
    if (n > budget - in_use) return nullptr;
    auto *p = static_cast<unsigned char *>(std::malloc(block_head + n));
    if (!p) return nullptr;
    const std::size_t size = n;
    std::memcpy(p, &size, sizeof size);
    in_use += n;
    return p + block_head;
}

void cms_free(cmsContext, void *p)
{
    if (!p) return;
    in_use -= size_of(p);
    std::free(static_cast<unsigned char *>(p) - block_head);
}

void *cms_realloc(cmsContext c, void *p, cmsUInt32Number n)
{
    void *q = cms_malloc(c, n);
    if (q && p) {
        std::memcpy(q, p, std::min<std::size_t>(size_of(p), n));
        cms_free(c, p);
    }
    return q;
}

void quiet(cmsContext, cmsUInt32Number, const char *) {}

cmsPluginMemHandler memory = {
    {cmsPluginMagicNumber, LCMS_VERSION, cmsPluginMemHandlerSig, nullptr},
    cms_malloc, cms_free, cms_realloc, nullptr, nullptr, nullptr,
};

cmsContext context()
{
    static const cmsContext made = [] {
        cmsSetLogErrorHandler(quiet);
        const cmsContext c = cmsCreateContext(&memory, nullptr);
        if (c) cmsSetLogErrorHandlerTHR(c, quiet);
        return c;
    }();
    return made;
}

// V5's intents, LCS_GM_*, as ICC's; any other is taken as perceptual.
struct intent_pair {
    u32 bmp;
    cmsUInt32Number icc;
};

constexpr intent_pair intents[] = {
    {1, INTENT_SATURATION},              // LCS_GM_BUSINESS
    {2, INTENT_RELATIVE_COLORIMETRIC},   // LCS_GM_GRAPHICS
    {4, INTENT_PERCEPTUAL},              // LCS_GM_IMAGES
    {8, INTENT_ABSOLUTE_COLORIMETRIC},   // LCS_GM_ABS_COLORIMETRIC
};

cmsUInt32Number intent_of(const bmp_layout &l)
{
    const intent_pair *i = std::find_if(std::begin(intents), std::end(intents),
                                        [&](const intent_pair &k) { return k.bmp == l.intent; });
    return i == std::end(intents) ? INTENT_PERCEPTUAL : i->icc;
}

bool no_end_points(const bmp_layout &l)
{
    return std::all_of(std::begin(l.end_points), std::end(l.end_points), [](u32 v) { return v == 0; });
}

// The header's calibrated RGB as a profile: its end points' chromaticities,
// their sum as the white point, and a gamma curve for each channel.
cmsHPROFILE calibrated_profile(cmsContext c, const bmp_layout &l)
{
    // 2.30 fixed point, signed.
    auto fixed = [](u32 v) { return double(std::int32_t(v)) / double(1u << 30); };
    cmsCIEXYZ end[3], white{0, 0, 0};
    for (int k = 0; k < 3; k++) {
        const u32 *e = l.end_points + 3 * k;
        end[k] = {fixed(e[0]), fixed(e[1]), fixed(e[2])};
        if (end[k].X + end[k].Y + end[k].Z <= 0) return nullptr;
        white.X += end[k].X;
        white.Y += end[k].Y;
        white.Z += end[k].Z;
    }
    cmsCIExyY white_xy;
    cmsCIExyYTRIPLE primaries;
    cmsXYZ2xyY(&white_xy, &white);
    cmsXYZ2xyY(&primaries.Red, &end[0]);
    cmsXYZ2xyY(&primaries.Green, &end[1]);
    cmsXYZ2xyY(&primaries.Blue, &end[2]);
    cmsToneCurve *curves[3] = {};
    cmsHPROFILE made = nullptr;
    bool curved = true;
    for (int k = 0; k < 3 && curved; k++) {
        const double gamma = l.gamma[k] / 65536.0;
        curves[k] = gamma > 0 ? cmsBuildGamma(c, gamma) : nullptr;
        curved = curves[k] != nullptr;
    }
    if (curved) made = cmsCreateRGBProfileTHR(c, &white_xy, &primaries, curves);
    for (cmsToneCurve *t : curves)
        if (t) cmsFreeToneCurve(t);
    return made;
}

// Allegro's own widening of a 5- or 6-bit channel, by repeating its top bits.
unsigned char widen_channel(u32 pixel, u32 mask)
{
    const u32 low = mask & (~mask + 1);
    const u32 v = (pixel & mask) / low;
    u32 width = 0;
    for (u32 top = mask / low; top; top >>= 1) width++;
    return static_cast<unsigned char>(v << (8 - width) | v >> (2 * width - 8));
}

std::vector<unsigned char> wide;   // one for every conversion: one thread reads

// The reader's 16-bit form as its 24-bit one.
void widen(std::vector<unsigned char> &out, const bmp_layout &o)
{
    static const u32 plain[3] = {0x7c00, 0x03e0, 0x001f};
    const u32 *m = o.fields() ? o.mask : plain;
    unsigned char *to = bmp_form24(wide, o.width, o.height);
    const u64 to_row = bmp_row24(o.width);
    for (u32 y = 0; y < o.height; y++) {   // both bottom-up
        const unsigned char *from = out.data() + o.offset + y * o.row_bytes;
        unsigned char *px = to + y * to_row;
        for (u32 x = 0; x < o.width; x++, px += 3) {
            const u32 pixel = u32(from[2 * x]) | u32(from[2 * x + 1]) << 8;
            px[0] = widen_channel(pixel, m[2]);
            px[1] = widen_channel(pixel, m[1]);
            px[2] = widen_channel(pixel, m[0]);
        }
    }
    out.swap(wide);
}

// The profile's own name for itself, in characters any terminal shows.
void describe(cmsHPROFILE h, char (&text)[64])
{
    if (!cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text, sizeof text)) text[0] = 0;
    text[sizeof text - 1] = 0;
    for (char *p = text; *p; p++)
        if (*p < 0x20 || *p > 0x7e) *p = '?';
    for (std::size_t n = std::strlen(text); n && text[n - 1] == ' '; n--) text[n - 1] = 0;
}

// LittleCMS takes milliseconds to make a transform and a tenth of that to
// apply it to the square, so the last one made is kept with what it was
// made of: a file changed with its profile kept pays for it once.
struct kept_transform {
    bmp_colour kind;                      // from a profile, or calibrated
    std::vector<unsigned char> made_of;   // the profile's bytes, or the end points and gamma
    cmsUInt32Number intent, format;
    cmsHTRANSFORM transform = nullptr;
    char description[64];
};

kept_transform kept;

// The transform to sRGB of `n` bytes `made_of`, `open` making their profile
// when no transform is kept for them; nullptr when LittleCMS cannot.
template <class Open>
const kept_transform *transform_for(cmsContext c, bmp_colour kind, const unsigned char *made_of, std::size_t n,
                                    Open open, cmsUInt32Number intent, cmsUInt32Number format)
{
    if (kept.transform && kept.kind == kind && kept.intent == intent && kept.format == format &&
        kept.made_of.size() == n && std::equal(made_of, made_of + n, kept.made_of.begin()))
        return &kept;
    cmsHPROFILE from = open();
    if (!from) return nullptr;
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(c);
    cmsHTRANSFORM t = srgb ? cmsCreateTransformTHR(c, from, format, srgb, format, intent, 0) : nullptr;
    if (srgb) cmsCloseProfile(srgb);
    if (t) {
        if (kept.transform) cmsDeleteTransform(kept.transform);
        kept.kind = kind;
        kept.made_of.assign(made_of, made_of + n);
        kept.intent = intent;
        kept.format = format;
        kept.transform = t;
        describe(from, kept.description);
    }
    cmsCloseProfile(from);
    return t ? &kept : nullptr;
}

// The pixel format the reader's form is converted in: palette entries and
// 32-bit pixels carry a fourth byte, left as it is.
cmsUInt32Number format_of(const bmp_layout &o) { return o.bits <= 8 || o.bits == 32 ? TYPE_BGRA_8 : TYPE_BGR_8; }

// Converts the reader's form in `out`, as parsed into `o`.
void apply(cmsHTRANSFORM t, std::vector<unsigned char> &out, bmp_layout &o)
{
    if (o.bits == 16) {
        widen(out, o);
        bmp_parse(out.data(), std::min<std::size_t>(out.size(), bmp_head_max), out.size(), o);
    }
    if (o.bits <= 8) {
        unsigned char *entries = out.data() + o.palette_at;
        cmsDoTransform(t, entries, entries, o.colours);
        return;
    }
    for (u32 y = 0; y < o.height; y++) {
        unsigned char *row = out.data() + o.offset + y * o.row_bytes;
        cmsDoTransform(t, row, row, o.width);
    }
}

}  // namespace

const char *bmp_colour_text(bmp_colour c)
{
    switch (c) {
    case bmp_colour::as_stored: return nullptr;
    case bmp_colour::profile: return "colours from its ICC profile";
    case bmp_colour::calibrated: return "calibrated RGB converted to sRGB";
    case bmp_colour::linked: return "linked profile not opened, colours as stored";
    case bmp_colour::profile_unusable: return "ICC profile unusable, colours as stored";
    case bmp_colour::calibrated_unusable: return "calibrated RGB unusable, colours as stored";
    case bmp_colour::unknown_space: return "unknown colour space, colours as stored";
    }
    return nullptr;
}

const char *bmp_colour_name(bmp_colour c)
{
    switch (c) {
    case bmp_colour::as_stored: return "as_stored";
    case bmp_colour::profile: return "profile";
    case bmp_colour::calibrated: return "calibrated";
    case bmp_colour::linked: return "linked";
    case bmp_colour::profile_unusable: return "profile_unusable";
    case bmp_colour::calibrated_unusable: return "calibrated_unusable";
    case bmp_colour::unknown_space: return "unknown_space";
    }
    return "unknown";
}

bmp_reason bmp_colours(bmp_source &src, const bmp_layout &l, std::vector<unsigned char> &profile,
                       std::vector<unsigned char> &out, bmp_colours_done &done)
{
    done = {bmp_colour::as_stored, {}};
    if (l.header < bmp_v4_header) return bmp_reason::none;
    switch (l.colour_space) {
    case bmp_srgb:
    case bmp_windows_space:
        return bmp_reason::none;
    case bmp_profile_linked:
        done.colour = bmp_colour::linked;
        return bmp_reason::none;
    case bmp_profile_embedded:
        done.colour = bmp_colour::profile_unusable;
        // Only V5 says where the profile is.
        if (l.header != bmp_v5_header || l.profile_size == 0) return bmp_reason::none;
        break;
    case bmp_calibrated_rgb:
        // Writers that know of no colour space leave it all zeros.
        if (no_end_points(l)) return bmp_reason::none;
        done.colour = bmp_colour::calibrated_unusable;
        break;
    default:
        done.colour = bmp_colour::unknown_space;
        return bmp_reason::none;
    }

    const cmsContext c = context();
    bmp_layout o;
    if (!c || bmp_parse(out.data(), std::min<std::size_t>(out.size(), bmp_head_max), out.size(), o) != bmp_reason::none)
        return bmp_reason::none;
    const cmsUInt32Number intent = intent_of(l), format = format_of(o);
    const kept_transform *t = nullptr;
    if (l.colour_space == bmp_profile_embedded) {
        profile.resize(l.profile_size);
        if (!src.read(l.profile_at, profile.data(), profile.size())) return bmp_reason::read_failed;
        t = transform_for(
            c, bmp_colour::profile, profile.data(), profile.size(),
            [&] { return cmsOpenProfileFromMemTHR(c, profile.data(), l.profile_size); }, intent, format);
    } else {
        unsigned char calibration[sizeof l.end_points + sizeof l.gamma];
        std::memcpy(calibration, l.end_points, sizeof l.end_points);
        std::memcpy(calibration + sizeof l.end_points, l.gamma, sizeof l.gamma);
        t = transform_for(
            c, bmp_colour::calibrated, calibration, sizeof calibration, [&] { return calibrated_profile(c, l); },
            intent, format);
    }
    if (!t) return bmp_reason::none;
    apply(t->transform, out, o);
    if (l.colour_space == bmp_profile_embedded) {
        done.colour = bmp_colour::profile;
        std::memcpy(done.profile, t->description, sizeof done.profile);
    } else {
        done.colour = bmp_colour::calibrated;
    }
    return bmp_reason::none;
}
