// Short waits without sleeping, on a POSIX system: busy_wait.h.
#include "busy_wait.h"

#include <sched.h>
#include <time.h>

long long busy_wait_now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

bool busy_wait_pays()
{
    static const bool pays = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    }();
    return pays;
}
