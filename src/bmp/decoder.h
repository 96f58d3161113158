// The decoding pipeline of every image, from a file's bytes to a decoded bitmap: the one
// parse, the rewrite wherever Allegro's BMP decoder needs one, the check,
// then Allegro's decoder. The program, cuboide-check, the tests, the fuzzer and
// the benchmark all take it.
#ifndef BMP_DECODER_H
#define BMP_DECODER_H

#include "colour.h"
#include "reasons.h"
#include "source.h"
#include "work.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct BITMAP;
struct RGB;

// What the decoder found in a file: all of it for a file it shows; for one
// refused once its info header was read, that header's own facts (width to
// top_down) and the rest zero; for one refused before, all zero (header
// nullptr).
struct bmp_info {
    std::uint32_t width, height, bits;
    std::uint32_t header_size;   // bytes of the info header
    const char *header;          // its kind, e.g. "BITMAPV5HEADER"
    const char *compression;     // as the header names it: "none", "RLE8", "bit fields", "JPEG", ...
    bool top_down;
    bool rewritten;              // Allegro's decoder was given a rewritten copy
    const char *stream;          // "JPEG" or "PNG" when the pixels were one, else nullptr
    bmp_colour colour;           // what became of the colour space
    char profile[64];            // the ICC profile's description, when its colours were used
    bmp_size_fault size_fault;   // for size_out_of_range: which size, and why
};

// What one decoder keeps from one image to the next, so that a refresh
// allocates nothing once it has seen its largest picture; and what the
// reader did with the bytes of the last decode. All the decoder's state is
// here: two decoders share nothing.
struct bmp_decoder {
    std::vector<unsigned char> head;    // the bitmap's first bytes, its headers and palette
    std::vector<unsigned char> bytes;   // what Allegro's decoder is given
    bmp_work work;                      // the stages' buffers and kept transform
    std::size_t reader_size = 0;     // bytes Allegro's decoder was given
    std::size_t reader_wanted = 0;   // bytes it asked for: more means it read past them
};

// The file's picture as a bitmap at the screen's depth (the caller's), or
// the reason it is refused. Along a side up to 128 pixels the bitmap is as
// large as the image; along a longer one it holds only the 128 rows or
// columns that stretch_blit sampling for a 128x128 square, so that
// stretch_blit of it to that square makes exactly the square stretch_blit
// of the whole image would. Only the bytes those pixels need are read,
// besides the walks that find what Allegro's decoder could not survive, and a
// JPEG or PNG inside, which its library decodes whole (embedded.h).
// Colours are made sRGB where a V4 or V5 header says how (colour.h).
bmp_reason bmp_load(bmp_source &src, bmp_decoder &dec, RGB *pal, BITMAP **image, bmp_info *info = nullptr);

#endif
