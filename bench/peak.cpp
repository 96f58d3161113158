// Preloaded into the program by the benchmark: at exit, the peak resident
// size (VmHWM) and the resident size (VmRSS), in kB, to the file PEAK_OUT,
// one "name kB" a line.

#include <cstdio>
#include <cstdlib>
#include <cstring>

__attribute__((destructor)) static void peak_write()
{
    const char *out = std::getenv("PEAK_OUT");
    if (!out || !*out) return;
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status) return;
    FILE *f = std::fopen(out, "w");
    if (f) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "VmHWM:", 6) == 0 || std::strncmp(line, "VmRSS:", 6) == 0)
                std::fprintf(f, "%.5s %ld\n", line, std::atol(line + 6));
        std::fclose(f);
    }
    std::fclose(status);
}
