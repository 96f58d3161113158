#include "colour.h"

#include "bytes.h"

#include "system/cpu_budget.h"

#include <lcms2.h>
#include <lcms2_plugin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// LittleCMS allocates within a budget of its own, all its blocks counted
// together: a profile of a few hundred bytes may declare tables of hundreds
// of megabytes. A profile larger than the budget could not even be opened
// in it, so it is not read.
constexpr std::size_t budget = std::size_t(32) << 20;
constexpr std::size_t profile_kept_max = std::size_t(1) << 20;   // bytes of a profile read kept for the next

// Float stages (a multiProcessElements tag's elements) are each evaluated
// at every point of the grid LittleCMS samples a transform on: some 1.5 ms
// apiece, and a profile of a few megabytes may hold tens of thousands (20000
// take half a minute). Real ones have a handful in each of their few such
// tags; 16 in all cost about 25 ms. More are refused at once, before the
// CPU budget would stop them; but a stage's cost is not all there is (one
// curve of many segments, a table of many inputs): the CPU budget is what
// bounds a profile's cost.
constexpr u32 float_stages_max = 16;

// What LittleCMS needs of the decoder's state: a context whose memory is counted
// against the budget, and the last transform made.
struct kept_transform {
    bmp_colour kind;                      // from a profile, or calibrated
    std::vector<unsigned char> made_of;   // the profile's bytes, or the end points and gamma
    cmsUInt32Number intent, format;
    cmsHTRANSFORM transform = nullptr;
    char description[64];
};

}  // namespace

struct bmp_colour_keep {
    std::size_t in_use = 0;               // bytes LittleCMS holds
    cmsPluginMemHandler memory;
    cmsContext context = nullptr;
    kept_transform kept;
    cpu_budget cpu;                       // a build's share of the processor, once on
    // A build was cut short: LittleCMS was stopped anywhere, its locks and
    // memory held, and is not called again, not even to free them.
    bool spent = false;

    ~bmp_colour_keep()
    {
        if (kept.transform) cmsDeleteTransform(kept.transform);
        if (context) cmsDeleteContext(context);
    }
};

// A spent one is left as it is, never freed: LittleCMS may still point into it.
void bmp_colour_keep_free::operator()(bmp_colour_keep *k) const
{
    if (!k->spent) delete k;
}

namespace {

// Each block carries its size and whose budget it counts against: the
// context's own block is allocated before the context knows its user data.
struct block_head {
    std::size_t size;
    bmp_colour_keep *owner;
};
constexpr std::size_t head_room = alignof(std::max_align_t);
static_assert(head_room >= sizeof(block_head), "a block's head fits before it");

block_head head_of(const void *p)
{
    block_head h;
    std::memcpy(&h, static_cast<const unsigned char *>(p) - head_room, sizeof h);
    return h;
}

// The allocator's lock is never held when a build is cut short.
void *cms_malloc(cmsContext c, cmsUInt32Number n)
{
    auto *owner = static_cast<bmp_colour_keep *>(cmsGetContextUserData(c));
    if (owner && n > budget - owner->in_use) return nullptr;
    if (owner) cpu_budget_hold(owner->cpu);
    auto *p = static_cast<unsigned char *>(std::malloc(head_room + n));
    if (p) {
        const block_head h{n, owner};
        std::memcpy(p, &h, sizeof h);
        if (owner) owner->in_use += n;
    }
    if (owner) cpu_budget_release(owner->cpu);
    return p ? p + head_room : nullptr;
}

void cms_free(cmsContext, void *p)
{
    if (!p) return;
    const block_head h = head_of(p);
    if (!h.owner) {
        std::free(static_cast<unsigned char *>(p) - head_room);
        return;
    }
    cpu_budget_hold(h.owner->cpu);
    h.owner->in_use -= h.size;
    std::free(static_cast<unsigned char *>(p) - head_room);
    cpu_budget_release(h.owner->cpu);
}

void *cms_realloc(cmsContext c, void *p, cmsUInt32Number n)
{
    void *q = cms_malloc(c, n);
    if (q && p) {
        std::memcpy(q, p, std::min<std::size_t>(head_of(p).size, n));
        cms_free(c, p);
    }
    return q;
}

void quiet(cmsContext, cmsUInt32Number, const char *) {}

// The decoder's LittleCMS context, made on first use.
bmp_colour_keep *keep_of(bmp_work &w)
{
    if (!w.colour) {
        w.colour.reset(new bmp_colour_keep);
        bmp_colour_keep &k = *w.colour;
        k.memory = {{cmsPluginMagicNumber, LCMS_VERSION, cmsPluginMemHandlerSig, nullptr},
                    cms_malloc, cms_free, cms_realloc, nullptr, nullptr, nullptr};
        cmsSetLogErrorHandler(quiet);
        k.context = cmsCreateContext(&k.memory, &k);
        if (k.context) cmsSetLogErrorHandlerTHR(k.context, quiet);
    }
    return w.colour->context ? w.colour.get() : nullptr;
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

// What is wrong with the header's calibrated RGB, or as_stored when it
// makes a space: each end point's chromaticity inside 0..1, a matrix from
// them, each gamma above 0 and at most 10.
bmp_colour implausible(const bmp_layout &l, cmsCIExyYTRIPLE &primaries)
{
    // 2.30 fixed point, signed.
    auto fixed = [](u32 v) { return double(std::int32_t(v)) / double(1u << 30); };
    cmsCIExyY *p[3] = {&primaries.Red, &primaries.Green, &primaries.Blue};
    for (int k = 0; k < 3; k++) {
        const double x = fixed(l.end_points[3 * k]), y = fixed(l.end_points[3 * k + 1]);
        if (x < 0 || x > 1 || y < 0 || y > 1) return bmp_colour::calibrated_outside;
        *p[k] = {x, y, 1};
    }
    // The chromaticities' own matrix, its columns x, y, 1 - x - y: none in
    // a line, and no y of 0 (a primary with no luminance cannot be scaled).
    auto z = [](const cmsCIExyY &c) { return 1 - c.x - c.y; };
    const cmsCIExyY &r = primaries.Red, &g = primaries.Green, &b = primaries.Blue;
    const double det = r.x * (g.y * z(b) - z(g) * b.y) - g.x * (r.y * z(b) - z(r) * b.y) +
                       b.x * (r.y * z(g) - z(r) * g.y);
    if (std::fabs(det) < 1e-6 || r.y == 0 || g.y == 0 || b.y == 0) return bmp_colour::calibrated_degenerate;
    for (u32 gamma : l.gamma)
        if (gamma == 0 || gamma > 10u * 65536) return bmp_colour::calibrated_gamma;
    return bmp_colour::as_stored;
}

// The header's calibrated RGB as a profile, once `implausible` passed it.
cmsHPROFILE calibrated_profile(cmsContext c, const bmp_layout &l, const cmsCIExyYTRIPLE &primaries)
{
    const cmsCIExyY d65 = {0.3127, 0.3290, 1};
    cmsToneCurve *curves[3] = {};
    cmsHPROFILE made = nullptr;
    bool curved = true;
    for (int k = 0; k < 3 && curved; k++) {
        curves[k] = cmsBuildGamma(c, l.gamma[k] / 65536.0);
        curved = curves[k] != nullptr;
    }
    if (curved) made = cmsCreateRGBProfileTHR(c, &d65, &primaries, curves);
    for (cmsToneCurve *t : curves)
        if (t) cmsFreeToneCurve(t);
    return made;
}

std::uint32_t be32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The float stages of all the profile's multiProcessElements tags, read
// from its tag table; tags the table places outside the profile count
// nothing, as LittleCMS refuses them.
u64 float_stages(const std::vector<unsigned char> &profile)
{
    constexpr std::size_t table = 128, entry = 12;
    constexpr u32 mpet = 0x6d706574u;   // 'mpet'
    if (profile.size() < table + 4) return 0;
    const u64 tags = be32(profile.data() + table);
    u64 stages = 0;
    for (u64 k = 0; k < tags && table + 4 + (k + 1) * entry <= profile.size(); k++) {
        const unsigned char *e = profile.data() + table + 4 + k * entry;
        const u64 at = be32(e + 4);
        if (at + 16 > profile.size() || be32(profile.data() + at) != mpet) continue;
        stages += be32(profile.data() + at + 12);
    }
    return stages;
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

// The reader's 16-bit form as its 24-bit one.
void widen(std::vector<unsigned char> &out, std::vector<unsigned char> &wide, bmp_form &f)
{
    static constexpr u32 plain[3] = {0x7c00, 0x03e0, 0x001f};
    const u32 *m = f.compression == bmp_bitfields ? f.mask : plain;
    const bmp_form to = bmp_form24(wide, f.width, f.height);
    for (u32 y = 0; y < f.height; y++) {   // both bottom-up
        const unsigned char *from = out.data() + f.offset + y * f.row_bytes;
        unsigned char *px = wide.data() + to.offset + y * to.row_bytes;
        for (u32 x = 0; x < f.width; x++, px += 3) {
            const u32 pixel = bmp_le16(from + 2 * x);
            px[0] = widen_channel(pixel, m[2]);
            px[1] = widen_channel(pixel, m[1]);
            px[2] = widen_channel(pixel, m[0]);
        }
    }
    out.swap(wide);
    f = to;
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

// Making a transform: its profile open, to sRGB. Plain data only, as a
// cut jumps over the frames that make it.
struct transform_build {
    cmsContext context;
    cmsHPROFILE from;
    cmsUInt32Number intent, format;
    cmsHTRANSFORM made;
};

void build(void *arg)
{
    auto &b = *static_cast<transform_build *>(arg);
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(b.context);
    b.made = srgb ? cmsCreateTransformTHR(b.context, b.from, b.format, srgb, b.format, b.intent, 0) : nullptr;
    if (srgb) cmsCloseProfile(srgb);
}

// The transform to sRGB of what `made_of` holds, `open` making its profile
// when none is kept for it; nullptr when LittleCMS cannot, or when its
// budget ran out (the keep is then spent). LittleCMS takes milliseconds to
// make a transform and a tenth of that to apply it to the square, so the
// last one made is kept with what it was made of: a file changed with its
// profile kept pays for it once. A new one takes `made_of`'s bytes.
template <class Open>
const kept_transform *transform_for(bmp_colour_keep &k, bmp_colour kind, std::vector<unsigned char> &made_of,
                                    Open open, cmsUInt32Number intent, cmsUInt32Number format)
{
    kept_transform &kept = k.kept;
    if (kept.transform && kept.kind == kind && kept.intent == intent && kept.format == format &&
        kept.made_of == made_of)
        return &kept;
    cmsHPROFILE from = open();
    if (!from) return nullptr;
    transform_build b = {k.context, from, intent, format, nullptr};
    // Until the budget is on (the reader turns it on), this is the build alone.
    if (!cpu_budget_run(k.cpu, bmp_colour_budget_ms, build, &b)) {
        k.spent = true;
        return nullptr;
    }
    cmsHTRANSFORM t = b.made;
    if (t) {
        if (kept.transform) cmsDeleteTransform(kept.transform);
        kept.kind = kind;
        kept.made_of.swap(made_of);
        kept.intent = intent;
        kept.format = format;
        kept.transform = t;
        describe(from, kept.description);
    }
    cmsCloseProfile(from);
    return t ? &kept : nullptr;
}

// The pixel format Allegro's form is converted in: palette entries and
// 32-bit pixels carry a fourth byte, left as it is.
cmsUInt32Number format_of(const bmp_form &f) { return f.bits <= 8 || f.bits == 32 ? TYPE_BGRA_8 : TYPE_BGR_8; }

// Converts Allegro's form in `out`, as `f` tells.
void apply(cmsHTRANSFORM t, std::vector<unsigned char> &out, std::vector<unsigned char> &wide, bmp_form &f)
{
    if (f.bits == 16) widen(out, wide, f);
    if (f.bits <= 8) {
        unsigned char *entries = out.data() + f.palette_at;
        cmsDoTransform(t, entries, entries, f.colours);
        return;
    }
    for (u32 y = 0; y < f.height; y++) {
        unsigned char *row = out.data() + f.offset + y * f.row_bytes;
        cmsDoTransform(t, row, row, f.width);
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
    case bmp_colour::profile_too_large: return "ICC profile too large, colours as stored";
    case bmp_colour::profile_too_costly: return "ICC profile too costly, colours as stored";
    case bmp_colour::calibrated_unusable: return "calibrated RGB unusable, colours as stored";
    case bmp_colour::calibrated_outside: return "calibrated RGB chromaticity outside 0..1, colours as stored";
    case bmp_colour::calibrated_degenerate: return "calibrated RGB primaries degenerate, colours as stored";
    case bmp_colour::calibrated_gamma: return "calibrated RGB gamma implausible, colours as stored";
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
    case bmp_colour::profile_too_large: return "profile_too_large";
    case bmp_colour::profile_too_costly: return "profile_too_costly";
    case bmp_colour::calibrated_unusable: return "calibrated_unusable";
    case bmp_colour::calibrated_outside: return "calibrated_outside";
    case bmp_colour::calibrated_degenerate: return "calibrated_degenerate";
    case bmp_colour::calibrated_gamma: return "calibrated_gamma";
    case bmp_colour::unknown_space: return "unknown_space";
    }
    return "unknown";
}

void bmp_colour_budget_on(bmp_work &w)
{
    if (bmp_colour_keep *k = keep_of(w)) cpu_budget_start(k->cpu);
}

bool bmp_colour_spent(const bmp_work &w) { return w.colour && w.colour->spent; }

bmp_reason bmp_colours(bmp_source &src, const bmp_layout &l, bmp_work &w, std::vector<unsigned char> &out,
                       bmp_form &form, bmp_colours_done &done)
{
    done = {bmp_colour::as_stored, {}};
    if (l.header < bmp_v4_header) return bmp_reason::none;
    cmsCIExyYTRIPLE primaries{};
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
        if (l.profile_size > budget) {
            done.colour = bmp_colour::profile_too_large;
            return bmp_reason::none;
        }
        break;
    case bmp_calibrated_rgb:
        // Writers that know of no colour space leave it all zeros.
        if (no_end_points(l)) return bmp_reason::none;
        done.colour = implausible(l, primaries);
        if (done.colour != bmp_colour::as_stored) return bmp_reason::none;
        done.colour = bmp_colour::calibrated_unusable;
        break;
    default:
        done.colour = bmp_colour::unknown_space;
        return bmp_reason::none;
    }

    bmp_colour_keep *k = keep_of(w);
    if (!k || k->spent) return bmp_reason::none;
    const cmsUInt32Number intent = intent_of(l), format = format_of(form);
    const kept_transform *t = nullptr;
    if (l.colour_space == bmp_profile_embedded) {
        w.profile.resize(l.profile_size);
        if (!src.read(l.profile_at, w.profile.data(), w.profile.size())) return bmp_reason::read_failed;
        if (float_stages(w.profile) > float_stages_max) {
            done.colour = bmp_colour::profile_too_costly;
            if (w.profile.capacity() > profile_kept_max) std::vector<unsigned char>().swap(w.profile);
            return bmp_reason::none;
        }
        t = transform_for(
            *k, bmp_colour::profile, w.profile,
            [&] { return cmsOpenProfileFromMemTHR(k->context, w.profile.data(), l.profile_size); }, intent, format);
        if (k->spent) done.colour = bmp_colour::profile_too_costly;
    } else {
        w.profile.resize(sizeof l.end_points + sizeof l.gamma);
        std::memcpy(w.profile.data(), l.end_points, sizeof l.end_points);
        std::memcpy(w.profile.data() + sizeof l.end_points, l.gamma, sizeof l.gamma);
        t = transform_for(
            *k, bmp_colour::calibrated, w.profile, [&] { return calibrated_profile(k->context, l, primaries); },
            intent, format);
    }
    // A large profile's bytes are not kept twice: the kept transform holds
    // what it was made of.
    if (w.profile.capacity() > profile_kept_max) std::vector<unsigned char>().swap(w.profile);
    if (!t) return bmp_reason::none;
    apply(t->transform, out, w.wide, form);
    if (l.colour_space == bmp_profile_embedded) {
        done.colour = bmp_colour::profile;
        std::memcpy(done.profile, t->description, sizeof done.profile);
    } else {
        done.colour = bmp_colour::calibrated;
    }
    return bmp_reason::none;
}
