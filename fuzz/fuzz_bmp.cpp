// The refresh's road for one file: rewrite it where the reader needs that,
// check it, and only if accepted decode it from memory and throw the bitmap
// away. A fault in the rewrite or the reader, an accepted file the reader
// refuses, or one it reads on past the end of (taking EOF for pixels), is a
// hole in the road.
//
// Built with -DFUZZ_WITHOUT_CHECK it decodes everything: a quick way to see
// the guard pages catch the reader writing past its bitmap.
#include "bmp_check.h"
#include "bmp_decode.h"
#include "guarded_bitmaps.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    start_allegro();
    guard_bitmaps();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
#ifndef FUZZ_WITHOUT_CHECK
    static std::vector<unsigned char> spare;
    if (bmp_prepare(data, size, spare, &data, &size) != nullptr) return 0;
#endif
    decode_trace trace;
    BITMAP *b = decode_bmp(data, size, &trace);
#ifndef FUZZ_WITHOUT_CHECK
    if (!b || trace.past_end) {
        std::fprintf(stderr, "accepted, but the reader %s\n",
                     b ? "read past the end of it" : "refused it");
        std::abort();
    }
#endif
    destroy_bitmap(b);
    return 0;
}
