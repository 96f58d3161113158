// The refresh without its shortcut for an unchanged file: the image's whole
// road after every frame.
#include "picture.h"

#include "bmp/road.h"
#include "image_file.h"

picture_state picture_refresh(BITMAP **image, RGB *pal)
{
    static bmp_road road;
    image_file f;
    *image = nullptr;
    if (image_open(image_name, f) || bmp_load(f, road, pal, image) != bmp_reason::none) return picture_state::refused;
    return picture_state::changed;
}
