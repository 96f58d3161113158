#include "picture.h"

#include "image_file.h"
#include "reader_process.h"

#include <allegro.h>

#include <memory>

const char image_name[] = "cubo0001.bmp";

namespace {

// How long a refresh that sends a changed file to the reader waits for its
// picture. An ordinary file is read in a few milliseconds and so shows on
// the next frame; this leaves room for a loaded machine while a frame that
// waits it all still keeps the display above 25 frames a second.
constexpr int bound_ms = 25;

// What the file last looked like, and what it then was: shown (so
// unchanged while the stamp stays) or refused. Trusted only when the stamp
// was not racy and the file was read whole.
struct last_look {
    bool trusted = false;
    image_stamp stamp{};
    picture_state answer = picture_state::refused;
};

last_look last;
std::unique_ptr<image_file> reading;   // the file the reader is at, while it is

// The answer for the file being read, once the reader has it; meanwhile
// the picture before stays.
picture_state take(int wait_ms, BITMAP **image, RGB *pal)
{
    bmp_reason why;
    if (!reader_take(wait_ms, why, pal, image)) return picture_state::unchanged;
    const std::unique_ptr<image_file> f = std::move(reading);
    // A file written while it was read may have given half of each; the
    // next refresh reads it again.
    const bool whole = image_unchanged_since_open(*f);
    if (!whole && *image) {
        destroy_bitmap(*image);
        *image = nullptr;
    }
    const bool shows = why == bmp_reason::none && whole;
    last = {whole && !f->racy, f->stamp, shows ? picture_state::unchanged : picture_state::refused};
    return shows ? picture_state::changed : picture_state::refused;
}

}  // namespace

picture_state picture_refresh(BITMAP **image, RGB *pal)
{
    *image = nullptr;
    auto f = std::make_unique<image_file>();
    if (image_open(image_name, *f)) {
        last.trusted = false;
        reading.reset();
        reader_abandon();
        return picture_state::refused;
    }
    if (reading && f->stamp == reading->stamp) return take(0, image, pal);
    if (!reading && last.trusted && f->stamp == last.stamp) return last.answer;

    // Changed: read anew, abandoning a read of it as it was.
    reading = std::move(f);
    reader_send(*reading);
    return take(bound_ms, image, pal);
}
