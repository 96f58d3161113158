#include "guarded_bitmaps.h"

#include <allegro.h>
#include <allegro/internal/aintern.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

struct mapping {
    void *base;
    std::size_t size;
};

// For each bitmap made here: its header and its rows.
std::map<const BITMAP *, std::pair<mapping, mapping>> made;

std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// `count` blocks of `bytes`, each starting after an inaccessible page and
// ending where the next inaccessible page begins. The first block, or
// nullptr; the others follow every `stride` bytes.
unsigned char *guarded(std::size_t bytes, std::size_t count, std::size_t &stride, mapping &m)
{
    const std::size_t p = page();
    const std::size_t inner = (bytes + p - 1) / p * p;
    stride = inner + p;
    m.size = count * stride + p;
    m.base = mmap(nullptr, m.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m.base == MAP_FAILED) return nullptr;
    unsigned char *first = static_cast<unsigned char *>(m.base) + p;
    for (std::size_t i = 0; inner && i < count; i++)
        if (mprotect(first + i * stride, inner, PROT_READ | PROT_WRITE) != 0) {
            munmap(m.base, m.size);
            return nullptr;
        }
    return first + inner - bytes;
}

// As create_bitmap_ex does it, but with guarded() memory and rows apart.
BITMAP *create(int depth, int width, int height)
{
    GFX_VTABLE *vtable = _get_vtable(depth);
    if (!vtable || width < 0 || height < 0) return nullptr;
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t pointers = rows < 2 ? 2 : rows;
    const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(BYTES_PER_PIXEL(depth));
    mapping head, pixels;
    std::size_t unused, stride;
    auto *b = reinterpret_cast<BITMAP *>(guarded(sizeof(BITMAP) + sizeof(char *) * pointers, 1, unused, head));
    if (!b) return nullptr;
    unsigned char *first = guarded(row, rows ? rows : 1, stride, pixels);
    if (!first) {
        munmap(head.base, head.size);
        return nullptr;
    }
    b->w = b->cr = width;
    b->h = b->cb = height;
    b->clip = TRUE;
    b->cl = b->ct = 0;
    b->vtable = vtable;
    auto bank = _stub_bank_switch;
    std::memcpy(&b->write_bank, &bank, sizeof bank);
    std::memcpy(&b->read_bank, &bank, sizeof bank);
    b->dat = first;
    b->id = 0;
    b->extra = nullptr;
    b->x_ofs = b->y_ofs = 0;
    b->seg = _default_ds();
    for (std::size_t i = 0; i < rows; i++) b->line[i] = first + stride * i;
    made[b] = {head, pixels};
    return b;
}

int destroy(BITMAP *b)
{
    auto it = made.find(b);
    if (it == made.end()) return 0;
    munmap(it->second.second.base, it->second.second.size);
    munmap(it->second.first.base, it->second.first.size);
    made.erase(it);
    return 1;
}

}  // namespace

void guard_bitmaps()
{
    if (!system_driver) {
        std::fprintf(stderr, "guard_bitmaps: Allegro is not installed\n");
        std::abort();
    }
    system_driver->create_bitmap = create;
    system_driver->destroy_bitmap = destroy;
}
