#include "picture.h"

#include "bmp/road.h"
#include "image_file.h"

#include <allegro.h>

namespace {

// What the file last looked like, and what it then was: shown (so
// unchanged while the stamp stays) or refused. Trusted only when the stamp
// was not racy and the file was read whole.
struct last_look {
    bool trusted = false;
    image_stamp stamp{};
    picture_state answer = picture_state::refused;
};

last_look last;
bmp_road road;   // its buffers stay from one refresh to the next

}  // namespace

picture_state picture_refresh(BITMAP **image, RGB *pal)
{
    *image = nullptr;
    image_file f;
    if (image_open(image_name, f)) {
        last.trusted = false;
        return picture_state::refused;
    }
    if (last.trusted && f.stamp == last.stamp) return last.answer;

    const bmp_reason why = bmp_load(f, road, pal, image);
    // A file written while it was read may have given half of each; the
    // next refresh reads it again.
    const bool whole = image_unchanged_since_open(f);
    if (!whole && *image) {
        destroy_bitmap(*image);
        *image = nullptr;
    }
    const bool shows = why == bmp_reason::none && whole;
    last = {whole && !f.racy, f.stamp, shows ? picture_state::unchanged : picture_state::refused};
    return shows ? picture_state::changed : picture_state::refused;
}
