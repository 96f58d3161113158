// Preloaded into the program by the benchmark, after the frame probe: at
// the end of every frame it puts the next of two prepared images of one
// size in the image file's place, as a hard link renamed over it, so that
// the refresh after every frame finds a changed file, whole. A swap is two
// system calls whatever the image's size; writing an 805 MB image every
// frame would time the writer, not the program.
//   SWAP_IMAGES   "first.bmp:second.bmp"; the image file starts as the first
//   SWAP_TARGET   the image file
//   SWAP_TURN     optional: by turns of this many frames, the file changed
//                 after every frame of one turn and left alone in the next
//                 (frames 1 to SWAP_TURN change it)
//   SWAP_TIMES    optional: a file that gets, at exit, one line a frame:
//                 the µs its two calls took (0 where it was left alone),
//                 a person's editor's work that here falls on the frame

#include <GL/glx.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using swap_fn = void (*)(Display *, GLXDrawable);

[[noreturn]] void give_up(const char *why)
{
    std::fprintf(stderr, "swap: %s\n", why);
    std::_Exit(2);
}

std::vector<float> spent;   // µs a frame, frame 1 first
std::string times_path;

void write_times()
{
    FILE *f = std::fopen(times_path.c_str(), "w");
    if (!f) return;
    for (float us : spent) std::fprintf(f, "%.1f\n", double(us));
    std::fclose(f);
}

}  // namespace

extern "C" void glXSwapBuffers(Display *dpy, GLXDrawable drawable)
{
    static swap_fn real = reinterpret_cast<swap_fn>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
    static std::string image[2], target, staged;
    static unsigned long frame = 0, changes = 0, turn = 0;
    real(dpy, drawable);
    if (target.empty()) {
        const char *images = std::getenv("SWAP_IMAGES"), *path = std::getenv("SWAP_TARGET");
        if (!images || !path || !*path) give_up("SWAP_IMAGES and SWAP_TARGET must be set");
        const std::string both = images;
        const std::size_t colon = both.find(':');
        if (colon == std::string::npos) give_up("SWAP_IMAGES is not first:second");
        image[0] = both.substr(0, colon);
        image[1] = both.substr(colon + 1);
        target = path;
        staged = target + ".next";
        unlink(staged.c_str());
        if (const char *t = std::getenv("SWAP_TURN")) turn = std::strtoul(t, nullptr, 10);
        if (const char *t = std::getenv("SWAP_TIMES"); t && *t) {
            times_path = t;
            spent.reserve(1 << 16);
            std::atexit(write_times);
        }
    }
    const bool left_alone = turn && (frame++ / turn) % 2 == 1;
    float us = 0;
    if (!left_alone) {
        const auto begun = std::chrono::steady_clock::now();
        // The image file holds image[changes % 2]; the other takes its place.
        if (link(image[++changes % 2].c_str(), staged.c_str()) != 0) give_up("cannot link the next image");
        if (rename(staged.c_str(), target.c_str()) != 0) give_up("cannot rename the next image into place");
        us = std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - begun).count();
    }
    if (!times_path.empty()) spent.push_back(us);
}
