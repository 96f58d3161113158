#include "bmp_decode.h"

#include "bmp_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

BITMAP *load_bmp_bytes(const unsigned char *data, std::size_t size, const char **why, decode_trace *trace,
                       bool *rewritten)
{
    std::vector<unsigned char> spare;
    const unsigned char *ready;
    std::size_t ready_size;
    bmp_info info{};
    const char *reason = bmp_prepare(data, size, spare, &ready, &ready_size, &info);
    if (why) *why = reason;
    if (rewritten) *rewritten = info.rewritten;
    return reason ? nullptr : decode_bmp(ready, ready_size, trace);
}
