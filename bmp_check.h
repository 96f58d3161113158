// Checks a whole BMP file held in memory before the game library's reader
// sees it: the reader trusts its headers and can write past its bitmap.
#ifndef BMP_CHECK_H
#define BMP_CHECK_H

#include <cstddef>

// Largest file the refresh will read; anything bigger is refused unread.
constexpr std::size_t bmp_max_file = 16u << 20;

// nullptr when the library's reader decodes these bytes safely and
// correctly, otherwise a short reason for refusing them.
const char *bmp_check(const unsigned char *data, std::size_t size);

#endif
