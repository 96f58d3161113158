// A lit, textured cuboid turning in front of a green background until
// Escape. The texture is read again from a BMP file after every frame, so
// replacing the file changes the picture while the program runs.

#include <allegro.h>
#include <alleggl.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bmp_check.h"

// The cuboid: an indexed mesh whose positions and texture coordinates share
// one index list while the face normals have their own.

struct mesh {
    const double (*vertex)[3];
    const int32_t *vidx;
    const double (*normal)[3];
    const int32_t *nidx;
    const double (*uv)[2];
    int32_t count;
};

// A corner appears once for every texture coordinate it needs.
static const double cubo_vertex[16][3] = {
    {-2.5,  2.5,  2.5}, {-2.5, -2.5, -2.5}, {-2.5, -2.5,  2.5}, {-2.5,  2.5, -2.5},
    { 2.5, -2.5,  2.5}, {-2.5, -2.5,  2.5}, { 2.5, -2.5, -2.5}, { 2.5,  2.5, -2.5},
    { 2.5,  2.5,  2.5}, {-2.5,  2.5, -2.5}, {-2.5,  2.5,  2.5}, { 2.5,  2.5, -2.5},
    { 2.5, -2.5,  2.5}, {-2.5, -2.5,  2.5}, { 2.5, -2.5, -2.5}, { 2.5,  2.5, -2.5},
};

static const double cubo_uv[16][2] = {
    {1, 1}, {0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 1}, {1, 0}, {1, 1},
    {1, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 1},
};

static const double cubo_normal[6][3] = {
    {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0},
};

// Two counter-clockwise triangles a face, in the order
// x = -2.5, y = -2.5, z = -2.5, y = 2.5, z = 2.5, x = 2.5.
static const int32_t cubo_vidx[36] = {
     0,  1,  2,   0,  3,  1,
     1,  4,  5,   1,  6,  4,
     3,  6,  1,   3,  7,  6,
     8,  9, 10,   8, 11,  9,
    12, 10, 13,  12,  8, 10,
    14,  8, 12,  14, 15,  8,
};

static const int32_t cubo_nidx[36] = {
    0, 0, 0,  0, 0, 0,
    1, 1, 1,  1, 1, 1,
    2, 2, 2,  2, 2, 2,
    3, 3, 3,  3, 3, 3,
    4, 4, 4,  4, 4, 4,
    5, 5, 5,  5, 5, 5,
};

mesh cuboide;
GLuint tex;   // the texture the next frame binds; 0 until one is made
int32_t i;

// The image, looked up in the working directory.
static const char image_name[] = "cubo0001.bmp";

struct bitmap_deleter {
    void operator()(BITMAP *b) const { destroy_bitmap(b); }
};
using bitmap_ptr = std::unique_ptr<BITMAP, bitmap_deleter>;

struct fd_closer {
    int fd;
    ~fd_closer() { if (fd >= 0) close(fd); }
};

// Start-up cannot go on without Allegro, the display or the keyboard. Each
// step starts with allegro_error cleared, so the detail is that step's own.
[[noreturn]] static void fail(const char *what, const char *detail = allegro_error)
{
    if (detail[0])
        std::fprintf(stderr, "cuboide: %s: %s\n", what, detail);
    else
        std::fprintf(stderr, "cuboide: %s\n", what);
    std::exit(1);
}

// The square frustum stretches the picture 4:3 on the 640x480 display.
static void camera()
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-1.0, 1.0, -1.0, 1.0, 1.0, 10000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

static void oggetto()
{
    // Never wrapped: the x turn is a third of it and would jump.
    static float angle1 = 0.0f;
    angle1 += 1.0f;

    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glLoadIdentity();
    glTranslatef(0, 0, -7);
    glRotatef(angle1, 0, 1, 0);
    glRotatef(static_cast<float>(angle1 / 3.0), 1, 0, 0);

    glBindTexture(GL_TEXTURE_2D, tex);
    glBegin(GL_TRIANGLES);
    for (i = 0; i < cuboide.count; i++) {
        const double *uv = cuboide.uv[cuboide.vidx[i]];
        const double *n = cuboide.normal[cuboide.nidx[i]];
        const double *v = cuboide.vertex[cuboide.vidx[i]];
        glTexCoord2f(static_cast<float>(uv[0]), static_cast<float>(uv[1]));
        glNormal3f(static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2]));
        glVertex3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
    }
    glEnd();
    glFlush();
    allegro_gl_flip();
}

// The image file as last read, kept between refreshes so that reading it
// every frame allocates nothing and an unchanged file is not decoded again.
static std::vector<unsigned char> image_bytes;

// The 128x128 image the textures are made from, kept while the file holds
// the very bytes it was made from, which are those in image_bytes. main
// lets it go before the library shuts down.
static bitmap_ptr square;

// The whole image file into image_bytes, compared with what is there a
// chunk at a time as it comes in, so that an unchanged file costs little
// more than reading it. True when there are new bytes to decode. False when
// the file holds exactly the bytes the square was made from, and the square
// stays; false too, and the square goes, when it cannot be opened or read,
// is not a regular file (a FIFO or a device could block or never end) or
// is larger than any image the check would take: those are refused before
// a byte is read, or as soon as the file grows past that.
static bool read_image()
{
    static unsigned char chunk[1 << 16];
    auto kept = std::move(square);   // back only if nothing changed
    // Looked at before it is opened too: opening a device runs its driver.
    struct stat st;
    if (stat(image_name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fd_closer f{open(image_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > bmp_max_file)
        return false;

    bool same = kept != nullptr;
    if (!same) image_bytes.clear();
    image_bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::size_t size = 0;
    for (;;) {
        ssize_t got = read(f.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        std::size_t n = static_cast<std::size_t>(got);
        if (n > bmp_max_file - size) return false;
        if (same && (n > image_bytes.size() - size || std::memcmp(image_bytes.data() + size, chunk, n) != 0)) {
            same = false;
            image_bytes.resize(size);   // what matched so far stays
        }
        if (!same) image_bytes.insert(image_bytes.end(), chunk, chunk + n);
        size += n;
    }
    if (same && size == image_bytes.size()) {
        square = std::move(kept);
        return false;
    }
    image_bytes.resize(size);
    return true;
}

// Reads the image file once, rewrites it where the reader needs that,
// checks those bytes and decodes the same bytes, so a file being rewritten
// meanwhile can never reach the decoder half-done. Nothing for a file that
// is unchanged since the square was made from it.
static bitmap_ptr load_image(RGB *pal)
{
    static std::vector<unsigned char> rewritten;
    const unsigned char *bytes;
    std::size_t size;
    if (!read_image() || bmp_prepare(image_bytes.data(), image_bytes.size(), rewritten, &bytes, &size))
        return nullptr;
    return bitmap_ptr(bmp_decode(bytes, size, pal));
}

// A new texture after every frame, from the square kept while the file is
// unchanged. An unreadable or refused file leaves the last good texture in
// place.
static void texture()
{
#ifdef CUBOIDE_TEXTURE_ONCE
    if (tex) return;   // the benchmark's floor: one texture for the whole run
#endif
#if defined CUBOIDE_NO_CACHE || defined CUBOIDE_UNCHECKED
    square.reset();   // the benchmark's refreshes that decode every frame
#endif
    PALETTE pal = {};   // the reader fills only the entries the file has
#ifdef CUBOIDE_UNCHECKED
    bitmap_ptr image(load_bitmap(image_name, pal));   // the benchmark's unchecked refresh
#else
    bitmap_ptr image = load_image(pal);   // none for an unchanged file: the square stays
#endif
    if (image) {
        square.reset(create_bitmap(128, 128));
        if (square) stretch_blit(image.get(), square.get(), 0, 0, image->w, image->h, 0, 0, 128, 128);
        image.reset();
    }
    if (!square) return;

    glDisable(GL_DITHER);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);

    // Nothing binds the replaced texture again, so it goes at once.
    GLuint old = tex;
    tex = allegro_gl_make_texture(square.get());
    if (tex) {
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    }
#ifndef CUBOIDE_UNCHECKED
    if (old && old != tex) glDeleteTextures(1, &old);
#endif
}

// The endings. A signal ends the program as Escape does: the frame in
// progress finishes, the libraries shut down outside any signal handler,
// and then the process ends by that signal. Allegro's own handlers for
// SIGINT and SIGTERM shut it down from inside the signal, wherever the frame
// is, which can abort or hang; these replace them.
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};
static bool ignored_at_start[std::size(ending_signals)];   // nohup's stay ignored
static volatile std::sig_atomic_t ending;                  // the signal, once caught

// The signal's default action, now.
static void end_by(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// A second signal, or an ending that takes longer than the watchdog allows,
// ends the process at once.
static void on_signal(int sig)
{
    if (ending) end_by(sig);
    ending = sig;
    alarm(2);
}

static void on_watchdog(int) { end_by(ending); }

static void note_ignored_signals()
{
    for (std::size_t k = 0; k < std::size(ending_signals); k++) {
        struct sigaction was = {};
        sigaction(ending_signals[k], nullptr, &was);
        ignored_at_start[k] = was.sa_handler == SIG_IGN;
    }
}

// Held while allegro_init installs its own handlers, so that a signal in
// that time waits for these.
static void hold_endings(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals) sigaddset(&set, sig);
    pthread_sigmask(how, &set, nullptr);
}

static void catch_endings()
{
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t k = 0; k < std::size(ending_signals); k++) {
        sa.sa_handler = ignored_at_start[k] ? SIG_IGN : on_signal;
        sigaction(ending_signals[k], &sa, nullptr);
    }
    sa.sa_handler = on_watchdog;
    sigaction(SIGALRM, &sa, nullptr);
}

// Losing the display ends the program at once, with one line. The library's
// shutdown would wait for ever on locks held by the thread that found out,
// so this ending skips it; write(2) because that thread may hold anything.
[[noreturn]] static void lost(const char *what, Display *d)
{
    char line[256] = "cuboide: ";
    std::size_t n = std::strlen(line);
    for (const char *part : {what, d ? DisplayString(d) : ""})
        for (; *part && n < sizeof line - 1; part++) line[n++] = *part;
    line[n++] = '\n';
    ssize_t written = write(STDERR_FILENO, line, n);
    (void)written;
    _exit(1);
}

static int on_x_io_error(Display *d) { lost("lost the display ", d); }

static XErrorHandler library_x_errors;   // AllegroGL's, which logs and ignores
static int glx_errors;                   // the GLX extension's first error code
static const int glx_bad_drawable = 2;   // GLXBadDrawable, counted from it

// The window destroyed under the program shows only as errors on the
// drawable the frames go to; everything else goes on to AllegroGL's handler.
static int on_x_error(Display *d, XErrorEvent *e)
{
    if (e->error_code == BadWindow || e->error_code == BadDrawable ||
        (glx_errors && e->error_code == glx_errors + glx_bad_drawable))
        lost("lost its window on the display ", d);
    return library_x_errors ? library_x_errors(d, e) : 0;
}

static void watch_window()
{
    int opcode, event;
    Display *d = glXGetCurrentDisplay();
    if (!d || !XQueryExtension(d, "GLX", &opcode, &event, &glx_errors)) glx_errors = 0;
    library_x_errors = XSetErrorHandler(on_x_error);
}

int main()
{
    const GLfloat light_diffuse[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    const GLfloat light_position[4] = {1.0f, 1.0f, 1.0f, 0.0f};

#ifdef M_MMAP_THRESHOLD
    // The driver takes and frees blocks of 512 kB to 1 MB every frame. Left
    // to itself glibc raises its threshold at the first such free and keeps
    // them in the heap from then on, a megabyte or two more resident for
    // good; fixed, they are mapped and given back every frame.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

    XSetIOErrorHandler(on_x_io_error);
    note_ignored_signals();
    hold_endings(SIG_BLOCK);
    allegro_error[0] = 0;
    if (allegro_init() != 0) {
        const char *display = std::getenv("DISPLAY");
        if (!display || !*display) fail("cannot start Allegro", "DISPLAY is not set");
        fail(("cannot start Allegro on the display " + std::string(display)).c_str());
    }
    catch_endings();
    hold_endings(SIG_UNBLOCK);
    allegro_error[0] = 0;
    if (install_allegro_gl() != 0) fail("cannot start AllegroGL");
    allegro_gl_clear_settings();
    allegro_gl_set(AGL_COLOR_DEPTH, 32);
    allegro_gl_set(AGL_Z_DEPTH, 16);
    allegro_gl_set(AGL_FULLSCREEN, TRUE);
    allegro_gl_set(AGL_DOUBLEBUFFER, 1);
    allegro_gl_set(AGL_SUGGEST, AGL_COLOR_DEPTH | AGL_Z_DEPTH | AGL_DOUBLEBUFFER | AGL_FULLSCREEN);
    allegro_gl_set(AGL_RENDERMETHOD, 1);
    set_color_depth(32);
    allegro_error[0] = 0;
    if (set_gfx_mode(GFX_OPENGL, 640, 480, 0, 0) != 0) fail("cannot open the 640x480 OpenGL display");
    watch_window();
    allegro_error[0] = 0;
    if (install_keyboard() != 0) fail("cannot install the keyboard");
    install_timer();
    allegro_gl_use_mipmapping(TRUE);

    glEnable(GL_COLOR_MATERIAL);
    glClearColor(0.0f, 0.5f, 0.0f, 0.5f);
    glShadeModel(GL_SMOOTH);
    glEnable(GL_DEPTH_TEST);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    // Given under the identity model-view: the light stays put in eye space.
    glLightfv(GL_LIGHT0, GL_DIFFUSE, light_diffuse);
    glLightfv(GL_LIGHT0, GL_POSITION, light_position);
    glEnable(GL_LIGHT0);
    glEnable(GL_LIGHTING);

    cuboide = {cubo_vertex, cubo_vidx, cubo_normal, cubo_nidx, cubo_uv, 36};

    do {
        camera();
        oggetto();
        texture();
    } while (!key[KEY_ESC] && !ending);
    square.reset();
    if (ending) {
        allegro_exit();
        end_by(ending);
    }
    return 0;
}
END_OF_MAIN()
