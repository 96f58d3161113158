// Decodes BMP bytes held in memory with Allegro's reader, the way the
// program does: through a read-only PACKFILE over the very same bytes.
#ifndef BMP_DECODE_H
#define BMP_DECODE_H

#include <allegro.h>

#include <cstddef>

// Allegro without any driver, drawing at 32 bits with every conversion on,
// so what load_bmp_pf hands back is always a 32-bit bitmap.
void start_allegro();

// What the reader did with the bytes.
struct decode_trace {
    std::size_t used = 0;   // how many it took
    bool past_end = false;  // it tried to read on after the last one
};

// The decoded bitmap (the caller destroys it) or nullptr. The palette is
// cleared first: the reader fills only the entries the file has.
BITMAP *decode_bmp(const unsigned char *data, std::size_t size, decode_trace *trace = nullptr);

// The program's whole road: bmp_prepare, then the reader over the bytes it
// hands on. nullptr with the reason in *why when refused; `trace` tells of
// the bytes the reader got, `rewritten` whether they were a rewrite.
BITMAP *load_bmp_bytes(const unsigned char *data, std::size_t size, const char **why = nullptr,
                       decode_trace *trace = nullptr, bool *rewritten = nullptr);

#endif
