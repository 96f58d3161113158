#include "picture.h"

#include "bmp/road.h"
#include "image_file.h"
#include "image_watch.h"

#include <allegro.h>

namespace {

// What the file last looked like, and what it then was: shown (so
// unchanged while nothing says otherwise) or refused.
struct last_look {
    bool whole = false;     // read to the end with nothing written to it meanwhile
    bool racy = false;      // its stamp could stay the same through a change to come
    bool watched = false;   // read while the system told the file's changes
    image_stamp stamp{};
    picture_state answer = picture_state::refused;
};

last_look last;
bmp_road road;   // its buffers stay from one refresh to the next
image_watch *watch;

// Whether the file is the one last read: nothing was told of it and its
// stamp stayed. Where the system tells nothing, only a stamp that was not
// racy is trusted.
bool as_last_read(const image_file &f, watch_news news)
{
    if (news != watch_news::unchanged || !last.whole || !(f.stamp == last.stamp)) return false;
    return (last.watched && image_watch_reports(watch)) || !last.racy;
}

// Whether the file's stamp moved since the last read, which the watch
// reported, with nothing told of it.
bool moved_untold(const image_file &f, watch_news news)
{
    return news == watch_news::unchanged && last.whole && last.watched && image_watch_reports(watch) &&
           !(f.stamp == last.stamp);
}

}  // namespace

picture_state picture_refresh(BITMAP **image, RGB *pal)
{
    *image = nullptr;
    if (!watch) watch = image_watch_start(image_name);
    const watch_news news = image_watch_look(watch);
    // Half old, half new until its writer is done: the last picture stays.
    if (news == watch_news::being_written) return last.answer;
    const bool watched = image_watch_reports(watch);
    const unsigned long told = image_watch_told(watch);

    image_file f;
    if (image_open(image_name, f)) {
        last.whole = false;
        return picture_state::refused;
    }
    if (as_last_read(f, news)) return last.answer;
    // Moved with nothing told: a write is under way (the system tells of
    // it as it ends) or its writer is one the system does not tell of. The
    // last picture stays until the file is done or has been left alone.
    if (moved_untold(f, news)) {
        image_watch_untold_change(watch);
        return last.answer;
    }

    const bool read_whole_picture = bmp_load(f, road, pal, image) == bmp_reason::none;
    // A file written while it was read may have given half of each; the
    // next refresh reads it again.
    const bool whole = image_unchanged_since_open(f) && image_watch_told(watch) == told;
    if (!whole && *image) {
        destroy_bitmap(*image);
        *image = nullptr;
    }
    const bool shows = read_whole_picture && whole;
    last = {whole, f.racy, watched, f.stamp, shows ? picture_state::unchanged : picture_state::refused};
    return shows ? picture_state::changed : picture_state::refused;
}
