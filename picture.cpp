#include "picture.h"

#include "bmp/road.h"
#include "image_file.h"

#include <allegro.h>

const char image_name[] = "cubo0001.bmp";

namespace {

// The file the last picture, or the last refusal, came from; trusted only
// when it was not racy.
struct last_look {
    bool trusted = false;
    image_stamp stamp{};
};

last_look shown, refused;
bmp_road road;   // its buffers stay from one refresh to the next

}  // namespace

picture_state picture_refresh(BITMAP **image, RGB *pal)
{
    *image = nullptr;
    image_file f;
    if (image_open(image_name, f)) {
        shown.trusted = refused.trusted = false;
        return picture_state::refused;
    }
    if (shown.trusted && f.stamp == shown.stamp) return picture_state::unchanged;
    shown.trusted = false;
    if (refused.trusted && f.stamp == refused.stamp) return picture_state::refused;

    const bmp_reason why = bmp_load(f, road, pal, image);
    // A file written while it was read may have given half of each; the
    // next refresh reads it again.
    const bool whole = image_unchanged_since_open(f);
    const last_look seen{whole && !f.racy, f.stamp};
    if (!whole && *image) {
        destroy_bitmap(*image);
        *image = nullptr;
    }
    if (why != bmp_reason::none || !whole) {
        refused = why != bmp_reason::none ? seen : last_look{};
        return picture_state::refused;
    }
    refused.trusted = false;
    shown = seen;
    return picture_state::changed;
}
