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
    unchanged,   // the file is the one the last picture came from
    refused,     // missing, unreadable, not a regular file or not a BMP it shows
};

// Looks at the image file after a frame. A file counts as unchanged while
// the system told nothing of it and its stamp is the one its picture was
// made from; where the system tells nothing of its changes, only while that
// stamp was not racy either. Anything else is read again, but for a file a
// writer is still at work on: that keeps the last picture (or none) until
// the writer is done.
picture_state picture_refresh(BITMAP **image, RGB *pal);

#endif
