// Answers "why does my image not show?": for each BMP file named, prints
// whether the cuboid shows it or the reason it is refused, in the words of
// the road the program puts every image through, reading it with the
// program's own image file code. Exits 1 when any file is refused.

#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bmp/road.h"
#include "image_file.h"
#include "reader_process.h"

// Why the file is refused, or nullptr and its picture's facts. It is read
// as the program reads it, in a reader process within the same budgets.
static const char *look_at(const char *name, reader_facts &facts)
{
    image_file f;
    if (const char *why = image_open(name, f)) return why;
    reader_send(f);
    bmp_reason why = bmp_reason::none;
    reader_take(reader_until_answered, why, nullptr, nullptr, &facts);
    return bmp_text(why);
}

static void usage(std::FILE *to, const char *program)
{
    std::fprintf(to,
                 "usage: %s [--help] [--version] [--] FILE.bmp...\n"
                 "Says for each BMP file whether the cuboid shows it, and if not, why.\n"
                 "Exits 1 when any file is refused. After --, names beginning with - are files.\n",
                 program);
}

// Takes the options out of argv, leaving only the files from argv[1] to
// argv[*argc - 1]. Returns the status to exit with at once, or -1.
static int take_options(int *argc, char **argv)
{
    int files = 1;
    bool options = true;
    for (int a = 1; a < *argc; a++) {
        const char *arg = argv[a];
        if (options && arg[0] == '-') {
            if (std::strcmp(arg, "--") == 0) {
                options = false;
                continue;
            }
            if (std::strcmp(arg, "--help") == 0) {
                usage(stdout, argv[0]);
                return 0;
            }
            if (std::strcmp(arg, "--version") == 0) {
                std::printf("cuboide-check %s\n", CUBOIDE_VERSION);
                return 0;
            }
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], arg);
            usage(stderr, argv[0]);
            return 2;
        }
        argv[files++] = argv[a];
    }
    *argc = files;
    if (files < 2) {
        usage(stderr, argv[0]);
        return 2;
    }
    return -1;
}

int main(int argc, char **argv)
{
    const int status = take_options(&argc, argv);
    if (status >= 0) return status;
    reader_start();
    // The library, though not a display, as the reader starts it: one that
    // cannot start is told here, once.
    if (install_allegro(SYSTEM_NONE, &errno, nullptr) != 0) {
        std::fprintf(stderr, "%s: cannot start Allegro: %s\n", argv[0], allegro_error);
        return 2;
    }
    set_color_depth(32);
    set_color_conversion(COLORCONV_TOTAL);

    int refused = 0;
    for (int a = 1; a < argc; a++) {
        const char *name = argv[a];
        reader_facts facts;
        const bmp_info &info = facts.info;
        if (const char *why = look_at(name, facts)) {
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
    reader_stop();
    return refused ? 1 : 0;
}
END_OF_MAIN()
