// The file watch on a POSIX system, whatever the system tells of the file
// (system_watch.h): when a writer counts as done, the file's stamp where
// nothing is told, and the waits.
#include "file_watch.h"

#include "system_watch.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>

namespace {

// How long a file that a writer keeps open must be left untouched before
// it is taken as written: well above the pauses between the writes of one
// save (buffer flushes, block copies, a program filling it piece by piece)
// and still short enough that a writer that never closes the file shows
// its picture within about a second. It runs from when the last write was
// heard of, which is never before it was made.
constexpr std::int64_t quiet_ns = 1'000'000'000;

// How often a wait looks at the stamp where the system tells nothing.
constexpr std::int64_t stamp_every_ns = 100'000'000;

// A file's stamp: which file is under the name, through any links to it,
// and what the system last recorded of it.
struct stamp {
    bool there = false;
    std::uint64_t device = 0, inode = 0, size = 0, mode = 0, modified_ns = 0, changed_ns = 0;

    bool operator==(const stamp &o) const
    {
        return there == o.there && device == o.device && inode == o.inode && size == o.size && mode == o.mode &&
               modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
};

std::uint64_t ns(const struct timespec &t) { return std::uint64_t(t.tv_sec) * 1'000'000'000 + std::uint64_t(t.tv_nsec); }

stamp stamp_of(const std::string &name)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return {};
    return {true, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
            std::uint64_t(st.st_mode), ns(st.st_mtim), ns(st.st_ctim)};
}

// Whether the file's stamp is other than `seen`; `seen` becomes the new one.
bool moved(const std::string &name, stamp &seen)
{
    const stamp now = stamp_of(name);
    if (now == seen) return false;
    seen = now;
    return true;
}

std::string directory_of(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

}  // namespace

struct file_watch {
    std::string name;
    system_watch *system = nullptr;
    watch_heard heard;
    // A change found with nothing told: the stamp decides when its writer is done.
    bool untold = false;
    stamp untold_seen;
    // For waits where nothing is told: the stamp last taken as news, and
    // whether (and since when) it has moved from it.
    stamp seen;
    bool settling = false;
    std::int64_t moved_at = 0;
    unsigned long told_at_news = 0;   // what was told when file_watch_next last said changed
};

std::int64_t watch_now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

file_watch *file_watch_start(const char *name)
{
    auto *w = new file_watch;
    w->name = name;
    w->system = system_watch_start(name);
    // The stamp the waits start from, where nothing is told. Where the
    // system tells, starting never looks at the file itself.
    if (!file_watch_reports(w)) w->seen = stamp_of(w->name);
    return w;
}

void file_watch_stop(file_watch *w)
{
    if (!w) return;
    system_watch_stop(w->system);
    delete w;
}

bool file_watch_reports(const file_watch *w) { return system_watch_reports(w->system); }

watch_news file_watch_look(file_watch *w)
{
    watch_heard &h = w->heard;
    // A writer no one tells of is at work for as long as the stamp moves.
    if (w->untold && moved(w->name, w->untold_seen)) {
        h.writing = true;
        h.last_write = watch_now_ns();
    }
    system_watch_take(w->system, h);
    if (!file_watch_reports(w)) {
        w->untold = false;
        return watch_news::unchanged;
    }
    if (h.writing) {
        if (watch_now_ns() - h.last_write < quiet_ns) return watch_news::being_written;
        h.writing = false;   // left open, but left alone long enough
    }
    w->untold = false;
    if (!h.pending) return watch_news::unchanged;
    h.pending = false;
    return watch_news::changed;
}

void file_watch_untold_change(file_watch *w)
{
    if (!file_watch_reports(w)) return;
    w->untold = true;
    w->untold_seen = stamp_of(w->name);
    w->heard.pending = w->heard.writing = true;
    w->heard.last_write = watch_now_ns();
}

unsigned long file_watch_told(file_watch *w)
{
    system_watch_take(w->system, w->heard);
    return w->heard.told;
}

namespace {

// Where nothing is told: whether the stamp moved from the one last taken
// as news and has since stayed still for the quiet time, as a writer's
// pauses are shorter than that.
bool stamp_settled(file_watch &w, std::int64_t now)
{
    if (moved(w.name, w.seen)) {
        w.settling = true;
        w.moved_at = now;
        return false;
    }
    if (!w.settling || now - w.moved_at < quiet_ns) return false;
    w.settling = false;
    return true;
}

}  // namespace

watch_news file_watch_wait(file_watch *w, int timeout_ms)
{
    const std::int64_t deadline = timeout_ms < 0 ? INT64_MAX : watch_now_ns() + std::int64_t(timeout_ms) * 1'000'000;
    for (;;) {
        const watch_news news = file_watch_look(w);
        const bool reports = file_watch_reports(w);
        const std::int64_t now = watch_now_ns();
        if (!reports) {
            if (stamp_settled(*w, now)) return watch_news::changed;
        } else {
            w->seen = stamp_of(w->name);
            w->settling = false;
            if (news == watch_news::changed) return news;
        }
        if (now >= deadline) return news;
        std::int64_t until = deadline;
        if (!reports || w->untold) until = std::min(until, now + stamp_every_ns);
        if (news == watch_news::being_written) until = std::min(until, w->heard.last_write + quiet_ns);
        const std::int64_t ms = std::min<std::int64_t>((until - now + 999'999) / 1'000'000, 60'000);
        // Without a descriptor, poll only sleeps.
        pollfd p = {system_watch_descriptor(w->system), POLLIN, 0};
        poll(&p, 1, int(ms));
    }
}

bool file_watch_interrupted() { return interrupted != 0; }

void file_watch_end_on_interrupt()
{
    // No SA_RESTART, so that a wait in progress ends.
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

watch_event file_watch_next(file_watch *w)
{
    const std::string directory = directory_of(w->name);
    for (;;) {
        if (interrupted) return watch_event::interrupted;
        struct stat st;
        // A relative name's "." still stands for the working directory once
        // that is removed: a removed directory has no link left.
        if (stat(directory.c_str(), &st) != 0 ? errno == ENOENT || errno == ENOTDIR
                                               : !S_ISDIR(st.st_mode) || st.st_nlink == 0)
            return watch_event::directory_gone;
        // A tenth of a second at a time, so that Ctrl-C and a directory
        // gone away are seen meanwhile.
        if (file_watch_wait(w, 100) == watch_news::changed) {
            w->told_at_news = file_watch_told(w);
            return watch_event::changed;
        }
    }
}

bool file_watch_quiet(file_watch *w) { return file_watch_told(w) == w->told_at_news; }
