// Preloaded by the tests of a reader that crashes: any process that reads
// the marker below from a file aborts there, as a decoder's fault would.
// Only the readers read the image's bytes.
#include <dlfcn.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

namespace {

const char marker[] = "CRASH THE READER";

template <class F> F *next(const char *name) { return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name)); }

void crash_on_marker(const void *buf, ssize_t got)
{
    if (got > 0 && memmem(buf, std::size_t(got), marker, sizeof marker - 1)) std::abort();
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
    static auto real = next<ssize_t(int, void *, size_t, off_t)>("pread");
    const ssize_t got = real(fd, buf, n, at);
    crash_on_marker(buf, got);
    return got;
}

extern "C" ssize_t pread64(int fd, void *buf, size_t n, off64_t at)
{
    static auto real = next<ssize_t(int, void *, size_t, off64_t)>("pread64");
    const ssize_t got = real(fd, buf, n, at);
    crash_on_marker(buf, got);
    return got;
}
