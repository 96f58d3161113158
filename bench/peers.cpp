// Times one change's whole job, a BMP file on disk to a 128x128
// nearest-neighbour picture in memory, through the program's own path (the
// reader process) and through its peers in this one process: the same
// decoder in-process, stb_image, SDL2_image and the game library's
// load_bitmap; and the floor of an exchange between two processes. It is
// steered by bench/peers.py, one command a line on stdin, one answer a line
// on stdout:
//   run <contender> <jobs> <file>   ok <µs a job, mean over the jobs> | refused <why>
//   pick <contender> <file> <out>   ok, the 128x128 picture written to out as RGB
//   floor <jobs>                    ok <µs for a 64 KB answer with a descriptor passed>
//   readers                         ok <each reader's Seccomp mode from /proc, or ->
// It asserts nothing; the benchmark's table is made from its answers.

#include <allegro.h>
#include <SDL.h>
#include <SDL_image.h>
#include <stb_image.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bmp/decoder.h"
#include "reader/reader_process.h"
#include "system/image_file.h"

namespace {

constexpr int side = 128;                                   // the picture every job ends in
constexpr std::size_t floor_answer = std::size_t(side) * side * 4;   // as the reader's RGBA answer was

struct bitmap_deleter {
    void operator()(BITMAP *b) const { destroy_bitmap(b); }
};
using bitmap_ptr = std::unique_ptr<BITMAP, bitmap_deleter>;

// What a job leaves: the 128x128 picture, RGB, top row first.
using rgb = std::vector<unsigned char>;

double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) * 1e-3;
}

// ---------------------------------------------------------------- the contenders
// Each does the whole job; an empty string once its picture is made,
// else why it is refused.

void rgb_of(BITMAP *b, rgb *out)
{
    if (!out) return;
    out->resize(std::size_t(side) * side * 3);
    unsigned char *p = out->data();
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            const int c = getpixel(b, x, y);
            *p++ = static_cast<unsigned char>(getr32(c));
            *p++ = static_cast<unsigned char>(getg32(c));
            *p++ = static_cast<unsigned char>(getb32(c));
        }
}

// As the program makes its square of a picture.
std::string square_of(BITMAP *image, rgb *out)
{
    bitmap_ptr square(create_bitmap(side, side));
    if (!square) return "no memory for the square";
    stretch_blit(image, square.get(), 0, 0, image->w, image->h, 0, 0, side, side);
    rgb_of(square.get(), out);
    return "";
}

std::string reason(bmp_reason why)
{
    const char *text = bmp_text(why);
    return text ? text : "refused";
}

// The program's path: the file opened and handed to the reader process,
// its answer waited for, then the square.
std::string through_reader(const char *path, rgb *out)
{
    image_file f;
    if (const char *why = image_open(path, f)) return why;
    reader_send(f);
    PALETTE pal;
    BITMAP *image = nullptr;
    bmp_reason why = bmp_reason::none;
    if (!reader_take(reader_until_answered, why, pal, &image)) return "not answered";
    bitmap_ptr kept(image);
    if (why != bmp_reason::none) return reason(why);
    if (!image) return "no bitmap";
    return square_of(image, out);
}

bmp_decoder decoder;   // kept from job to job, as the reader keeps its own

std::string in_process(const char *path, rgb *out)
{
    image_file f;
    if (const char *why = image_open(path, f)) return why;
    PALETTE pal;
    BITMAP *image = nullptr;
    const bmp_reason why = bmp_load(f, decoder, pal, &image);
    bitmap_ptr kept(image);
    if (why != bmp_reason::none) return reason(why);
    return square_of(image, out);
}

std::string game_library(const char *path, rgb *out)
{
    PALETTE pal;
    bitmap_ptr image(load_bitmap(path, pal));
    if (!image) return "load_bitmap refused it";
    return square_of(image.get(), out);
}

std::string stb(const char *path, rgb *out)
{
    int w = 0, h = 0, n = 0;
    std::unique_ptr<unsigned char, void (*)(void *)> pixels(stbi_load(path, &w, &h, &n, 3), stbi_image_free);
    if (!pixels) return std::string("stbi_load: ") + stbi_failure_reason();
    rgb square(std::size_t(side) * side * 3);
    unsigned char *p = square.data();
    for (int y = 0; y < side; y++) {
        const unsigned char *row = pixels.get() + std::size_t(y * h / side) * std::size_t(w) * 3;
        for (int x = 0; x < side; x++, p += 3) std::memcpy(p, row + std::size_t(x * w / side) * 3, 3);
    }
    if (out) *out = std::move(square);
    return "";
}

using surface_ptr = std::unique_ptr<SDL_Surface, void (*)(SDL_Surface *)>;

// The same nearest-neighbour pick as stb's, into a square of the format
// IMG_Load gave (SDL_BlitScaled cannot scale a palette image into RGB),
// which SDL's own blitters then make RGB.
std::string sdl(const char *path, rgb *out)
{
    surface_ptr image(IMG_Load(path), SDL_FreeSurface);
    if (!image) return std::string("IMG_Load: ") + IMG_GetError();
    SDL_Surface *s = image.get();
    surface_ptr sampled(SDL_CreateRGBSurfaceWithFormat(0, side, side, s->format->BitsPerPixel, s->format->format),
                       SDL_FreeSurface);
    if (!sampled) return std::string("SDL_CreateRGBSurfaceWithFormat: ") + SDL_GetError();
    if (s->format->palette) SDL_SetPaletteColors(sampled->format->palette, s->format->palette->colors, 0,
                                                 s->format->palette->ncolors);
    if (SDL_LockSurface(s) != 0) return std::string("SDL_LockSurface: ") + SDL_GetError();
    const std::size_t bytes = s->format->BytesPerPixel;
    for (int y = 0; y < side; y++) {
        const unsigned char *row =
            static_cast<const unsigned char *>(s->pixels) + std::size_t(y * s->h / side) * std::size_t(s->pitch);
        unsigned char *to = static_cast<unsigned char *>(sampled->pixels) + std::size_t(y) * std::size_t(sampled->pitch);
        for (int x = 0; x < side; x++) std::memcpy(to + std::size_t(x) * bytes, row + std::size_t(x * s->w / side) * bytes, bytes);
    }
    SDL_UnlockSurface(s);
    surface_ptr square(SDL_ConvertSurfaceFormat(sampled.get(), SDL_PIXELFORMAT_RGB24, 0), SDL_FreeSurface);
    if (!square) return std::string("SDL_ConvertSurfaceFormat: ") + SDL_GetError();
    if (out) {
        out->resize(std::size_t(side) * side * 3);
        for (int y = 0; y < side; y++)
            std::memcpy(out->data() + std::size_t(y) * side * 3,
                        static_cast<unsigned char *>(square->pixels) + std::size_t(y) * std::size_t(square->pitch),
                        std::size_t(side) * 3);
    }
    return "";
}

// ---------------------------------------------------------------- the readers, seen from outside

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d) return kids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/children");
        pid_t k;
        while (in >> k) kids.push_back(k);
    }
    closedir(d);
    return kids;
}

pid_t floor_peer = -1;   // the floor's other process, no reader

// Every process below this one but the floor's: the spawner and its readers.
std::vector<pid_t> helpers()
{
    std::vector<pid_t> all, todo = children_of(getpid());
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        if (p == floor_peer) continue;
        all.push_back(p);
        for (pid_t k : children_of(p)) todo.push_back(k);
    }
    return all;
}

// A file of /proc/<pid>/, or "" when it cannot be read: a helper may be
// gone between being listed and being read, and a stream would throw then.
std::string proc_file(pid_t pid, const char *file)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, std::size_t(n));
    close(fd);
    return all;
}

// A field of /proc/<pid>/status or io, or "" when it cannot be read.
std::string proc_field(pid_t pid, const char *file, const char *field)
{
    std::istringstream in(proc_file(pid, file));
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, want.size(), want) == 0) {
            std::istringstream rest(line.substr(want.size()));
            std::string v;
            rest >> v;
            return v;
        }
    return "";
}

char state_of(pid_t pid)
{
    const std::string all = proc_file(pid, "stat");
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? 'X' : all[close + 2];
}

// Bytes each helper has read from files so far: the reader that read the
// last file is the one whose count grew.
std::vector<std::pair<pid_t, long long>> reads_so_far()
{
    std::vector<std::pair<pid_t, long long>> got;
    for (pid_t p : helpers()) {
        const std::string v = proc_field(p, "io", "rchar");
        got.push_back({p, v.empty() ? -1 : std::atoll(v.c_str())});
    }
    return got;
}

// Waits until every helper is asleep (in a receive, waiting for work) and
// there are at least as many as ever seen so: a reader that is being made
// ready has finished, as between two changes of a file in the program.
// Two seconds at most, a guard against a helper that never sleeps. Tends
// the readers meanwhile, as the program's file thread does after each
// refresh.
void settle()
{
    static std::size_t seen = 0;
    const double until = now_us() + 2e6;
    for (;;) {
        reader_tend();
        std::size_t live = 0;
        bool asleep = true;
        for (pid_t p : helpers()) {
            const char s = state_of(p);
            if (s == 'Z' || s == 'X') continue;
            live++;
            asleep = asleep && s == 'S';
        }
        if ((asleep && live >= seen) || now_us() > until) {
            seen = std::max(seen, live);
            return;
        }
        usleep(500);
    }
}

// The reader that read `path` last, as the OOM killer would pick it: found
// by a read of it, killed while idle, and waited for until it is gone.
std::string kill_idle_reader(const char *path)
{
    const auto before = reads_so_far();
    if (std::string why = through_reader(path, nullptr); !why.empty()) return why;
    const auto after = reads_so_far();
    pid_t victim = -1;
    for (const auto &[pid, n] : after)
        for (const auto &[was, m] : before)
            if (pid == was && n > m && m >= 0) victim = pid;
    if (victim < 0) return "no reader found to kill";
    if (kill(victim, SIGKILL) != 0) return std::string("kill: ") + std::strerror(errno);
    while (state_of(victim) != 'Z' && state_of(victim) != 'X') usleep(200);   // the event: it is dead
    return "";
}

// ---------------------------------------------------------------- the exchange's floor

int floor_socket = -1;

bool send_fd(int sock, const void *msg, std::size_t n, int fd)
{
    iovec io = {const_cast<void *>(msg), n};
    msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    return sendmsg(sock, &m, MSG_NOSIGNAL) == ssize_t(n);
}

ssize_t receive_fd(int sock, void *msg, std::size_t n, int *fd)
{
    iovec io = {msg, n};
    msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t r = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    *fd = -1;
    if (r >= 0)
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
    return r;
}

// A process that answers each small job, which brings a descriptor, with
// 64 KB: the least a job sent to another process and its picture back can cost.
void start_floor()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    floor_peer = fork();
    if (floor_peer == 0) {   // only its socket: the readers' sockets stay the program's
        if (pair[1] != 3) {
            dup2(pair[1], 3);
            pair[1] = 3;
        }
        close_range(4, ~0u, 0);
        static unsigned char answer[floor_answer];
        for (;;) {
            unsigned char job[16];
            int fd;
            if (receive_fd(pair[1], job, sizeof job, &fd) <= 0) _exit(0);
            if (fd >= 0) close(fd);
            answer[0]++;
            if (send(pair[1], answer, sizeof answer, MSG_NOSIGNAL) != ssize_t(sizeof answer)) _exit(0);
        }
    }
    close(pair[1]);
    floor_socket = floor_peer > 0 ? pair[0] : -1;
}

std::string floor_job(int fd)
{
    static unsigned char answer[floor_answer];
    const unsigned char job[16] = {};
    int got_fd;
    if (floor_socket < 0 || !send_fd(floor_socket, job, sizeof job, fd)) return "no floor process";
    if (receive_fd(floor_socket, answer, sizeof answer, &got_fd) != ssize_t(sizeof answer)) return "short answer";
    return "";
}

// ---------------------------------------------------------------- commands

using contender = std::string (*)(const char *, rgb *);

contender named(const std::string &name)
{
    if (name == "reader") return through_reader;
    if (name == "inprocess") return in_process;
    if (name == "stb") return stb;
    if (name == "sdl") return sdl;
    if (name == "allegro") return game_library;
    return nullptr;
}

// Mean µs a job over `jobs` jobs, or why the file is refused. The
// replacements' own steps before each job (a read started and abandoned by
// the job's own; its idle reader killed) are what the job meets, so the
// abandoned read is timed and the kill, made before, is not.
std::string run(const std::string &name, int jobs, const char *path, double *us)
{
    const bool abandoned = name == "abandoned", killed = name == "killed", settled = name == "settled";
    const contender c = abandoned || killed || settled ? through_reader : named(name);
    if (!c) return "no such contender";
    double total = 0;
    for (int k = 0; k < jobs; k++) {
        if (abandoned || killed || settled) settle();
        if (killed)
            if (std::string why = kill_idle_reader(path); !why.empty()) return why;
        const double begun = now_us();
        if (abandoned) {   // a read of it in progress, then the newer file
            image_file f;
            if (const char *why = image_open(path, f)) return why;
            reader_send(f);
        }
        const std::string why = c(path, nullptr);
        total += now_us() - begun;
        // As the program's file thread does after each answer, untimed.
        if (c == through_reader) reader_tend();
        if (!why.empty()) {
            *us = total / (k + 1);
            return why;
        }
    }
    *us = total / jobs;
    return "";
}

std::string readers_seccomp()
{
    settle();   // the spare made, if a job's reader was replaced
    std::string all;
    for (pid_t p : helpers()) {
        const std::string mode = proc_field(p, "status", "Seccomp");
        all += (all.empty() ? "" : ",") + (mode.empty() ? std::string("-") : mode);
    }
    return all.empty() ? "-" : all;
}

void answer(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "cuboide_peers: %s: %s\n", what, allegro_error);
    std::exit(1);
}

}  // namespace

int main()
{
    reader_start();   // as the program does, before any library
    start_floor();
    if (install_allegro(SYSTEM_NONE, &errno, nullptr) != 0) fail("cannot start Allegro");
    set_color_depth(32);   // the program's screen depth
    set_color_conversion(COLORCONV_TOTAL);

    char buf[4096];
    while (std::fgets(buf, sizeof buf, stdin)) {
        std::istringstream in(buf);
        std::string cmd, name, path, out;
        in >> cmd;
        if (cmd == "run") {
            int jobs = 0;
            in >> name >> jobs >> path;
            double us = 0;
            const std::string why = jobs > 0 ? run(name, jobs, path.c_str(), &us) : "no jobs";
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", us);
            answer(why.empty() ? std::string("ok ") + text : "refused " + why + " (after " + text + " us)");
        } else if (cmd == "pick") {
            in >> name >> path >> out;
            const contender c = named(name);
            rgb picture;
            const std::string why = c ? c(path.c_str(), &picture) : "no such contender";
            std::ofstream to(out, std::ios::binary);
            to.write(reinterpret_cast<const char *>(picture.data()), std::streamsize(picture.size()));
            answer(why.empty() && to ? "ok" : "refused " + why);
        } else if (cmd == "floor") {
            int jobs = 0;
            in >> jobs;
            const int fd = dup(0);   // the descriptor passed with each job
            const double begun = now_us();
            std::string why = jobs > 0 ? "" : "no jobs";
            for (int k = 0; k < jobs && why.empty(); k++) why = floor_job(fd);
            const double us = (now_us() - begun) / (jobs > 0 ? jobs : 1);
            close(fd);
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", us);
            answer(why.empty() ? std::string("ok ") + text : "refused " + why);
        } else if (cmd == "readers") {
            answer("ok " + readers_seccomp());
        } else {
            answer("refused unknown command " + cmd);
        }
    }
    if (floor_socket >= 0) close(floor_socket);
    if (floor_peer > 0) waitpid(floor_peer, nullptr, 0);
    reader_stop();
    return 0;
}
END_OF_MAIN()
