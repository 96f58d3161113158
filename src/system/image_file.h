// The image file as the program reads it: looked at before it is opened,
// so that only a regular file is ever opened (opening a device runs its
// driver; a FIFO could block or never end), opened without blocking, and
// read in the ranges the decoder asks for. Its stamp tells a changed file from
// an unchanged one without reading it.
#ifndef IMAGE_FILE_H
#define IMAGE_FILE_H

#include "bmp/source.h"

#include <cstdint>

// Which file, and what the system last recorded of its contents.
struct image_stamp {
    std::uint64_t device, inode, size, modified_ns, changed_ns;
    bool operator==(const image_stamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified_ns == o.modified_ns &&
               changed_ns == o.changed_ns;
    }
};

struct image_file final : bmp_source {
    std::intptr_t handle = -1;
    image_stamp stamp{};   // as the file was when opened
    // Changed so shortly before it was opened that a change after it could
    // keep the very same stamp: only what is read tells then.
    bool racy = false;

    image_file() = default;
    image_file(const image_file &) = delete;
    image_file &operator=(const image_file &) = delete;
    ~image_file();

    bool read(std::uint64_t at, unsigned char *to, std::size_t n) override;
};

// nullptr once `name` is open in `f`, or why it is refused unread: the
// system's words, or what it is when it is no regular file ("a directory,
// not a file"), with `not_regular` then set.
const char *image_open(const char *name, image_file &f, bool *not_regular = nullptr);

// Whether the open file still has the stamp it had when opened: nothing
// wrote to it while it was read.
bool image_unchanged_since_open(const image_file &f);

#endif
