// Answers "why does my image not show?": for each BMP file named, prints
// whether the cuboid shows it or the reason it is refused, in the words of
// the check the program puts every image through. Exits 1 when any file
// is refused.

#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bmp_check.h"

struct fd_closer {
    int fd;
    ~fd_closer() { if (fd >= 0) close(fd); }
};

// The file read the way the program reads its image: a regular file only,
// opened without blocking, no larger than the largest image it takes.
static const char *read_file(const char *name, std::vector<unsigned char> &bytes)
{
    fd_closer f{open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (static_cast<unsigned long long>(st.st_size) > bmp_max_file) return "file too large";
    bytes.clear();
    for (;;) {
        const std::size_t size = bytes.size();
        if (size > bmp_max_file) return "file too large";
        bytes.resize(size + 65536);
        const ssize_t got = read(f.fd, bytes.data() + size, 65536);
        if (got < 0) return std::strerror(errno);
        bytes.resize(size + static_cast<std::size_t>(got));
        if (got == 0) return nullptr;
    }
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
    // The reader needs the library, though not a display.
    if (install_allegro(SYSTEM_NONE, &errno, nullptr) != 0) {
        std::fprintf(stderr, "%s: cannot start Allegro: %s\n", argv[0], allegro_error);
        return 2;
    }
    set_color_depth(32);
    set_color_conversion(COLORCONV_TOTAL);

    int refused = 0;
    std::vector<unsigned char> bytes, spare;
    for (int a = 1; a < argc; a++) {
        const char *name = argv[a];
        const unsigned char *ready = nullptr;
        std::size_t size = 0;
        bmp_info info{};
        const char *why = read_file(name, bytes);
        if (!why) why = bmp_prepare(bytes.data(), bytes.size(), spare, &ready, &size, &info);
        if (!why) {
            PALETTE pal = {};
            BITMAP *b = bmp_decode(ready, size, pal);
            if (!b) why = "the library's reader could not decode it";
            destroy_bitmap(b);
        }
        if (why) {
            std::printf("%s: refused: %s\n", name, why);
            refused++;
            continue;
        }
        std::printf("%s: shows on the cuboid: %ux%u, %u bits, %s (%u bytes)%s%s\n", name, info.width,
                    info.height, info.bits, info.header, info.header_size,
                    info.top_down ? ", top-down rows" : "", info.rewritten ? ", rewritten for the reader" : "");
    }
    return refused ? 1 : 0;
}
END_OF_MAIN()
