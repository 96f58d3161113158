// The colours a V4 or V5 header says its pixels have, made sRGB with
// LittleCMS: by the embedded ICC profile, or by the calibrated RGB of the
// header's end points and gamma. It works on the form the rewrite
// made, so that it costs only the sampled pixels (or the palette), once for
// every change of the file; 16-bit pixels become 24-bit ones to keep what
// it makes of them.
//
// A linked profile is never opened: a file must not make the program read
// another. A profile LittleCMS refuses, or cannot make a transform of,
// leaves the colours as stored; the image is shown all the same. LittleCMS
// prints nothing, and works in a memory budget of its own (32 MiB, all its
// blocks together); a profile larger than that budget is not read at all,
// and one of more float stages than real ones have is not opened. In the
// reader, building a transform also has a CPU budget of its own: a
// profile that takes longer leaves the colours as stored. Calibrated RGB
// is read as web browsers read it: each end point's first two fields as
// the chromaticity x, y of its primary, sRGB's white point (D65), each
// gamma the exponent that decodes its channel; an implausible space leaves
// the colours as stored. The last transform made is kept in the decoder's
// state, for a file changed with its profile kept.
#ifndef BMP_COLOUR_H
#define BMP_COLOUR_H

#include "form24.h"
#include "layout.h"
#include "source.h"
#include "work.h"

#include <vector>

enum class bmp_colour : unsigned char {
    as_stored,             // sRGB, the Windows colour space, or none said
    profile,               // converted by the embedded ICC profile
    calibrated,            // converted from the header's calibrated RGB
    linked,                // a linked profile, not opened
    profile_unusable,      // an embedded profile LittleCMS refused
    profile_too_large,     // an embedded profile larger than LittleCMS's budget, not read
    profile_too_costly,    // an embedded profile of more float stages than real ones have, or
                           // whose transform took longer than its CPU budget
    calibrated_unusable,   // end points or gamma LittleCMS cannot make a profile of
    calibrated_outside,    // a chromaticity outside 0..1
    calibrated_degenerate, // primaries with no matrix: in a line, or a y of 0
    calibrated_gamma,      // a gamma of 0 or over 10
    unknown_space,         // a colour space of no known kind
};

// What was done, in cuboide-check's words; nullptr for as_stored.
const char *bmp_colour_text(bmp_colour c);

// Its identifier above, e.g. "as_stored": stable, for scripts.
const char *bmp_colour_name(bmp_colour c);

struct bmp_colours_done {
    bmp_colour colour;
    char profile[64];   // the profile's description, printable ASCII, when converted by one
};

// The CPU time building one transform may take where the budget is on:
// an ordinary profile takes a few milliseconds.
constexpr int bmp_colour_budget_ms = 200;

// In a process of its own that ends once told (the reader), before its
// first file and before its calls are limited (it sets a signal's
// handler): from now on, a build of this decoder's past its budget is cut
// short. Those who call the library in-process never turn it on.
void bmp_colour_budget_on(bmp_work &w);

// Whether a build of this decoder's was cut short: LittleCMS, stopped
// anywhere, holds what it held, so the process must end once the answer in
// hand is given (the file's picture, its colours as stored).
bool bmp_colour_spent(const bmp_work &w);

// `l` is the file's layout, `out` the form for Allegro's decoder made of it as `form`
// tells, converted in place (`form` then tells what it became). Refuses
// only when the profile cannot be read from the file.
bmp_reason bmp_colours(bmp_source &src, const bmp_layout &l, bmp_work &w, std::vector<unsigned char> &out,
                       bmp_form &form, bmp_colours_done &done);

#endif
