#include "guarded_bitmaps.h"

#include <allegro.h>
#include <allegro/internal/aintern.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

struct mapping {
    void *base;
    std::size_t size;
};

// For each bitmap made here: its header and its pixels.
std::map<const BITMAP *, std::pair<mapping, mapping>> made;

std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// `bytes` of memory that end where an inaccessible page begins and start
// right after another one.
unsigned char *guarded(std::size_t bytes, mapping &m)
{
    const std::size_t p = page();
    const std::size_t inner = (bytes + p - 1) / p * p;
    m.size = inner + 2 * p;
    m.base = mmap(nullptr, m.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m.base == MAP_FAILED) return nullptr;
    unsigned char *inside = static_cast<unsigned char *>(m.base) + p;
    if (inner && mprotect(inside, inner, PROT_READ | PROT_WRITE) != 0) {
        munmap(m.base, m.size);
        return nullptr;
    }
    return inside + inner - bytes;
}

// As create_bitmap_ex does it, with the memory from guarded().
BITMAP *create(int depth, int width, int height)
{
    GFX_VTABLE *vtable = _get_vtable(depth);
    if (!vtable || width < 0 || height < 0) return nullptr;
    const std::size_t pointers = height < 2 ? 2 : static_cast<std::size_t>(height);
    const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(BYTES_PER_PIXEL(depth));
    mapping head, pixels;
    auto *b = reinterpret_cast<BITMAP *>(guarded(sizeof(BITMAP) + sizeof(char *) * pointers, head));
    if (!b) return nullptr;
    unsigned char *dat = guarded(row * static_cast<std::size_t>(height), pixels);
    if (!dat) {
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
    b->dat = dat;
    b->id = 0;
    b->extra = nullptr;
    b->x_ofs = b->y_ofs = 0;
    b->seg = _default_ds();
    for (int i = 0; i < height; i++) b->line[i] = dat + row * static_cast<std::size_t>(i);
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
