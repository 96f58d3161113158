#include "reasons.h"

#include <climits>

namespace {

struct reason {
    const char *name;
    bool internal;
    const char *text;
};

const reason reasons[] = {
    {nullptr, false, nullptr},
#define BMP_REASON_ROW(name, internal, text) {#name, internal, text},
    BMP_REASONS(BMP_REASON_ROW)
#undef BMP_REASON_ROW
};

}  // namespace

const char *bmp_text(bmp_reason why) { return reasons[static_cast<unsigned>(why)].text; }

const char *bmp_name(bmp_reason why) { return reasons[static_cast<unsigned>(why)].name; }

bool bmp_internal(bmp_reason why) { return reasons[static_cast<unsigned>(why)].internal; }

std::string bmp_size_words(bmp_size_fault fault, std::uint32_t width, std::uint32_t height, const char *compression)
{
    const std::string most = " (Allegro's bitmaps hold at most " + std::to_string(INT_MAX) + ")";
    switch (fault) {
    case bmp_size_fault::none: break;
    case bmp_size_fault::width_zero: return "width 0 (a picture has at least one column)";
    case bmp_size_fault::height_zero: return "height 0 (a picture has at least one row)";
    case bmp_size_fault::width_negative:
        return "width negative (only the height has a sign, for rows stored top-down)";
    case bmp_size_fault::width_over: return "width " + std::to_string(width) + most;
    case bmp_size_fault::height_over: return "height " + std::to_string(height) + most;
    case bmp_size_fault::embedded_over:
        return std::to_string(width) + "x" + std::to_string(height) + " (an embedded " +
               (compression ? compression : "stream") + " may have at most " +
               std::to_string(bmp_embedded_pixels_max) + " pixels)";
    }
    return {};
}
