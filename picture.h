// The image file's picture for the next texture, read again only when the
// file has changed.
#ifndef PICTURE_H
#define PICTURE_H

struct BITMAP;
struct RGB;

// The image the cuboid shows, looked up in the working directory.
extern const char image_name[];

enum class picture_state {
    changed,     // *image is the new picture (the caller's), to scale to 128x128
    unchanged,   // the file is the one the last picture came from, or its new
                 // picture is still being read
    refused,     // missing, unreadable, not a regular file or not a BMP it shows
};

// Looks at the image file after a frame. A file counts as unchanged only
// while its stamp is the one it had when its picture was made and that
// stamp was not racy; anything else is read again, in the reader process
// (reader_process.h). The refresh waits for that picture only a short,
// fixed time; a longer read shows from the first refresh after it ends,
// and one made stale by a newer change is abandoned.
picture_state picture_refresh(BITMAP **image, RGB *pal);

#endif
