// The image file on a POSIX system.
#include "image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As long as the build says a changed file's stamp may still be shared by
// a change to come.
constexpr std::int64_t racy_window_ns = std::int64_t(CUBOIDE_RACY_WINDOW_MS) * 1'000'000;

std::int64_t ns(const struct timespec &t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

image_stamp stamp_of(const struct stat &st)
{
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
            std::uint64_t(ns(st.st_mtim)), std::uint64_t(ns(st.st_ctim))};
}

// What stands under the name when it is no regular file, in the words
// cuboide-check says it with.
const char *not_a_file(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory, not a file";
    if (S_ISFIFO(mode)) return "a FIFO, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a file";
    if (S_ISSOCK(mode)) return "a socket, not a file";
    return "not a regular file";
}

}  // namespace

image_file::~image_file()
{
    if (handle >= 0) close(int(handle));
}

bool image_file::read(std::uint64_t at, unsigned char *to, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = pread(int(handle), to, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;   // an error, or the file shrank
        to += got;
        at += std::uint64_t(got);
        n -= std::size_t(got);
    }
    return true;
}

const char *image_open(const char *name, image_file &f, bool *not_regular)
{
    if (not_regular) *not_regular = false;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct stat st;
    if (stat(name, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) {
        if (not_regular) *not_regular = true;
        return not_a_file(st.st_mode);
    }
    int fd;
    do fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::strerror(errno);
    f.handle = fd;
    // Whatever was renamed into place between the look and the open.
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) {
        if (not_regular) *not_regular = true;
        return not_a_file(st.st_mode);
    }
    f.size = std::uint64_t(st.st_size);
    f.stamp = stamp_of(st);
    const std::int64_t latest = std::max(ns(st.st_mtim), ns(st.st_ctim));
    f.racy = latest >= ns(now) - racy_window_ns;
    return nullptr;
}

bool image_unchanged_since_open(const image_file &f)
{
    struct stat st;
    return fstat(int(f.handle), &st) == 0 && stamp_of(st) == f.stamp;
}
