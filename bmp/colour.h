// The colours a V4 or V5 header says its pixels have, made sRGB with
// LittleCMS: by the embedded ICC profile, or by the calibrated RGB of the
// header's end points and gamma. It works on the reader's form the rewrite
// made, so that it costs only the picked pixels (or the palette), once for
// every change of the file; 16-bit pixels become 24-bit ones to keep what
// it makes of them.
//
// A linked profile is never opened: a file must not make the program read
// another. A profile LittleCMS refuses, or cannot make a transform of,
// leaves the colours as stored; the image is shown all the same. LittleCMS
// prints nothing, and works in a memory budget of its own. The last
// transform made is kept, for a file changed with its profile kept.
#ifndef BMP_COLOUR_H
#define BMP_COLOUR_H

#include "layout.h"
#include "source.h"

#include <vector>

enum class bmp_colour : unsigned char {
    as_stored,             // sRGB, the Windows colour space, or none said
    profile,               // converted by the embedded ICC profile
    calibrated,            // converted from the header's calibrated RGB
    linked,                // a linked profile, not opened
    profile_unusable,      // an embedded profile LittleCMS refused
    calibrated_unusable,   // end points or gamma LittleCMS cannot make a profile of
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

// `l` is the file's layout, `out` the reader's form made of it, converted in
// place; `profile` holds the profile's bytes meanwhile. Refuses only when
// the profile cannot be read from the file.
bmp_reason bmp_colours(bmp_source &src, const bmp_layout &l, std::vector<unsigned char> &profile,
                       std::vector<unsigned char> &out, bmp_colours_done &done);

#endif
