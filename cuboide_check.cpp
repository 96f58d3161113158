// Answers "why does my image not show?": for each BMP file named, prints
// whether the cuboid shows it or the reason it is refused, in the words of
// the road the program puts every image through, reading it with the
// program's own image file code. Exits 1 when any file is refused.

#include <allegro.h>

#include <cerrno>
#include <cstdio>

#include "bmp/road.h"
#include "image_file.h"

// Why the file is refused, or nullptr and its picture's facts in `info`.
static const char *look_at(const char *name, bmp_road &road, bmp_info &info)
{
    image_file f;
    if (const char *why = image_open(name, f)) return why;
    PALETTE pal = {};
    BITMAP *image = nullptr;
    const bmp_reason why = bmp_load(f, road, pal, &image, &info);
    destroy_bitmap(image);
    return bmp_text(why);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.bmp...\n", argv[0]);
        return 2;
    }
    // The reader needs the library, though not a display.
    if (install_allegro(SYSTEM_NONE, &errno, nullptr) != 0) {
        std::fprintf(stderr, "%s: cannot start Allegro: %s\n", argv[0], allegro_error);
        return 2;
    }
    set_color_depth(32);
    set_color_conversion(COLORCONV_TOTAL);

    int refused = 0;
    bmp_road road;
    for (int a = 1; a < argc; a++) {
        const char *name = argv[a];
        bmp_info info{};
        if (const char *why = look_at(name, road, info)) {
            std::printf("%s: refused: %s\n", name, why);
            refused++;
            continue;
        }
        std::printf("%s: shows on the cuboid: %ux%u, %u bits, %s (%u bytes)%s", name, info.width, info.height,
                    info.bits, info.header, info.header_size, info.top_down ? ", top-down rows" : "");
        if (info.stream) std::printf(", a %s inside", info.stream);
        if (info.rewritten) std::printf(", rewritten for the reader");
        if (const char *colours = bmp_colour_text(info.colour)) std::printf(", %s", colours);
        if (info.colour == bmp_colour::profile && info.profile[0]) std::printf(" (%s)", info.profile);
        std::printf("\n");
    }
    return refused ? 1 : 0;
}
END_OF_MAIN()
