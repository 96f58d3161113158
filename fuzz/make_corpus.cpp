// Writes the well-formed files of the test tables as the fuzzer's seeds,
// one of each kind the reader decodes.
#include "bmp_cases.h"

#include <cctype>
#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    for (const good_file &f : good_files()) {
        std::string name;
        for (char c : f.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        const std::string path = std::string(argv[1]) + "/" + name + ".bmp";
        std::FILE *out = std::fopen(path.c_str(), "wb");
        if (!out || std::fwrite(f.file.data(), 1, f.file.size(), out) != f.file.size() ||
            std::fclose(out) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
