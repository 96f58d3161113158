// The renderer's threads fitted to the process limit, from what /proc
// tells of the user's threads.
#include "renderer_threads.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The threads still to come besides the renderer's: the library's two
// (input, timer), the display watch, the file thread, Mesa's shader cache
// queue, the spawner and its two readers, and a spare for a reader
// being replaced.
constexpr long other_tasks = 2 + 1 + 1 + 1 + 3 + 2;
// llvmpipe's own ceiling on its threads.
constexpr long renderer_max = 32;

// A line "Name:\t..." of a /proc status file, without its name.
std::string status_field(const char *path, const char *name)
{
    std::string value;
    if (FILE *f = std::fopen(path, "re")) {
        char line[256];
        const std::size_t n = std::strlen(name);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
                value = line + n + 1;
                break;
            }
        std::fclose(f);
    }
    return value;
}

// The kernel does not hold the initial namespace's root to the limit, nor
// a process with CAP_SYS_RESOURCE or CAP_SYS_ADMIN there.
bool held_to_limit()
{
    char map[128] = {};
    if (FILE *f = std::fopen("/proc/self/uid_map", "re")) {
        if (!std::fgets(map, sizeof map, f)) map[0] = 0;
        std::fclose(f);
    }
    unsigned long inside = 1, outside = 1, count = 0;
    const bool initial = std::sscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 &&
                         outside == 0 && count == 4294967295ul;
    if (!initial) return true;
    if (getuid() == 0) return false;
    const unsigned long long caps = std::strtoull(status_field("/proc/self/status", "CapEff").c_str(), nullptr, 16);
    const unsigned long long exempt = (1ull << 21) | (1ull << 24);   // CAP_SYS_ADMIN, CAP_SYS_RESOURCE
    return (caps & exempt) == 0;
}

// Every thread of the system, as /proc/loadavg counts them.
long system_tasks()
{
    long running = 0, all = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "re")) {
        if (std::fscanf(f, "%*s %*s %*s %ld/%ld", &running, &all) != 2) all = -1;
        std::fclose(f);
    }
    return all;
}

// The threads of every process whose real user is `uid`.
long user_tasks(uid_t uid)
{
    long tasks = 0;
    DIR *proc = opendir("/proc");
    if (!proc) return 1;
    while (const dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string status = std::string("/proc/") + e->d_name + "/status";
        const std::string ids = status_field(status.c_str(), "Uid");
        if (ids.empty() || std::strtoul(ids.c_str(), nullptr, 10) != uid) continue;
        tasks += std::strtol(status_field(status.c_str(), "Threads").c_str(), nullptr, 10);
    }
    closedir(proc);
    return tasks > 0 ? tasks : 1;
}

}  // namespace

void renderer_threads_fit()
{
    if (std::getenv("LP_NUM_THREADS")) return;
    rlimit limit;
    if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    long renderer = processors > 1 ? processors : 0;
    if (renderer > renderer_max) renderer = renderer_max;
    // A rasterizer and a compute thread for each.
    const long wanted = other_tasks + 2 * renderer;
    const long allowed = limit.rlim_cur > static_cast<rlim_t>(1l << 30) ? 1l << 30 : static_cast<long>(limit.rlim_cur);
    const long everyone = system_tasks();
    if (everyone >= 0 && allowed - everyone >= wanted) return;   // the usual case, without a look at each process
    if (!held_to_limit()) return;
    const long left = allowed - user_tasks(getuid());
    if (left >= wanted) return;
    const long fit = left > other_tasks ? (left - other_tasks) / 2 : 0;
    setenv("LP_NUM_THREADS", std::to_string(fit).c_str(), 0);
}
