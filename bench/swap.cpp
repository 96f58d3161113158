// Preloaded into the program by the benchmark, after the frame probe: at
// the end of every frame it writes the next of two images of one size over
// the image file, in place, so that the refresh after every frame finds a
// changed file, whole. Both images are read once at the start; a frame's
// write is one pwrite into the page cache, a few microseconds for 48 kB.
//   SWAP_IMAGES   "first.bmp:second.bmp", the images to write in turn
//   SWAP_TARGET   the file they are written over

#include <GL/glx.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using swap_fn = void (*)(Display *, GLXDrawable);

std::vector<char> whole(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

[[noreturn]] void give_up(const char *why)
{
    std::fprintf(stderr, "swap: %s\n", why);
    std::_Exit(2);
}

}  // namespace

extern "C" void glXSwapBuffers(Display *dpy, GLXDrawable drawable)
{
    static swap_fn real = reinterpret_cast<swap_fn>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
    static std::vector<char> image[2];
    static int target = -1;
    static unsigned long frame = 0;
    real(dpy, drawable);
    if (target < 0) {
        const char *images = std::getenv("SWAP_IMAGES"), *path = std::getenv("SWAP_TARGET");
        if (!images || !path) give_up("SWAP_IMAGES and SWAP_TARGET must be set");
        std::string both = images;
        std::size_t colon = both.find(':');
        if (colon == std::string::npos) give_up("SWAP_IMAGES is not first:second");
        image[0] = whole(both.substr(0, colon));
        image[1] = whole(both.substr(colon + 1));
        if (image[0].empty() || image[0].size() != image[1].size()) give_up("the images must be of one size");
        target = open(path, O_WRONLY | O_CLOEXEC);
        if (target < 0) give_up("cannot open SWAP_TARGET");
    }
    const std::vector<char> &next = image[++frame % 2];
    if (pwrite(target, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) give_up("write failed");
}
