// JPEG and PNG streams and ICC profiles made by the system's own libraries,
// for the tables of files to put inside BMPs.
#ifndef STREAMS_H
#define STREAMS_H

#include "bmp_cases.h"

enum class jpeg_kind { colour, grey, progressive, cmyk };
enum class png_kind { rgb, palette, grey_alpha_16 };

// At full quality with no chroma subsampling, so that flat 8x8 blocks come
// back within a few levels. A grey JPEG takes each pixel's red.
bytes jpeg_of(const picture &p, jpeg_kind kind = jpeg_kind::colour);

// Palette PNGs take the picture's colours in order of first use (at most
// 256); grey ones each pixel's red.
bytes png_of(const picture &p, png_kind kind = png_kind::rgb, bool interlaced = false);

// Matrix-shaper profiles with sRGB's tone curve and white point: sRGB's own
// primaries, or sRGB's with red and green swapped; and a grey profile,
// which no RGB transform takes.
bytes srgb_profile();
bytes swapped_profile();
bytes grey_profile();

#endif
