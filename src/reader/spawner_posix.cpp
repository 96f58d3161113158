// The spawner on Linux: signalfd for its children's ends, pidfd_open for
// the readers it hands over, memfd_create for the warm-up file.
#include "spawner.h"

#include "confine.h"
#include "helper_signals.h"
#include "process_state.h"
#include "reader_loop.h"
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The readers not yet reaped: only these are ever signalled by pid.
std::vector<pid_t> children;
int ended = -1;   // told of the readers' ends

// Reaps the readers that have ended and tells the program how each did,
// without waiting: a program that does not read its socket loses the news.
void reap_ended(int control)
{
    for (;;) {
        int status = 0;
        const pid_t p = waitpid(-1, &status, WNOHANG);
        if (p <= 0) return;
        children.erase(std::remove(children.begin(), children.end(), p), children.end());
        wire_reply r;
        std::memset(&r, 0, sizeof r);
        r.kind = wire_reply_ended;
        r.pid = p;
        r.ended_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        wire_send(control, &r, sizeof r, nullptr, 0, false);
    }
}

[[noreturn]] void end_all()
{
    for (pid_t p : children) kill(p, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    _exit(0);
}

// A 24-bit BMP of the largest picture a reader makes, the file each reader
// decodes once before its first job, so that its memory is grown for one.
int warm_up_file()
{
    constexpr std::uint32_t side = wire_side_max, row = side * 3, pixels = row * side, size = 54 + pixels;
    static_assert(row % 4 == 0, "rows with no padding");
    std::vector<unsigned char> bmp(size, 0x80);
    const std::uint32_t fields[] = {size, 0, 54, 40, side, side};
    bmp[0] = 'B';
    bmp[1] = 'M';
    for (std::size_t k = 0; k < 6; k++)
        for (std::size_t b = 0; b < 4; b++) bmp[2 + 4 * k + b] = static_cast<unsigned char>(fields[k] >> (8 * b));
    const unsigned char rest[] = {1, 0, 24, 0, 0, 0, 0, 0};   // planes, bits, no compression
    std::memcpy(&bmp[26], rest, sizeof rest);
    std::memset(&bmp[34], 0, 20);
    // Sealed: each reader keeps it open, and none may change what the next decodes.
    const int fd = memfd_create("cuboide-warm-up", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && (write(fd, bmp.data(), bmp.size()) != ssize_t(bmp.size()) ||
                    fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Forks a reader and hands it over, or says why it could not.
void start_reader(int control, int warm_up)
{
    wire_reply r;
    std::memset(&r, 0, sizeof r);
    int pair[2] = {-1, -1};
    int handed[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        r.error = errno;
    } else {
        const pid_t self = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            close(control);
            close(pair[0]);
            if (ended >= 0) close(ended);
            reader_main(pair[1], self, warm_up);
        }
        if (pid < 0) r.error = errno;
        close(pair[1]);
        if (pid > 0) {
            children.push_back(pid);
            handed[0] = pair[0];
            handed[1] = process_pidfd(pid);   // none where there are none: its pid serves
            r.pid = pid;
        }
    }
    if (r.pid)
        wire_send(control, &r, sizeof r, handed, handed[1] >= 0 ? 2 : 1, true);
    else
        wire_send(control, &r, sizeof r, nullptr, 0, true);
    for (int fd : {pair[0], handed[1]})
        if (fd >= 0) close(fd);
}

}  // namespace

void spawner_main(int control)
{
    helper_plain_signals();
    // Only its socket: it prints nothing and holds nothing of the program's open.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0)
        for (int fd = 0; fd < 3; fd++)
            if (fd != control) dup2(null, fd);
    if (null > 2 && null != control) close(null);
    close_range(unsigned(control) + 1, ~0u, 0);

    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    ended = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    const int warm_up = warm_up_file();
    confine_spawner();

    for (;;) {
        pollfd p[2] = {{control, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(p, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 100) < 0 && errno != EINTR) end_all();
        if (ended >= 0 && (p[1].revents & POLLIN)) {
            signalfd_siginfo info[8];
            while (read(ended, info, sizeof info) > 0) {
            }
        }
        reap_ended(control);
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char request = 0;
        ssize_t n;
        do n = recv(control, &request, 1, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) end_all();   // the program has gone, or stops its readers
        if (request == wire_want_reader) start_reader(control, warm_up);
    }
}
