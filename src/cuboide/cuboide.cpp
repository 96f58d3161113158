// A lit, textured cuboid turning in front of a green background until
// Escape. The texture is read again from a BMP file after every frame, so
// replacing the file changes the picture while the program runs.

#include <allegro.h>
#include <alleggl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "system/display_loss.h"
#include "system/endings.h"
#include "system/glx_warmup.h"
#include "system/renderer_threads.h"
#include "picture.h"
#include "reader/reader_process.h"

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

struct bitmap_deleter {
    void operator()(BITMAP *b) const { destroy_bitmap(b); }
};
using bitmap_ptr = std::unique_ptr<BITMAP, bitmap_deleter>;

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

// The 128x128 image the textures are made from, kept while the image file
// is unchanged. main lets it go before the library shuts down.
static bitmap_ptr square;

// A new texture after every frame, from the square kept while the file is
// unchanged. An unreadable or refused file leaves the last good texture in
// place.
static void texture()
{
    PALETTE pal = {};   // the reader fills only the entries the file has
    BITMAP *loaded;
    switch (picture_refresh(&loaded, pal)) {
    case picture_state::changed: {
        bitmap_ptr image(loaded);
        square.reset(create_bitmap(128, 128));
        if (square) stretch_blit(image.get(), square.get(), 0, 0, image->w, image->h, 0, 0, 128, 128);
        break;
    }
    case picture_state::unchanged:
        break;
    case picture_state::refused:
        square.reset();
        break;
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
    if (old && old != tex) glDeleteTextures(1, &old);
}

int main()
{
    const GLfloat light_diffuse[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    const GLfloat light_position[4] = {1.0f, 1.0f, 1.0f, 0.0f};

    endings_tune_allocator();
    renderer_threads_fit();
    // Set up while the display opens, so that the first picture is read
    // for the first frame; the renderer's threads were fitted to leave
    // enough processes for them.
    reader_start();
    display_loss_watch_connection();
    endings_hold();
    allegro_error[0] = 0;
    if (allegro_init() != 0) {
        const char *display = std::getenv("DISPLAY");
        if (!display || !*display) fail("cannot start Allegro", "DISPLAY is not set");
        fail(("cannot start Allegro on the display " + std::string(display)).c_str());
    }
    endings_catch();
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
    display_loss_watch_opening();
    glx_warmup();
    allegro_error[0] = 0;
    if (set_gfx_mode(GFX_OPENGL, 640, 480, 0, 0) != 0) fail("cannot open the 640x480 OpenGL display");
    display_loss_watch_windows();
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
    } while (!key[KEY_ESC] && !endings_pending());
    picture_stop();
    square.reset();
    if (int sig = endings_pending()) {
        allegro_exit();
        endings_finish(sig);
    }
    return 0;
}
END_OF_MAIN()
