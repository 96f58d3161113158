// File news by looking at the file's stamp ten times a second: a change is
// news once the stamp holds still for one look, so that a writer caught
// between two writes is waited for.
#include "file_news.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/stat.h>

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

constexpr long look_every_ns = 100'000'000;

// The stamp under the name now, or false when no regular file is there.
bool stamp_now(const char *name, image_stamp &s)
{
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    s = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
         std::uint64_t(st.st_mtim.tv_sec) * 1'000'000'000 + std::uint64_t(st.st_mtim.tv_nsec),
         std::uint64_t(st.st_ctim.tv_sec) * 1'000'000'000 + std::uint64_t(st.st_ctim.tv_nsec)};
    return true;
}

bool same(bool present_a, const image_stamp &a, bool present_b, const image_stamp &b)
{
    return present_a == present_b && (!present_a || a == b);
}

}  // namespace

void file_news_start(file_news &n, const char *name)
{
    n.name = name;
    const std::string::size_type slash = n.name.rfind('/');
    n.directory = slash == std::string::npos ? "." : slash == 0 ? "/" : n.name.substr(0, slash);
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;   // no SA_RESTART: the sleep ends at once
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

void file_news_seen(file_news &n, const image_stamp *stamp)
{
    n.present = stamp ? true : stamp_now(n.name.c_str(), n.stamp);
    if (stamp) n.stamp = *stamp;
}

file_event file_news_wait(file_news &n)
{
    bool moving = false;   // unlike what was seen at the last look
    bool was_present = n.present;
    image_stamp was = n.stamp;
    for (;;) {
        const struct timespec pause = {0, look_every_ns};
        nanosleep(&pause, nullptr);
        if (interrupted) return file_event::interrupted;
        struct stat st;
        if (stat(n.directory.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return file_event::directory_gone;
        image_stamp now{};
        const bool present = stamp_now(n.name.c_str(), now);
        if (same(present, now, n.present, n.stamp)) {
            moving = false;   // back as it was: nothing to tell
            continue;
        }
        if (moving && same(present, now, was_present, was)) return file_event::changed;
        moving = true;
        was_present = present;
        was = now;
    }
}
