// Preloaded by the tests of a reader that fails: any process that reads one
// of the markers below from a file fails there, as a decoder's fault would,
// or tries what a decoder taken over by the file would. Only the readers
// read the image's bytes.
//   "CRASH THE READER"        it aborts
//   "EXHAUST THE READER"      its allocation fails: std::bad_alloc
//   "READER OPENS A PATH"     it opens /etc/passwd
//   "READER CREATES A FILE"   it creates created-by-a-reader in its working directory
//   "READER OPENS AN INET SOCKET"
//   "READER CONNECTS TO X"    to the X server of the DISPLAY the program started with
//   "READER RUNS A PROGRAM"   it execs /bin/true
//   "READER SIGNALS ITS PARENT"  SIGCONT, which harms no one
//   "READER TRACES ITS PARENT"   PTRACE_SEIZE, which stops no one
//   "HOLD THE READER"         it waits there for ever, using no CPU, as on a file
//                             system that stops answering, until it is killed
//   "READER OUTRUNS ITS COLOUR BUDGET"  its next colour transform takes CPU past
//                             any budget, and once that is cut short it takes
//                             a third of a second to end, as under valgrind
//   "READER ANSWERS SHORT"    its answer is sent cut to half its length
//   "READER ANSWERS TOO LONG" its answer is sent with 64 bytes more than it has
//   "READER ANSWERS WITH 200 DESCRIPTORS"  with its answer go 200 copies of its socket
//                             (a reader that lies reads on, waiting for the next job)
// A try that is not stopped, by an error or by the end of the reader,
// aborts: the file is then refused as a crash, which no test expects.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

const char crash[] = "CRASH THE READER", exhaust[] = "EXHAUST THE READER", hold[] = "HOLD THE READER";

template <class F> F *next(const char *name) { return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name)); }

bool holds(const void *buf, ssize_t got, const char *marker)
{
    return got > 0 && memmem(buf, std::size_t(got), marker, std::strlen(marker));
}

// The X server's socket, as the program's environment named it when it
// started: a reader's own environment names none.
char x_socket[sizeof(sockaddr_un::sun_path)];

// A reader's parent, as it was when the reader was forked: a reader may
// not ask.
pid_t parent;

void remember_parent() { parent = getppid(); }

__attribute__((constructor)) void remember()
{
    const char *display = std::getenv("DISPLAY");
    const char *number = display ? std::strrchr(display, ':') : nullptr;
    std::snprintf(x_socket, sizeof x_socket, "/tmp/.X11-unix/X%d", number ? std::atoi(number + 1) : 0);
    pthread_atfork(nullptr, nullptr, remember_parent);
}

bool outrun = false;

// How the reader's next answer lies, if it does.
enum class lie { none, short_answer, too_long, descriptors } lying = lie::none;

double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void not_stopped(bool done)
{
    if (done) std::abort();
}

void connect_to_x()
{
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return;
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, x_socket, sizeof a.sun_path - 1);
    not_stopped(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    // Its abstract twin, beside the path.
    std::memmove(a.sun_path + 1, a.sun_path, sizeof a.sun_path - 1);
    a.sun_path[0] = 0;
    const socklen_t n = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(a.sun_path + 1));
    not_stopped(connect(s, reinterpret_cast<sockaddr *>(&a), n) == 0);
    close(s);
}

void fail_on_marker(const void *buf, ssize_t got)
{
    if (holds(buf, got, crash)) std::abort();
    if (holds(buf, got, exhaust)) throw std::bad_alloc();
    if (holds(buf, got, "READER OPENS A PATH")) not_stopped(open("/etc/passwd", O_RDONLY) >= 0);
    if (holds(buf, got, "READER CREATES A FILE"))
        not_stopped(open("created-by-a-reader", O_WRONLY | O_CREAT | O_TRUNC, 0600) >= 0);
    if (holds(buf, got, "READER OPENS AN INET SOCKET")) not_stopped(socket(AF_INET, SOCK_STREAM, 0) >= 0);
    if (holds(buf, got, "READER CONNECTS TO X")) connect_to_x();
    if (holds(buf, got, "READER RUNS A PROGRAM")) {
        char *const argv[] = {const_cast<char *>("true"), nullptr};
        execve("/bin/true", argv, argv + 1);
    }
    if (holds(buf, got, "READER SIGNALS ITS PARENT")) not_stopped(kill(parent, SIGCONT) == 0);
    if (holds(buf, got, "READER TRACES ITS PARENT"))
        not_stopped(ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0);
    if (holds(buf, got, "READER OUTRUNS ITS COLOUR BUDGET")) outrun = true;
    if (holds(buf, got, "READER ANSWERS SHORT")) lying = lie::short_answer;
    if (holds(buf, got, "READER ANSWERS TOO LONG")) lying = lie::too_long;
    if (holds(buf, got, "READER ANSWERS WITH 200 DESCRIPTORS")) lying = lie::descriptors;
    if (holds(buf, got, hold)) {
        // A futex wait, which even a confined reader may make.
        static int never = 0;
        for (;;) syscall(SYS_futex, &never, FUTEX_WAIT, 0, nullptr, nullptr, 0);
    }
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
    static auto real = next<ssize_t(int, void *, size_t, off_t)>("pread");
    const ssize_t got = real(fd, buf, n, at);
    fail_on_marker(buf, got);
    return got;
}

extern "C" ssize_t pread64(int fd, void *buf, size_t n, off64_t at)
{
    static auto real = next<ssize_t(int, void *, size_t, off64_t)>("pread64");
    const ssize_t got = real(fd, buf, n, at);
    fail_on_marker(buf, got);
    return got;
}

extern "C" ssize_t sendmsg(int sock, const msghdr *m, int flags)
{
    static auto real = next<ssize_t(int, const msghdr *, int)>("sendmsg");
    const lie how = lying;
    lying = lie::none;
    if (how == lie::none || m->msg_iovlen != 1) return real(sock, m, flags);
    static unsigned char longer[1 << 16];
    msghdr told = *m;
    iovec io = m->msg_iov[0];
    told.msg_iov = &io;
    constexpr int many = 200;
    alignas(cmsghdr) static char control[CMSG_SPACE(sizeof(int) * many)];
    if (how == lie::short_answer) io.iov_len /= 2;
    if (how == lie::too_long && io.iov_len + 64 <= sizeof longer) {
        std::memcpy(longer, io.iov_base, io.iov_len);
        io.iov_base = longer;
        io.iov_len += 64;
    }
    if (how == lie::descriptors) {
        told.msg_control = control;
        told.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&told);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * many);
        for (int k = 0; k < many; k++) std::memcpy(CMSG_DATA(c) + std::size_t(k) * sizeof(int), &sock, sizeof sock);
    }
    const ssize_t sent = real(sock, &told, flags);
    // As the sender sees it: sent whole, so that it reads on.
    return sent < 0 ? sent : ssize_t(m->msg_iov[0].iov_len);
}

// LittleCMS's, with its types as the C ABI passes them.
extern "C" void *cmsCreateTransformTHR(void *context, void *in, unsigned in_format, void *out,
                                       unsigned out_format, unsigned intent, unsigned flags)
{
    static auto real = next<void *(void *, void *, unsigned, void *, unsigned, unsigned, unsigned)>(
        "cmsCreateTransformTHR");
    // A second of CPU, far past the budget that cuts a build short.
    for (const double until = cpu_seconds() + 1; outrun && cpu_seconds() < until;) {
    }
    return real(context, in, in_format, out, out_format, intent, flags);
}

extern "C" void _exit(int status)
{
    static auto real = next<void(int)>("_exit");
    if (outrun) {
        static int never = 0;
        const timespec third = {0, 333333333};
        syscall(SYS_futex, &never, FUTEX_WAIT, 0, &third, nullptr, 0);
    }
    real(status);
    __builtin_unreachable();
}
