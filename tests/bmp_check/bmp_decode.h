// Decodes BMP bytes held in memory with Allegro's reader, the way the
// program does: through a read-only PACKFILE over the very same bytes.
#ifndef BMP_DECODE_H
#define BMP_DECODE_H

#include <allegro.h>

#include <cstddef>

// Allegro without any driver, drawing at 32 bits with every conversion on,
// so what load_bmp_pf hands back is always a 32-bit bitmap.
void start_allegro();

// The decoded bitmap (the caller destroys it) or nullptr; `used`, when
// given, gets how many bytes the reader took. The palette is cleared first:
// the reader fills only the entries the file has.
BITMAP *decode_bmp(const unsigned char *data, std::size_t size, std::size_t *used = nullptr);

#endif
