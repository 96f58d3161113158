// BMP files built in code: well-formed ones of every kind the reader
// handles, with the picture each must decode to, and malformed ones with the
// reason the check should give for refusing them.
#ifndef BMP_CASES_H
#define BMP_CASES_H

#include "bmp/reasons.h"

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

struct rgb {
    std::uint8_t r, g, b;
    bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

// What a file should decode to, top row first.
struct picture {
    std::uint32_t width, height;
    std::vector<rgb> pixels;
};

struct good_file {
    std::string name;
    bytes file;
    picture want;
    int tolerance = 0;   // levels a channel may be off: lossy streams, colour conversions
};

struct bad_file {
    std::string name;
    bytes file;
    bmp_reason reason;
    // For size_out_of_range: which size and why, as cuboide-check says it after the reason.
    std::string size_words = {};
};

std::vector<good_file> good_files();
// Good files of megabytes, built only by the tests that take them.
std::vector<good_file> costly_files();
// Good files whose profile takes seconds to make a transform of: past the
// reader's budget, it shows them with their colours as stored (the
// pictures given). Only for the tests of the reader, not decoded in-process.
std::vector<good_file> over_budget_files();
std::vector<bad_file> bad_files();

#endif
