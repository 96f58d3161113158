#include "bmp_decode.h"

#include "bmp_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void start_allegro()
{
    if (install_allegro(SYSTEM_NONE, &errno, std::atexit) != 0) {
        std::fprintf(stderr, "cannot start Allegro: %s\n", allegro_error);
        std::exit(2);
    }
    set_color_depth(32);
    set_color_conversion(COLORCONV_TOTAL);
}

BITMAP *decode_bmp(const unsigned char *data, std::size_t size, decode_trace *trace)
{
    PALETTE pal = {};
    std::size_t wanted = 0;
    BITMAP *b = bmp_decode(data, size, pal, &wanted);
    if (trace) *trace = {std::min(wanted, size), wanted > size};
    return b;
}
