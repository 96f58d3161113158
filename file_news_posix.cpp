// File news on a POSIX system: Ctrl-C by a signal handler that only sets a
// flag (no SA_RESTART, so a wait in progress ends), and the directory by
// looking at it between the source's short waits.
#include "file_news.h"

#include "file_news_source.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/stat.h>

struct file_news {
    std::string directory;
    file_news_source *source;
};

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

}  // namespace

file_news *file_news_start(const char *name)
{
    const std::string path = name;
    const std::string::size_type slash = path.rfind('/');
    auto *n = new file_news{slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash),
                            file_news_source_start(name)};
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    return n;
}

void file_news_seen(file_news *n, const image_stamp *stamp) { file_news_source_seen(n->source, stamp); }

bool file_news_quiet(file_news *n) { return file_news_source_quiet(n->source); }

file_event file_news_wait(file_news *n)
{
    for (;;) {
        if (interrupted) return file_event::interrupted;
        struct stat st;
        if (stat(n->directory.c_str(), &st) != 0 ? errno == ENOENT || errno == ENOTDIR : !S_ISDIR(st.st_mode))
            return file_event::directory_gone;
        if (file_news_source_wait(n->source)) return file_event::changed;
    }
}
