#include "bmp_decode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct memory_file {
    const unsigned char *data;
    long size;
    long pos;
    bool past_end;
};

memory_file &mf(void *u) { return *static_cast<memory_file *>(u); }

int mf_fclose(void *) { return 0; }
int mf_getc(void *u)
{
    memory_file &m = mf(u);
    if (m.pos < m.size) return m.data[m.pos++];
    m.past_end = true;
    return EOF;
}
int mf_ungetc(int c, void *u)
{
    if (mf(u).pos == 0) return EOF;
    mf(u).pos--;
    return c;
}
long mf_fread(void *p, long n, void *u)
{
    memory_file &m = mf(u);
    long k = n < m.size - m.pos ? n : m.size - m.pos;
    if (k < n) m.past_end = true;
    if (k <= 0) return 0;
    std::memcpy(p, m.data + m.pos, static_cast<std::size_t>(k));
    m.pos += k;
    return k;
}
int mf_putc(int, void *) { return EOF; }
long mf_fwrite(const void *, long, void *) { return 0; }
int mf_fseek(void *u, int offset)
{
    memory_file &m = mf(u);
    if (offset < 0 || offset > m.size - m.pos) return -1;
    m.pos += offset;
    return 0;
}
int mf_feof(void *u) { return mf(u).pos >= mf(u).size; }
int mf_ferror(void *) { return 0; }

const PACKFILE_VTABLE memory_vtable = {
    mf_fclose, mf_getc, mf_ungetc, mf_fread, mf_putc, mf_fwrite, mf_fseek, mf_feof, mf_ferror,
};

}  // namespace

void start_allegro()
{
    if (install_allegro(SYSTEM_NONE, &errno, std::atexit) != 0) {
        std::fprintf(stderr, "cannot start Allegro: %s\n", allegro_error);
        std::exit(2);
    }
    set_color_depth(32);
    set_color_conversion(COLORCONV_TOTAL);
}

BITMAP *decode_bmp(const unsigned char *data, std::size_t size, decode_trace *trace)
{
    memory_file m = {data, static_cast<long>(size), 0, false};
    PACKFILE *pf = pack_fopen_vtable(&memory_vtable, &m);
    if (!pf) return nullptr;
    PALETTE pal;
    std::memset(pal, 0, sizeof pal);
    BITMAP *b = load_bmp_pf(pf, pal);
    pack_fclose(pf);
    if (trace) *trace = {static_cast<std::size_t>(m.pos), m.past_end};
    return b;
}
