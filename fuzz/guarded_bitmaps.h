// Memory bitmaps whose every row ends right at an inaccessible page.
//
// Allegro is not built with the sanitizers, so its writes past a bitmap go
// unseen by ASan; with these, the first byte the BMP reader writes past a
// row, into the next one or out of the bitmap, faults at once and the
// fuzzer reports it.
#ifndef GUARDED_BITMAPS_H
#define GUARDED_BITMAPS_H

// After install_allegro: every create_bitmap_ex from then on makes one.
void guard_bitmaps();

#endif
