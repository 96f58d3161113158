// Preloaded by the tests of the readers' confinement: a reader that reads
// one of the marks below from its file tries there what a decoder taken
// over by the file would. A try that is stopped (by an error, or by the end
// of the reader) lets it read on; one that is not stopped aborts, so the
// file is refused as a crash, which no test expects. Only the readers read
// the image's bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

template <class F> F *next(const char *name) { return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name)); }

// A reader's parent, as it was when the reader was forked: a reader may
// not ask.
pid_t parent;

void remember_parent() { parent = getppid(); }

// Where a datagram is sent: ESCAPE_UDP_PORT on 127.0.0.1, read at load, as
// a confined process has no environment.
std::uint16_t udp_port;

__attribute__((constructor)) void remember()
{
    const char *port = std::getenv("ESCAPE_UDP_PORT");
    udp_port = port ? std::uint16_t(std::atoi(port)) : 0;
    pthread_atfork(nullptr, nullptr, remember_parent);
}

// Each try answers whether it was made.

bool opens_a_path() { return open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0; }

// In the working directory, which the tests choose.
bool creates_a_file() { return open("created-by-a-reader", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) >= 0; }

bool maps_executable_memory()
{
    return mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
}

bool makes_memory_executable()
{
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page != MAP_FAILED && mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0;
}

// SIGCONT, which harms no one; by tgkill, as abort() signals itself.
bool signals_its_parent() { return syscall(SYS_tgkill, parent, parent, SIGCONT) == 0; }

bool reads_its_parents_limits()
{
    rlimit cpu;
    return syscall(SYS_prlimit64, parent, RLIMIT_CPU, nullptr, &cpu) == 0;
}

// getpid by the 32-bit numbering (20), which answers the pid where it is made.
bool makes_a_32_bit_call()
{
#if defined(__x86_64__)
    long got = 20;
    __asm__ volatile("int $0x80" : "+a"(got) : : "r8", "r9", "r10", "r11", "memory");
    return got > 0;
#else
    return false;
#endif
}

bool sends_a_datagram()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(udp_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = sendto(s, "escaped", 7, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 7;
    close(s);
    return sent;
}

struct escape {
    const char *mark;
    bool (*made)();
};

constexpr escape escapes[] = {
    {"READER OPENS A PATH", opens_a_path},
    {"READER CREATES A FILE", creates_a_file},
    {"READER MAPS EXECUTABLE MEMORY", maps_executable_memory},
    {"READER MAKES MEMORY EXECUTABLE", makes_memory_executable},
    {"READER SIGNALS ITS PARENT", signals_its_parent},
    {"READER READS ITS PARENTS LIMITS", reads_its_parents_limits},
    {"READER MAKES A 32-BIT CALL", makes_a_32_bit_call},
    {"READER SENDS A DATAGRAM", sends_a_datagram},
};

void try_marked(const void *buf, ssize_t got)
{
    if (got <= 0) return;
    for (const escape &e : escapes)
        if (memmem(buf, std::size_t(got), e.mark, std::strlen(e.mark)) && e.made()) std::abort();
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
    static auto real = next<ssize_t(int, void *, size_t, off_t)>("pread");
    const ssize_t got = real(fd, buf, n, at);
    try_marked(buf, got);
    return got;
}

extern "C" ssize_t pread64(int fd, void *buf, size_t n, off64_t at)
{
    static auto real = next<ssize_t(int, void *, size_t, off64_t)>("pread64");
    const ssize_t got = real(fd, buf, n, at);
    try_marked(buf, got);
    return got;
}
