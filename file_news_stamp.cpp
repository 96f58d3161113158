// File news from the file's stamp alone, looked at ten times a second: a
// change is news once the stamp has held still for a second, so that a
// writer pausing between two writes is waited for, as the program's own
// watch waits for one that keeps the file open.
#include "file_news_source.h"

#include <ctime>
#include <string>
#include <sys/stat.h>

struct file_news_source {
    std::string name;
    bool present = false;   // what was last looked at: a file, and its stamp
    image_stamp stamp{};
    bool moving = false;    // unlike that since the last news
    bool was_present = false;
    image_stamp was{};      // what the stamp was at the last look
    int still = 0;          // looks it has held still for
};

namespace {

constexpr long look_every_ns = 100'000'000;
constexpr int still_looks = 10;

// The stamp under the name now, or false when no regular file is there.
bool stamp_now(const char *name, image_stamp &s)
{
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto ns = [](const struct timespec &t) {
        return std::uint64_t(t.tv_sec) * 1'000'000'000 + std::uint64_t(t.tv_nsec);
    };
    s = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size), ns(st.st_mtim),
         ns(st.st_ctim)};
    return true;
}

bool same(bool present_a, const image_stamp &a, bool present_b, const image_stamp &b)
{
    return present_a == present_b && (!present_a || a == b);
}

}  // namespace

file_news_source *file_news_source_start(const char *name) { return new file_news_source{name}; }

void file_news_source_seen(file_news_source *s, const image_stamp *stamp)
{
    // Not opened: whatever stands there now is what was seen.
    s->present = stamp ? true : stamp_now(s->name.c_str(), s->stamp);
    if (stamp) s->stamp = *stamp;
    s->moving = false;
}

bool file_news_source_quiet(file_news_source *) { return true; }

bool file_news_source_wait(file_news_source *s)
{
    const struct timespec pause = {0, look_every_ns};
    nanosleep(&pause, nullptr);
    image_stamp now{};
    const bool present = stamp_now(s->name.c_str(), now);
    if (same(present, now, s->present, s->stamp)) {
        s->moving = false;   // back as it was: nothing to tell
        return false;
    }
    if (s->moving && same(present, now, s->was_present, s->was)) return ++s->still >= still_looks;
    s->moving = true;
    s->still = 0;
    s->was_present = present;
    s->was = now;
    return false;
}
