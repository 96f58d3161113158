// Why an image file is refused: every reason the decoder and the reader service can give, declared
// once with the words cuboide-check and the README use.
#ifndef BMP_REASONS_H
#define BMP_REASONS_H

#include <cstdint>
#include <string>

// X(name, internal, text). An internal reason is a state the rewrite must
// never hand to the check: seeing one is a fault of this code, not of the
// file.
#define BMP_REASONS(X)                                                           \
    X(not_a_bmp, false, "not a BMP file")                                        \
    X(truncated_header, false, "truncated header")                               \
    X(unsupported_header, false, "unsupported info header")                      \
    X(size_out_of_range, false, "image size out of range")                       \
    X(planes_not_1, false, "planes not 1")                                       \
    X(unsupported_format, false, "unsupported depth or compression")             \
    X(top_down_rle, false, "top-down rows not allowed with RLE")                 \
    X(mask_zero, false, "bit mask is zero")                                      \
    X(mask_outside, false, "bit mask outside the pixel")                         \
    X(mask_not_contiguous, false, "bit mask not contiguous")                     \
    X(masks_overlap, false, "bit masks overlap")                                 \
    X(profile_outside, false, "colour profile outside the file")                 \
    X(stream_outside, false, "embedded JPEG or PNG outside the file")            \
    X(stream_mismatch, false, "embedded JPEG or PNG does not match the header")  \
    X(jpeg_undecodable, false, "embedded JPEG cannot be decoded")                \
    X(jpeg_progressive, false, "embedded JPEG is progressive or multi-scan")     \
    X(png_undecodable, false, "embedded PNG cannot be decoded")                  \
    X(offset_in_header, false, "pixel offset inside the header")                 \
    X(offset_past_end, false, "pixel offset past the end of the file")           \
    X(palette_overruns, false, "palette overruns the pixel data")                \
    X(pixels_truncated, false, "pixel data truncated")                           \
    X(missing_entry, false, "pixel uses a missing palette entry")                \
    X(rle_truncated, false, "RLE data truncated")                                \
    X(rle_run_overruns, false, "RLE run overruns its row")                       \
    X(rle_delta_leaves, false, "RLE delta leaves the bitmap")                    \
    X(rle24_truncated, false, "RLE24 data truncated")                            \
    X(huffman_truncated, false, "Huffman data truncated")                        \
    X(huffman_overruns, false, "Huffman run overruns its row")                   \
    X(huffman_bad_code, false, "Huffman code not in the tables")                 \
    X(unknown_recording, false, "rows recorded in an unknown order")             \
    X(unknown_encoding, false, "unknown colour encoding")                        \
    X(array_loops, false, "bitmap array loops")                                  \
    X(array_outside, false, "bitmap array points outside the file")              \
    X(array_not_record, false, "bitmap array points to no record")               \
    X(array_no_bitmap, false, "bitmap array holds no bitmap")                    \
    X(read_failed, false, "the file could not be read")                          \
    X(too_long, false, "takes too long to read")                                 \
    X(too_large, false, "needs more memory to read than a read may take")        \
    X(reader_crashed, false, "the reading process crashed on it")                \
    X(reader_forbidden, false, "the reading process tried something a reader may not do") \
    X(no_reader, false, "no reading process could be started")                  \
    X(top_down_unsupported, true, "top-down rows not supported")                 \
    X(unsupported_masks, true, "unsupported bit masks")                          \
    X(depth_not_reader, true, "depth the reader does not take")                  \
    X(offset_not_after_masks, true, "pixel offset is not after the masks")       \
    X(reader_failed, true, "the library's reader could not decode it")

enum class bmp_reason : unsigned char {
    none,   // not refused
#define BMP_REASON_NAME(name, internal, text) name,
    BMP_REASONS(BMP_REASON_NAME)
#undef BMP_REASON_NAME
};

// The reason in words; nullptr for none.
const char *bmp_text(bmp_reason why);

// The reason's identifier in the list above, e.g. "pixels_truncated";
// nullptr for none. Stable: scripts read it.
const char *bmp_name(bmp_reason why);

// Whether only a fault of the rewrite can give it.
bool bmp_internal(bmp_reason why);

// Which of a picture's sizes makes it size_out_of_range, as the decoder
// found it.
enum class bmp_size_fault : unsigned char {
    none,
    width_zero,
    height_zero,
    width_negative,       // only a Windows header's height has a sign
    width_over,           // more than Allegro's bitmaps count in an int
    height_over,
    embedded_over,        // more pixels than an embedded JPEG or PNG may have
};

// The most pixels an embedded JPEG or PNG may have: its library decodes it
// whole, in time that grows with its pixels, not its bytes, and a small
// stream may claim a vast picture.
constexpr unsigned long long bmp_embedded_pixels_max = 1ull << 26;

// What is out of range and why, e.g. "width 0 (a picture has at least one
// column)", for a picture of that width and height whose pixels are
// `compression` ("JPEG", "PNG", ...); empty for none.
std::string bmp_size_words(bmp_size_fault fault, std::uint32_t width, std::uint32_t height,
                           const char *compression);

#endif
