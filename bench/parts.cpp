// Times the texture refresh's parts apart, each done as the program does
// it: the program's own source is compiled in with its main set aside, so
// load_image(), texture() and the memory reader they use are the real ones.
// Needs a display: textures are only made in an OpenGL context.

#include <benchmark/benchmark.h>

#include <stdexcept>

#define main cuboide_main
#include "../cuboide.cpp"
#undef main

namespace {

void read_file()
{
    if (!read_image()) throw std::runtime_error("cannot read the image");
}

bitmap_ptr decode(RGB *pal)
{
    return bitmap_ptr(bmp_decode(image_bytes.data(), image_bytes.size(), pal));
}

bitmap_ptr scale(BITMAP *image)
{
    bitmap_ptr square(create_bitmap(128, 128));
    stretch_blit(image, square.get(), 0, 0, image->w, image->h, 0, 0, 128, 128);
    return square;
}

void BM_read(benchmark::State &state)
{
    for (auto _ : state) {
        read_file();
        benchmark::DoNotOptimize(image_bytes.data());
    }
}

void BM_check(benchmark::State &state)
{
    read_file();
    for (auto _ : state) benchmark::DoNotOptimize(bmp_check(image_bytes.data(), image_bytes.size()));
}

void BM_decode(benchmark::State &state)
{
    read_file();
    PALETTE pal = {};
    for (auto _ : state) benchmark::DoNotOptimize(decode(pal).get());
}

void BM_scale(benchmark::State &state)
{
    read_file();
    PALETTE pal = {};
    bitmap_ptr image = decode(pal);
    for (auto _ : state) benchmark::DoNotOptimize(scale(image.get()).get());
}

// The driver's part: upload and mipmaps. glFinish so that work the driver
// defers is paid here and not in the next frame.
void BM_texture(benchmark::State &state)
{
    read_file();
    PALETTE pal = {};
    bitmap_ptr square = scale(decode(pal).get());
    auto make = [&] {
        GLuint t = allegro_gl_make_texture(square.get());
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
        glDeleteTextures(1, &t);
        glFinish();
    };
    make();   // the driver compiles its mipmap code on first use: tens of ms
    for (auto _ : state) make();
}

// load_image() as one call: read, check and decode.
void BM_load_image(benchmark::State &state)
{
    PALETTE pal = {};
    for (auto _ : state) benchmark::DoNotOptimize(load_image(pal).get());
}

// The whole refresh as the program calls it after every frame.
void BM_refresh(benchmark::State &state)
{
    texture();
    for (auto _ : state) {
        texture();
        glFinish();
    }
}

// The unchecked refresh's read and decode: straight from the file.
void BM_load_bitmap(benchmark::State &state)
{
    PALETTE pal = {};
    for (auto _ : state) benchmark::DoNotOptimize(bitmap_ptr(load_bitmap(image_name, pal)).get());
}

BENCHMARK(BM_read);
BENCHMARK(BM_check);
BENCHMARK(BM_decode);
BENCHMARK(BM_scale);
BENCHMARK(BM_texture);
BENCHMARK(BM_load_image);
BENCHMARK(BM_refresh);
BENCHMARK(BM_load_bitmap);

}  // namespace

// The program's display settings, in a window.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    if (allegro_init() != 0) fail("cannot start Allegro");
    if (install_allegro_gl() != 0) fail("cannot start AllegroGL");
    allegro_gl_clear_settings();
    allegro_gl_set(AGL_COLOR_DEPTH, 32);
    allegro_gl_set(AGL_Z_DEPTH, 16);
    allegro_gl_set(AGL_WINDOWED, TRUE);
    allegro_gl_set(AGL_DOUBLEBUFFER, 1);
    allegro_gl_set(AGL_SUGGEST, AGL_COLOR_DEPTH | AGL_Z_DEPTH | AGL_DOUBLEBUFFER | AGL_WINDOWED);
    allegro_gl_set(AGL_RENDERMETHOD, 1);
    set_color_depth(32);
    if (set_gfx_mode(GFX_OPENGL_WINDOWED, 640, 480, 0, 0) != 0) fail("cannot open the OpenGL window");
    allegro_gl_use_mipmapping(TRUE);
    benchmark::AddCustomContext("gl_renderer", reinterpret_cast<const char *>(glGetString(GL_RENDERER)));
    benchmark::AddCustomContext("gl_version", reinterpret_cast<const char *>(glGetString(GL_VERSION)));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tex) glDeleteTextures(1, &tex);
    return 0;
}
END_OF_MAIN()
