#include "bmp_check.h"

const char *bmp_check(const unsigned char *data, std::size_t size)
{
    if (size < 2 || data[0] != 'B' || data[1] != 'M')
        return "not a BMP file";
    return nullptr;
}
