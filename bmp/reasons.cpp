#include "reasons.h"

namespace {

struct reason {
    bool internal;
    const char *text;
};

const reason reasons[] = {
    {false, nullptr},
#define BMP_REASON_ROW(name, internal, text) {internal, text},
    BMP_REASONS(BMP_REASON_ROW)
#undef BMP_REASON_ROW
};

}  // namespace

const char *bmp_text(bmp_reason why) { return reasons[static_cast<unsigned>(why)].text; }

bool bmp_internal(bmp_reason why) { return reasons[static_cast<unsigned>(why)].internal; }
