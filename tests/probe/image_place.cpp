// Preloaded into the program by the tests of what lies in the image's
// place: it sees what the program's own calls meet there.
//   IMAGE_PLACE_OPENS  a file that gets a line for every open of the image
//                      while what stands in its place is not a regular file
//   IMAGE_PLACE_SWAP   a path renamed over the image right after the first
//                      look that finds a regular file there, before the
//                      program opens it: the race at its exact moment
//   IMAGE_PLACE_TOUCH   when set, the image's times are set to now right
//                      after the first read from it, as a writer coming
//                      back to it while it is read would

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char image[] = "cubo0001.bmp";

bool is_image(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, image) == 0;
}

template <class F> F *next(const char *name) { return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name)); }

void note_open(const char *path)
{
    static auto real_stat = next<int(const char *, struct stat *)>("stat");
    const char *log = std::getenv("IMAGE_PLACE_OPENS");
    struct stat st;
    if (!log || !is_image(path) || (real_stat(path, &st) == 0 && S_ISREG(st.st_mode))) return;
    if (FILE *f = std::fopen(log, "a")) {
        std::fprintf(f, "%s\n", path);
        std::fclose(f);
    }
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int stat(const char *path, struct stat *st) noexcept
{
    static auto real = next<int(const char *, struct stat *)>("stat");
    static bool swapped = false;
    const int r = real(path, st);
    const char *swap = std::getenv("IMAGE_PLACE_SWAP");
    if (r == 0 && swap && !swapped && is_image(path) && S_ISREG(st->st_mode)) {
        swapped = true;
        std::rename(swap, path);
    }
    return r;
}

extern "C" int open(const char *path, int flags, ...)
{
    static auto real = next<int(const char *, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    note_open(path);
    return real(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    static auto real = next<int(const char *, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    note_open(path);
    return real(path, flags, mode);
}

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    static auto real = next<int(int, const char *, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    note_open(path);
    return real(dir, path, flags, mode);
}

namespace {

void touch_after_first_read(int fd)
{
    static bool touched = false;
    if (touched || !std::getenv("IMAGE_PLACE_TOUCH")) return;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    if (!is_image(path)) return;
    touched = true;
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    futimens(fd, now);
}

}  // namespace

extern "C" ssize_t pread(int fd, void *to, size_t n, off_t at)
{
    static auto real = next<ssize_t(int, void *, size_t, off_t)>("pread");
    const ssize_t r = real(fd, to, n, at);
    touch_after_first_read(fd);
    return r;
}

extern "C" ssize_t pread64(int fd, void *to, size_t n, off64_t at)
{
    static auto real = next<ssize_t(int, void *, size_t, off64_t)>("pread64");
    const ssize_t r = real(fd, to, n, at);
    touch_after_first_read(fd);
    return r;
}
