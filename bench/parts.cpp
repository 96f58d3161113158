// Times the texture refresh's parts apart, each done as the program does
// it: the program's own source is compiled in with its main set aside, so
// read_image(), load_image(), texture() and the memory reader they use are
// the real ones. Needs a display: textures are only made in an OpenGL
// context. Run in the directory of directories the benchmark makes, each
// with its image.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#define main cuboide_main
#include "../cuboide.cpp"
#undef main

namespace {

// The images, one directory each, made by the benchmark; the parts run
// with the working directory at their root.
std::string root;

void enter(const char *dir)
{
    if (chdir((root + "/" + dir).c_str()) != 0) throw std::runtime_error(std::string("no directory ") + dir);
}

// The file read as a changed one: nothing kept to compare with.
void read_file()
{
    square.reset();
    if (!read_image()) throw std::runtime_error("cannot read the image");
}

// The file decoded once and its square kept, as after a refresh.
void keep_square()
{
    square.reset();
    texture();
    if (!square) throw std::runtime_error("the image is refused");
}

bitmap_ptr decode(RGB *pal)
{
    return bitmap_ptr(bmp_decode(image_bytes.data(), image_bytes.size(), pal));
}

bitmap_ptr scale(BITMAP *image)
{
    bitmap_ptr made(create_bitmap(128, 128));
    stretch_blit(image, made.get(), 0, 0, image->w, image->h, 0, 0, 128, 128);
    return made;
}

void BM_read(benchmark::State &state, const char *dir)
{
    enter(dir);
    for (auto _ : state) {
        read_file();
        benchmark::DoNotOptimize(image_bytes.data());
    }
}

// An unchanged file: read and compared with the bytes kept, the square
// kept. This is all the refresh does before the texture.
void BM_read_unchanged(benchmark::State &state, const char *dir)
{
    enter(dir);
    keep_square();
    for (auto _ : state) {
        if (read_image() || !square) throw std::runtime_error("an unchanged file is taken as changed");
        benchmark::DoNotOptimize(image_bytes.data());
    }
}

// The read alone, as a floor for the one above: the same read(2) calls
// into the same 64 kB, nothing compared or kept.
void BM_plain_read(benchmark::State &state, const char *dir)
{
    enter(dir);
    static unsigned char buffer[1 << 16];
    for (auto _ : state) {
        fd_closer f{open(image_name, O_RDONLY | O_CLOEXEC)};
        std::size_t size = 0;
        for (ssize_t got; (got = read(f.fd, buffer, sizeof buffer)) > 0;) size += static_cast<std::size_t>(got);
        benchmark::DoNotOptimize(size);
    }
}

// What is no regular file, or too big, is refused before a byte is read:
// as cheap as a missing file.
void BM_refused(benchmark::State &state, const char *dir)
{
    enter(dir);
    for (auto _ : state)
        if (read_image()) throw std::runtime_error("a file that should be refused is read");
}

void BM_check(benchmark::State &state, const char *dir)
{
    enter(dir);
    read_file();
    for (auto _ : state) benchmark::DoNotOptimize(bmp_check(image_bytes.data(), image_bytes.size()));
}

void BM_decode(benchmark::State &state, const char *dir)
{
    enter(dir);
    read_file();
    PALETTE pal = {};
    for (auto _ : state) benchmark::DoNotOptimize(decode(pal).get());
}

void BM_scale(benchmark::State &state, const char *dir)
{
    enter(dir);
    read_file();
    PALETTE pal = {};
    bitmap_ptr image = decode(pal);
    for (auto _ : state) benchmark::DoNotOptimize(scale(image.get()).get());
}

// The driver's part: upload and mipmaps. glFinish so that work the driver
// defers is paid here and not in the next frame.
void BM_texture(benchmark::State &state, const char *dir)
{
    enter(dir);
    read_file();
    PALETTE pal = {};
    bitmap_ptr made = scale(decode(pal).get());
    auto make = [&] {
        GLuint t = allegro_gl_make_texture(made.get());
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
        glDeleteTextures(1, &t);
        glFinish();
    };
    make();   // the driver compiles its mipmap code on first use: tens of ms
    for (auto _ : state) make();
}

// load_image() as one call on a changed file: read, check and decode.
void BM_load_image(benchmark::State &state, const char *dir)
{
    enter(dir);
    PALETTE pal = {};
    for (auto _ : state) {
        square.reset();
        benchmark::DoNotOptimize(load_image(pal).get());
    }
}

// The whole refresh as the program calls it after every frame, the file
// unchanged.
void BM_refresh(benchmark::State &state, const char *dir)
{
    enter(dir);
    keep_square();
    for (auto _ : state) {
        texture();
        glFinish();
    }
}

// The unchecked refresh's read and decode: straight from the file.
void BM_load_bitmap(benchmark::State &state, const char *dir)
{
    enter(dir);
    PALETTE pal = {};
    for (auto _ : state) benchmark::DoNotOptimize(bitmap_ptr(load_bitmap(image_name, pal)).get());
}

BENCHMARK_CAPTURE(BM_read, small, "small");
BENCHMARK_CAPTURE(BM_read_unchanged, small, "small");
BENCHMARK_CAPTURE(BM_check, small, "small");
BENCHMARK_CAPTURE(BM_decode, small, "small");
BENCHMARK_CAPTURE(BM_scale, small, "small");
BENCHMARK_CAPTURE(BM_texture, small, "small");
BENCHMARK_CAPTURE(BM_load_image, small, "small");
BENCHMARK_CAPTURE(BM_refresh, small, "small");
BENCHMARK_CAPTURE(BM_load_bitmap, small, "small");
BENCHMARK_CAPTURE(BM_plain_read, big, "big");
BENCHMARK_CAPTURE(BM_read_unchanged, big, "big");
BENCHMARK_CAPTURE(BM_read, big, "big");
BENCHMARK_CAPTURE(BM_refused, missing, "missing");
BENCHMARK_CAPTURE(BM_refused, fifo, "fifo");
BENCHMARK_CAPTURE(BM_refused, device, "device");
BENCHMARK_CAPTURE(BM_refused, sparse, "sparse");

}  // namespace

// The program's display settings, in a window.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    root = std::filesystem::current_path().string();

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
    square.reset();
    return 0;
}
END_OF_MAIN()
