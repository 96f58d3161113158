// The reader's plainest form, for pixels the road makes itself (a decoded
// JPEG or PNG, 16-bit pixels a colour profile turns into 24-bit ones): the
// 40-byte header, nothing between it and the pixels, and bottom-up 24-bit
// rows, each padded to four bytes.
#ifndef BMP_FORM24_H
#define BMP_FORM24_H

#include <cstdint>
#include <vector>

// The bytes of one row `cols` pixels wide.
std::uint64_t bmp_row24(std::uint32_t cols);

// Makes `out` such a file of cols x rows black pixels and gives where its
// bottom row starts.
unsigned char *bmp_form24(std::vector<unsigned char> &out, std::uint32_t cols, std::uint32_t rows);

#endif
