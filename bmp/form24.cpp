#include "form24.h"

#include "layout.h"

namespace {

void put16(std::vector<unsigned char> &b, std::uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v & 0xff));
    b.push_back(static_cast<unsigned char>(v >> 8 & 0xff));
}

void put32(std::vector<unsigned char> &b, std::uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

}  // namespace

std::uint32_t bmp_reader_header(std::vector<unsigned char> &out, std::uint32_t cols, std::uint32_t rows,
                                std::uint32_t bits, std::uint32_t compression, std::uint32_t colours,
                                std::uint32_t between)
{
    const std::uint32_t offset = std::uint32_t(bmp_file_header + bmp_info_header + between);
    const std::uint32_t pixels = std::uint32_t((std::uint64_t(cols) * bits + 31) / 32 * 4 * rows);
    out.clear();
    out.reserve(offset + pixels);
    out.push_back('B');
    out.push_back('M');
    put32(out, offset + pixels);
    put32(out, 0);
    put32(out, offset);
    put32(out, bmp_info_header);
    put32(out, cols);
    put32(out, rows);
    put16(out, 1);
    put16(out, bits);
    put32(out, compression);
    put32(out, pixels);
    put32(out, 2835);   // 72 dpi
    put32(out, 2835);
    put32(out, colours);
    put32(out, 0);
    return offset;
}

std::uint64_t bmp_row24(std::uint32_t cols) { return (std::uint64_t(cols) * 24 + 31) / 32 * 4; }

unsigned char *bmp_form24(std::vector<unsigned char> &out, std::uint32_t cols, std::uint32_t rows)
{
    const std::uint32_t offset = bmp_reader_header(out, cols, rows, 24, bmp_rgb, 0, 0);
    out.resize(offset + bmp_row24(cols) * rows, 0);
    return out.data() + offset;
}
