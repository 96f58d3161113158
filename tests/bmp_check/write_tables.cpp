// Writes the files of the test tables into a directory, for the tests of
// cuboide-check: good-N.bmp and bad-N.bmp, reasons.txt with a line
// "bad-N.bmp<TAB>reason" for each refused one, as cuboide-check words it (and reason_names.txt, the
// same with the reason's identifier) and names.txt with a line
// "good-N.bmp<TAB>name" for each shown one.
#include "bmp_cases.h"

#include <cstdio>
#include <string>

static bool put(const std::string &path, const bytes &b)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::perror(path.c_str());
    return ok;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::FILE *names = std::fopen((dir + "/names.txt").c_str(), "w");
    if (!names) return 1;
    int n = 0;
    std::vector<good_file> good = good_files();
    for (const good_file &g : costly_files()) good.push_back(g);
    for (const good_file &g : over_budget_files()) good.push_back(g);
    for (const good_file &g : good) {
        const std::string name = "good-" + std::to_string(n++) + ".bmp";
        if (!put(dir + "/" + name, g.file)) return 1;
        std::fprintf(names, "%s\t%s\n", name.c_str(), g.name.c_str());
    }
    if (std::fclose(names) != 0) return 1;
    std::FILE *reasons = std::fopen((dir + "/reasons.txt").c_str(), "w");
    std::FILE *reason_names = std::fopen((dir + "/reason_names.txt").c_str(), "w");
    if (!reasons || !reason_names) return 1;
    n = 0;
    for (const bad_file &b : bad_files()) {
        const std::string name = "bad-" + std::to_string(n++) + ".bmp";
        if (!put(dir + "/" + name, b.file)) return 1;
        const std::string words = b.size_words.empty() ? bmp_text(b.reason) : std::string(bmp_text(b.reason)) + ": " + b.size_words;
        std::fprintf(reasons, "%s\t%s\n", name.c_str(), words.c_str());
        std::fprintf(reason_names, "%s\t%s\n", name.c_str(), bmp_name(b.reason));
    }
    const bool closed = std::fclose(reasons) == 0;
    return std::fclose(reason_names) == 0 && closed ? 0 : 1;
}
