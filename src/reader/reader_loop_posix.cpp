// The reader's loop on a POSIX system (Linux: PR_SET_PDEATHSIG): a job
// in, the decoder run on its file with a game library of its own that has
// no display, the rows into the buffer and the answer out.
#include "reader_loop.h"

#include "busy_wait.h"
#include "confine.h"
#include "helper_signals.h"
#include "pixel_format.h"
#include "reader_process.h"
#include "rows_buffer.h"
#include "wire.h"

#include <allegro.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// For this long after an answer the next job is looked for without
// sleeping: a file that has just changed is likely to change again soon
// (a program writing it picture after picture, each within a frame or so
// of the last), and the program's send to a sleeping reader waits for
// its wake-up (busy_wait.h). Past it, the reader sleeps until a job comes.
constexpr long long next_job_spin_us = 5000;

// What the CPU budget's signal sends, made ready before each file.
int answer_sock = -1;
wire_answer too_long_answer;
volatile std::sig_atomic_t decoding = 0;

void on_budget_spent(int)
{
    if (!decoding) return;
    // sendmsg, as every answer goes: the one call a confined reader sends by.
    iovec io = {&too_long_answer, sizeof too_long_answer};
    msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    sendmsg(answer_sock, &m, MSG_NOSIGNAL);
    _exit(0);
}

double cpu_seconds()
{
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The kernel's SIGXCPU ends a read that has taken its budget from now.
void cpu_budget_from_now()
{
    rlimit r = {};
    getrlimit(RLIMIT_CPU, &r);
    r.rlim_cur = rlim_t(cpu_seconds()) + 1 + reader_budget_s;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_cur > r.rlim_max) r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_CPU, &r);
}

void copy_text(char *to, std::size_t n, const char *from)
{
    std::memset(to, 0, n);
    if (from) std::strncpy(to, from, n - 1);
}

bool known_depth(int depth) { return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32; }

void describe(wire_answer &a, bmp_reason why, const bmp_info &info, const RGB *pal, BITMAP *image,
              unsigned char *rows)
{
    a.why = why;
    // A file refused once its header was read still has the header's facts.
    if (!info.header) return;
    a.colour = info.colour;
    a.top_down = info.top_down;
    a.rewritten = info.rewritten;
    a.size_fault = info.size_fault;
    a.width = info.width;
    a.height = info.height;
    a.bits = info.bits;
    a.header_size = info.header_size;
    copy_text(a.header, sizeof a.header, info.header);
    copy_text(a.compression, sizeof a.compression, info.compression);
    copy_text(a.stream, sizeof a.stream, info.stream);
    std::memset(a.profile, 0, sizeof a.profile);   // no stray bytes past its end
    std::memcpy(a.profile, info.profile, strnlen(info.profile, sizeof a.profile - 1));
    if (why != bmp_reason::none || !image) return;
    for (int k = 0; k < 256; k++) {
        a.palette[k][0] = pal[k].r;
        a.palette[k][1] = pal[k].g;
        a.palette[k][2] = pal[k].b;
        a.palette[k][3] = pal[k].filler;
    }
    const int depth = bitmap_color_depth(image);
    if (image->w < 1 || image->h < 1 || image->w > wire_side_max || image->h > wire_side_max ||
        !known_depth(depth) || !rows) {
        a.why = bmp_reason::reader_failed;
        return;
    }
    const std::size_t row = std::size_t(image->w) * std::size_t((depth + 7) / 8);
    for (int y = 0; y < image->h; y++) std::memcpy(rows + std::size_t(y) * row, image->line[y], row);
    a.w = std::uint32_t(image->w);
    a.h = std::uint32_t(image->h);
    a.depth = std::uint32_t(depth);
    a.pitch = std::uint32_t(row);
}

// The next message (as wire_receive gives it), looked for without sleeping
// for a while after an answer.
ssize_t next_job(int sock, wire_job &j, int (&fds)[wire_fds_max], bool answered)
{
    if (answered && busy_wait_pays()) {
        const long long until = busy_wait_now_us() + next_job_spin_us;
        for (;;) {
            const ssize_t n = wire_receive(sock, &j, sizeof j, fds, false);
            if (n >= 0 || errno != EAGAIN) return n;
            if (busy_wait_now_us() >= until) break;
            sched_yield();
        }
    }
    return wire_receive(sock, &j, sizeof j, fds, true);
}

// One file through the decoder, as a job does (its rows into the buffer,
// once there is one), so that what a first read would pay once, the heap's
// pages among it, is paid before any job. The file stays open for the next.
void warm_up(int fd, bmp_decoder &decoder, unsigned char *rows)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    image_file f;
    f.handle = fd;
    f.size = std::uint64_t(st.st_size);
    PALETTE pal = {};
    BITMAP *image = nullptr;
    bmp_info info{};
    const bmp_reason why = bmp_load(f, decoder, pal, &image, &info);
    wire_answer a;
    std::memset(&a, 0, sizeof a);
    describe(a, why, info, pal, image, rows);
    destroy_bitmap(image);
    f.handle = -1;
}

}  // namespace

void reader_main(int sock, pid_t parent, int warm_up_fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    const rlimit memory = {reader_memory_max, reader_memory_max}, no_core = {0, 0};
    setrlimit(RLIMIT_DATA, &memory);
    setrlimit(RLIMIT_CORE, &no_core);
    helper_plain_signals();
    if (install_allegro(SYSTEM_NONE, &errno, nullptr) != 0) _exit(1);
    set_color_depth(32);
    set_color_conversion(COLORCONV_TOTAL);
    helper_plain_signals();   // whatever the library took
    answer_sock = sock;
    struct sigaction sa = {};
    sa.sa_handler = on_budget_spent;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXCPU, &sa, nullptr);
    bmp_decoder decoder;
    bmp_colour_budget_on(decoder.work);
    warm_up(warm_up_fd, decoder, nullptr);

    // Set up: confined from here on, before any file of the program's.
    busy_wait_pays();   // asked now: the filter refuses the call it makes
    confine_reader(sock);

    unsigned char *rows = nullptr;
    bool answered = false;
    for (;;) {
        wire_job j;
        std::memset(&j, 0, sizeof j);
        int fds[wire_fds_max];
        const ssize_t n = next_job(sock, j, fds, answered);
        answered = false;
        if (n <= 0) _exit(0);   // the program has gone
        if (n == ssize_t(sizeof j) && j.kind == wire_job_buffer) {
            if (rows) munmap(rows, wire_rows_size);
            rows = fds[0] >= 0 ? rows_buffer_map(fds[0]) : nullptr;
            // Its pages made now rather than by the first picture.
            if (rows) std::memset(rows, 0, wire_rows_size);
            if (fds[1] >= 0) close(fds[1]);
            // And the first picture's other costs too, at the program's pixel format.
            if (pixel_format_take(j.format)) warm_up(warm_up_fd, decoder, rows);
            continue;
        }
        if (fds[1] >= 0) close(fds[1]);
        wire_answer a;
        std::memset(&a, 0, sizeof a);
        a.id = j.id;
        if (n != ssize_t(sizeof j) || j.kind != wire_job_file || fds[0] < 0 || !pixel_format_take(j.format)) {
            if (fds[0] >= 0) close(fds[0]);
            a.why = bmp_reason::read_failed;
        } else {
            too_long_answer = a;
            too_long_answer.why = bmp_reason::too_long;
            too_long_answer.ends = 1;
            cpu_budget_from_now();
            decoding = 1;
            image_file f;
            f.handle = fds[0];
            f.size = j.size;
            PALETTE pal = {};
            BITMAP *image = nullptr;
            bmp_info info{};
            bmp_reason why;
            try {
                why = bmp_load(f, decoder, pal, &image, &info);
            } catch (const std::bad_alloc &) {
                why = bmp_reason::too_large;   // and the program replaces this reader
            }
            describe(a, why, info, pal, image, rows);
            destroy_bitmap(image);
            decoding = 0;
        }
        // A colour transform cut short leaves LittleCMS anywhere: a fresh
        // reader for the next file, which the program is told of.
        a.ends = bmp_colour_spent(decoder.work);
        if (!wire_send(sock, &a, sizeof a, nullptr, 0, true)) _exit(0);
        if (a.ends) _exit(0);
        answered = true;
    }
}
