#include "bmp_cases.h"
#include "bmp_check.h"
#include "bmp_decode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

struct allegro_environment : testing::Environment {
    void SetUp() override { start_allegro(); }
};

// Whether the program would show these bytes: nullptr, or why not.
const char *bmp_check_road(const bytes &b)
{
    std::vector<unsigned char> spare;
    const unsigned char *ready;
    std::size_t size;
    return bmp_prepare(b.data(), b.size(), spare, &ready, &size);
}

struct bitmap_deleter {
    void operator()(BITMAP *b) const { destroy_bitmap(b); }
};
using bitmap_ptr = std::unique_ptr<BITMAP, bitmap_deleter>;

std::string test_name(std::string s)
{
    for (char &c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

// Built once; each test gets a file of them by reference.
const std::vector<bad_file> &malformed()
{
    static const std::vector<bad_file> files = bad_files();
    return files;
}

const std::vector<good_file> &well_formed()
{
    static const std::vector<good_file> files = good_files();
    return files;
}

void is_refused_for_its_reason(const bad_file &f)
{
    const char *why = nullptr;
    bitmap_ptr b(load_bmp_bytes(f.file.data(), f.file.size(), &why));
    EXPECT_STREQ(f.reason, why);
    EXPECT_FALSE(b) << "decoded all the same";
}

void is_accepted_and_decodes_to_its_picture(const good_file &f)
{
    const char *why = nullptr;
    decode_trace trace;
    bitmap_ptr b(load_bmp_bytes(f.file.data(), f.file.size(), &why, &trace));
    ASSERT_STREQ(nullptr, why);
    ASSERT_NE(nullptr, b);
    EXPECT_FALSE(trace.past_end);
    ASSERT_EQ(32, bitmap_color_depth(b.get()));
    ASSERT_EQ(f.want.width, static_cast<std::uint32_t>(b->w));
    ASSERT_EQ(f.want.height, static_cast<std::uint32_t>(b->h));
    int wrong = 0;
    for (int y = 0; y < b->h; y++)
        for (int x = 0; x < b->w; x++) {
            const int c = getpixel(b.get(), x, y);
            const rgb got{static_cast<std::uint8_t>(getr32(c)), static_cast<std::uint8_t>(getg32(c)),
                          static_cast<std::uint8_t>(getb32(c))};
            const rgb &want = f.want.pixels[static_cast<std::size_t>(y * b->w + x)];
            if (!(got == want) && wrong++ < 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(got.r) << ","
                              << int(got.g) << "," << int(got.b) << ", not " << int(want.r) << ","
                              << int(want.g) << "," << int(want.b);
        }
    EXPECT_EQ(0, wrong);
}

// The reader takes EOF as 0xFF bytes, so any file that ends before the
// reader is done with it decodes wrong or overruns: all such are refused,
// and the file cut right where the reader stops is still fine. A file that
// is rewritten first needs every byte these tables give it.
void is_refused_when_cut_before_the_reader_is_done(const good_file &f)
{
    decode_trace trace;
    bool rewritten = false;
    bitmap_ptr b(load_bmp_bytes(f.file.data(), f.file.size(), nullptr, &trace, &rewritten));
    ASSERT_NE(nullptr, b);
    const std::size_t used = rewritten ? f.file.size() : trace.used;
    ASSERT_LE(used, f.file.size());
    const bytes whole(f.file.begin(), f.file.begin() + static_cast<long>(used));
    EXPECT_STREQ(nullptr, bmp_check_road(whole));
    for (std::size_t n = 0; n < used; n++) {
        const bytes part(f.file.begin(), f.file.begin() + static_cast<long>(n));
        ASSERT_NE(nullptr, bmp_check_road(part)) << "accepted the first " << n << " of " << used << " bytes";
    }
}

// One test for each file and property, named after the file.
template <class File> void add_tests(const char *suite, const std::vector<File> &files,
                                     void (*test)(const File &), int line)
{
    struct one : testing::Test {
        void (*test)(const File &);
        const File *file;
        one(void (*t)(const File &), const File *f) : test(t), file(f) {}
        void TestBody() override { test(*file); }
    };
    for (const File &f : files)
        testing::RegisterTest(suite, test_name(f.name).c_str(), nullptr, nullptr, __FILE__, line,
                              [test, &f]() -> testing::Test * { return new one(test, &f); });
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new allegro_environment);
    add_tests("Refused", malformed(), is_refused_for_its_reason, __LINE__);
    add_tests("Decoded", well_formed(), is_accepted_and_decodes_to_its_picture, __LINE__);
    add_tests("CutShort", well_formed(), is_refused_when_cut_before_the_reader_is_done, __LINE__);
    return RUN_ALL_TESTS();
}
