// Preloaded into the program under test: it wraps glXSwapBuffers to count
// the frames the program presents and, at chosen frames, reads the frame
// back, records the resident memory, runs a shell command or presses Escape
// through XTest, so the tests can steer the real binary frame by frame. It
// also counts the program's reads of its image file, its reader
// processes' included, and tells what each texture it uploads holds.
//
// Set through the environment (all optional):
//   PROBE_OUT     directory for what the probe writes (default ".")
//   PROBE_SNAP    frames to read back, e.g. "1,2,1080": frame-00001.ppm ...
//   PROBE_RSS     frames whose resident memory goes to rss.txt ("frame kB"),
//                 its peak so far to hwm.txt ("frame kB") and whose heap in
//                 use goes to heap.txt ("frame bytes")
//   PROBE_READS   frames whose count of pread calls on the image file so
//                 far goes to reads.txt ("frame calls")
//   PROBE_RUN     "N:command" pairs joined by ";;", run at the end of frame N
//   PROBE_ESC     frame during which Escape goes down and stays down
//   PROBE_ESC_UNTIL colours as textures.txt gives them, or "!" and colours:
//                 Escape goes down no earlier than PROBE_ESC, in the first
//                 frame drawn with a texture of just these colours (of
//                 other colours), and that frame is read back (a picture
//                 that comes late on a loaded machine is waited for,
//                 however many frames that takes)
//   PROBE_COUNT_FROM colours as textures.txt gives them: frames are counted
//                 (and so read back, given commands, sampled, ended by
//                 Escape) only from the first one drawn with a texture of
//                 just these colours, however late on a loaded machine that
//                 picture comes; those before it are presented, no more
//   PROBE_TIMES   "1": every frame's presentation time to times.txt at exit
//   PROBE_TEXTURES "1": for every 2D texture's level 0 uploaded, a line in
//                 textures.txt: the frames presented so far and its
//                 distinct colours as RRGGBB, sorted (the first 16 only,
//                 then "+"); and in texture-digests.txt the frames
//                 presented so far and a digest of all its texels, which
//                 tells one picture of those colours from another
// At frame 1 it writes context.txt: "direct" or "indirect", how GLX renders.
// At exit it writes frames.txt with the number of frames presented, if any.

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

using swap_fn = void (*)(Display *, GLXDrawable);

std::string out_dir = ".";
std::set<long> snap_frames, rss_frames, read_frames;
std::map<long, std::string> run_at;
long esc_frame = -1;
bool keep_times = false;
bool keep_textures = false;
std::string esc_until;         // the colours Escape waits for (or waits to see go), if any
std::string count_from;        // the colours of the picture frames are counted from, if any
bool counting = true;          // whether frames are counted yet
std::string texture_colours;   // those of the texture uploaded last
bool escape_pressed = false;
std::vector<double> times;
long frames = 0;
// Made before main, so the processes the program forks share it.
std::atomic<long> *image_reads = nullptr;
static_assert(std::atomic<long>::is_always_lock_free, "shared between processes");
// The program's own pid: in any other process that shares the count, a
// reader, every file is the image the program handed it, and a reader may
// not look its name up.
pid_t program = 0;
const char image_name[] = CUBOIDE_IMAGE_NAME;   // the program's image, in its working directory
Display *keys = nullptr;   // our own connection, for XTest
KeyCode escape = 0;
const int escape_index = 59;   // the library's KEY_ESC

std::set<long> frame_list(const char *s)
{
    std::set<long> out;
    while (s && *s) {
        char *end;
        long n = std::strtol(s, &end, 10);
        if (end == s) break;
        out.insert(n);
        s = *end ? end + 1 : end;
    }
    return out;
}

std::string path(const char *name) { return out_dir + "/" + name; }

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whether the texture in use is the one Escape waits for.
bool awaited_texture()
{
    if (esc_until[0] != '!') return texture_colours == esc_until;
    return !texture_colours.empty() && texture_colours != esc_until.substr(1);
}

// Called from the hooks: by then every global here is constructed.
void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (const char *d = std::getenv("PROBE_OUT")) out_dir = d;
    snap_frames = frame_list(std::getenv("PROBE_SNAP"));
    rss_frames = frame_list(std::getenv("PROBE_RSS"));
    read_frames = frame_list(std::getenv("PROBE_READS"));
    if (const char *e = std::getenv("PROBE_ESC")) esc_frame = std::atol(e);
    if (const char *t = std::getenv("PROBE_TIMES")) keep_times = *t == '1';
    if (const char *t = std::getenv("PROBE_TEXTURES")) keep_textures = *t == '1';
    if (const char *c = std::getenv("PROBE_ESC_UNTIL")) esc_until = c;
    if (const char *c = std::getenv("PROBE_COUNT_FROM")) {
        count_from = c;
        counting = false;
    }
    if (const char *r = std::getenv("PROBE_RUN")) {
        std::string all = r;
        for (size_t at = 0; at < all.size();) {
            size_t next = all.find(";;", at);
            std::string item = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
            size_t colon = item.find(':');
            if (colon != std::string::npos) run_at[std::atol(item.c_str())] = item.substr(colon + 1);
            at = next == std::string::npos ? all.size() : next + 2;
        }
    }
    if (keep_times) times.reserve(1 << 20);
}

// The reads are counted only when a test asks: readlink costs. Plain
// data only here: the globals above may not be constructed yet.
__attribute__((constructor)) void count_reads()
{
    const char *asked = std::getenv("PROBE_READS");
    if (!asked || !*asked) return;
    // The program's count is kept in a file of the output directory, so
    // that the readers' spawner, started as a program of its own, counts
    // in it too; any other command keeps its own, as a fork would not.
    const bool first = !std::getenv("PROBE_READS_SHARED");
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const char *base = n > 0 ? std::strrchr(self, '/') : nullptr;
    if (!first && !(base && std::strcmp(base + 1, "cuboide-reader") == 0)) {
        void *page = mmap(nullptr, sizeof *image_reads, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) image_reads = new (page) std::atomic<long>(0);
        return;
    }
    const char *dir = std::getenv("PROBE_OUT");
    char name[4096];
    std::snprintf(name, sizeof name, "%s/reads.count", dir && *dir ? dir : ".");
    const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC | (first ? O_TRUNC : 0), 0600);
    if (fd < 0 || ftruncate(fd, sizeof *image_reads) != 0) return;
    void *page = mmap(nullptr, sizeof *image_reads, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (page == MAP_FAILED) return;
    if (first) program = getpid();
    image_reads = first ? new (page) std::atomic<long>(0) : static_cast<std::atomic<long> *>(page);
    if (first) setenv("PROBE_READS_SHARED", "1", 1);
}

// Only a process that presented frames writes anything: the preload also
// reaches the commands the tests start around the program.
__attribute__((destructor)) void finish()
{
    if (frames == 0) return;
    if (keys) {
        XTestFakeKeyEvent(keys, escape, False, 0);
        XSync(keys, False);
    }
    if (FILE *f = std::fopen(path("frames.txt").c_str(), "w")) {
        std::fprintf(f, "%ld\n", frames);
        std::fclose(f);
    }
    if (keep_times) {
        if (FILE *f = std::fopen(path("times.txt").c_str(), "w")) {
            for (double t : times) std::fprintf(f, "%.9f\n", t);
            std::fclose(f);
        }
    }
}

// The back buffer, bottom row first, as a binary PPM (top row first).
void snapshot(long frame)
{
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    const int w = vp[2], h = vp[3];
    std::vector<unsigned char> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    GLint align;
    glGetIntegerv(GL_PACK_ALIGNMENT, &align);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, align);

    char name[64];
    std::snprintf(name, sizeof name, "frame-%05ld.ppm", frame);
    if (FILE *f = std::fopen(path(name).c_str(), "wb")) {
        std::fprintf(f, "P6\n%d %d\n255\n", w, h);
        for (int y = h - 1; y >= 0; y--)
            std::fwrite(px.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3, 1,
                        static_cast<size_t>(w) * 3, f);
        std::fclose(f);
    }
}

void record_context(Display *dpy)
{
    if (FILE *f = std::fopen(path("context.txt").c_str(), "w")) {
        std::fprintf(f, "%s\n", glXIsDirect(dpy, glXGetCurrentContext()) ? "direct" : "indirect");
        std::fclose(f);
    }
}

void record(const char *name, long frame, long value)
{
    if (FILE *f = std::fopen(path(name).c_str(), "a")) {
        std::fprintf(f, "%ld %ld\n", frame, value);
        std::fclose(f);
    }
}

void record_rss(long frame)
{
    long kb = -1, peak = -1;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
            if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
        }
        std::fclose(f);
    }
    record("rss.txt", frame, kb);
    record("hwm.txt", frame, peak);
    // The heap in use, free of the allocator's and the driver's swings.
    if (FILE *f = std::fopen(path("heap.txt").c_str(), "a")) {
        std::fprintf(f, "%ld %zu\n", frame, mallinfo2().uordblks);
        std::fclose(f);
    }
}

// Escape goes to the window under the pointer, the program's, and stays
// down until the program ends. The library's input thread cannot read it
// while the display lock is held around the swap, so this runs from the
// frame's glFlush and waits there until the key state shows it: the program
// then leaves after exactly this frame.
void press_escape()
{
    keys = XOpenDisplay(nullptr);
    if (!keys) return;
    escape = XKeysymToKeycode(keys, XK_Escape);
    XTestFakeMotionEvent(keys, -1, 320, 240, 0);
    XTestFakeKeyEvent(keys, escape, True, 0);
    XSync(keys, False);

    auto *key = static_cast<volatile char *>(dlsym(RTLD_DEFAULT, "key"));
    for (int waited = 0; key && !key[escape_index] && waited < 5000; waited++) {
        timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

// Whether fd is open on a file of the image's name.
bool is_image(int fd)
{
    if (getpid() != program) return true;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    const char *base = std::strrchr(target, '/');
    return base && std::strcmp(base + 1, image_name) == 0;
}

template <class Fn> Fn next(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

// A frame's command, run by the shell to its end. Not by system(), which
// ignores SIGINT and SIGQUIT in the program while the command runs and for
// a moment after it: a test that signals the program once the command has
// had its effect would find the signal lost. Here the program takes every
// signal as it would without the probe, and the shell starts with the
// program's own dispositions and mask. True if the command succeeded.
bool run_command(const std::string &command)
{
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // Reaped by the program itself (SIGCHLD ignored, or a wait for any
        // child): it has ended, how is not known.
        if (errno != EINTR) return true;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
    static auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    if (image_reads && is_image(fd)) ++*image_reads;
    return real(fd, buf, n, at);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t n, off64_t at)
{
    static auto real = next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
    if (image_reads && is_image(fd)) ++*image_reads;
    return real(fd, buf, n, at);
}

extern "C" void glXSwapBuffers(Display *dpy, GLXDrawable drawable)
{
    static swap_fn real = reinterpret_cast<swap_fn>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
    setup();
    if (!counting) {
        real(dpy, drawable);
        return;
    }
    frames++;
    if (frames == 1) record_context(dpy);
    if (snap_frames.count(frames)) snapshot(frames);
    real(dpy, drawable);
    if (keep_times) times.push_back(now());
    if (rss_frames.count(frames)) record_rss(frames);
    if (image_reads && read_frames.count(frames)) record("reads.txt", frames, image_reads->load());
    auto run = run_at.find(frames);
    if (run != run_at.end() && !run_command(run->second))
        std::fprintf(stderr, "probe: frame %ld: command failed: %s\n", frames, run->second.c_str());
}

// What the texture just uploaded holds, read back from the library in one
// form whatever form it was given in.
extern "C" void glTexImage2D(GLenum target, GLint level, GLint internal, GLsizei w, GLsizei h, GLint border,
                             GLenum format, GLenum type, const void *pixels)
{
    static auto real = reinterpret_cast<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum,
                                                 const void *)>(dlsym(RTLD_NEXT, "glTexImage2D"));
    real(target, level, internal, w, h, border, format, type, pixels);
    setup();
    if ((!keep_textures && esc_until.empty() && count_from.empty()) || target != GL_TEXTURE_2D || level != 0 ||
        w <= 0 || h <= 0)
        return;
    std::vector<unsigned char> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    GLint align;
    glGetIntegerv(GL_PACK_ALIGNMENT, &align);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, align);
    std::set<unsigned long> colours;
    unsigned long long digest = 14695981039346656037ull;   // FNV-1a
    for (size_t i = 0; i < px.size(); i += 3) {
        colours.insert((static_cast<unsigned long>(px[i]) << 16) | (static_cast<unsigned long>(px[i + 1]) << 8) |
                       px[i + 2]);
        for (size_t k = i; k < i + 3; k++) digest = (digest ^ px[k]) * 1099511628211ull;
    }
    texture_colours.clear();
    int n = 0;
    for (unsigned long c : colours) {
        char text[16];
        if (n++ == 16) {
            texture_colours += " +";
            break;
        }
        std::snprintf(text, sizeof text, " %06lx", c);
        texture_colours += text;
    }
    texture_colours.erase(0, 1);
    if (!counting && texture_colours == count_from) counting = true;
    if (!keep_textures) return;
    if (FILE *f = std::fopen(path("textures.txt").c_str(), "a")) {
        std::fprintf(f, "%ld %s\n", frames, texture_colours.c_str());
        std::fclose(f);
    }
    if (FILE *f = std::fopen(path("texture-digests.txt").c_str(), "a")) {
        std::fprintf(f, "%ld %016llx\n", frames, digest);
        std::fclose(f);
    }
}

extern "C" void glFlush()
{
    static auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "glFlush"));
    real();
    setup();
    const bool due = esc_until.empty() ? frames + 1 == esc_frame
                                       : esc_frame > 0 && frames + 1 >= esc_frame && awaited_texture();
    if (due && !escape_pressed) {
        escape_pressed = true;
        if (!esc_until.empty()) snap_frames.insert(frames + 1);
        press_escape();
    }
}
