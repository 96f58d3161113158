// Preloaded into the program by the test of an answer that comes late: the
// file thread's first answer once LATE_ANSWER_GATE (a path) exists is held
// as soon as it is in (its bitmap made), until the frames have gone on
// twice without it; the frame that lets it go then waits until the file
// thread is idle again. So the file thread has answered the next refresh
// too before any frame can take the first answer. Once it is let go,
// LATE_ANSWER_GATE with ".let-go" added is created.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct BITMAP;
struct _XDisplay;
typedef unsigned long GLXDrawable;

namespace {

enum { waiting, holding, let_go, left };
std::atomic<int> state{waiting};
std::atomic<long> swaps{0}, hold_until{0};
std::atomic<long> file_thread{0};

void pause_a_moment()
{
    const timespec t = {0, 1'000'000};
    nanosleep(&t, nullptr);
}

// Waiting for its next refresh on its condition variable (a futex wait),
// or gone.
bool idle(long tid)
{
    char path[64], text[32] = {};
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && std::strncmp(text, "202 ", 4) == 0;
}

}  // namespace

extern "C" BITMAP *create_bitmap_ex(int depth, int w, int h)
{
    static auto real = reinterpret_cast<BITMAP *(*)(int, int, int)>(dlsym(RTLD_NEXT, "create_bitmap_ex"));
    BITMAP *b = real(depth, w, h);
    const long tid = syscall(SYS_gettid);
    const char *gate = std::getenv("LATE_ANSWER_GATE");
    if (tid == getpid() || !gate || state.load() != waiting || access(gate, F_OK) != 0) return b;
    file_thread = tid;
    hold_until = swaps.load() + 2;
    state = holding;
    while (state.load() == holding) pause_a_moment();
    state = left;
    return b;
}

extern "C" void glXSwapBuffers(_XDisplay *dpy, GLXDrawable drawable)
{
    static auto real = reinterpret_cast<void (*)(_XDisplay *, GLXDrawable)>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
    real(dpy, drawable);
    const long n = ++swaps;
    if (state.load() != holding || n < hold_until.load()) return;
    state = let_go;
    while (state.load() != left) pause_a_moment();
    while (!idle(file_thread.load())) pause_a_moment();
    char marker[4096];
    std::snprintf(marker, sizeof marker, "%s.let-go", std::getenv("LATE_ANSWER_GATE"));
    if (FILE *f = std::fopen(marker, "w")) std::fclose(f);
}
