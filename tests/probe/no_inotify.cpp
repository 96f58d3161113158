// Preloaded into the program by the tests of the watch's fallback: the
// kernel's watch is made unavailable, in the way NO_INOTIFY says:
//   init      inotify_init1 fails, as where there is no inotify
//   watches   inotify_add_watch fails for want of watches (the limit reached)
//   remote    every file system says it is NFS, whose remote changes
//             inotify does not hear of

#include <dlfcn.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool made_unavailable(const char *how)
{
    const char *e = std::getenv("NO_INOTIFY");
    return e && std::strcmp(e, how) == 0;
}

template <class F> F *next(const char *name) { return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name)); }

constexpr long nfs = 0x6969;

}  // namespace

extern "C" int inotify_init1(int flags) noexcept
{
    static auto real = next<int(int)>("inotify_init1");
    if (made_unavailable("init")) {
        errno = ENOSYS;
        return -1;
    }
    return real(flags);
}

extern "C" int inotify_init() noexcept
{
    static auto real = next<int()>("inotify_init");
    if (made_unavailable("init")) {
        errno = ENOSYS;
        return -1;
    }
    return real();
}

extern "C" int inotify_add_watch(int fd, const char *path, unsigned mask) noexcept
{
    static auto real = next<int(int, const char *, unsigned)>("inotify_add_watch");
    if (made_unavailable("watches")) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, path, mask);
}

extern "C" int statfs(const char *path, struct statfs *fs) noexcept
{
    static auto real = next<int(const char *, struct statfs *)>("statfs");
    const int r = real(path, fs);
    if (r == 0 && made_unavailable("remote")) fs->f_type = nfs;
    return r;
}

extern "C" int statfs64(const char *path, struct statfs64 *fs) noexcept
{
    static auto real = next<int(const char *, struct statfs64 *)>("statfs64");
    const int r = real(path, fs);
    if (r == 0 && made_unavailable("remote")) fs->f_type = nfs;
    return r;
}
