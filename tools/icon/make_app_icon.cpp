// Build-time generator of the executable's icon: writes the picture at 16, 32 and 48 pixels as
// one ICO file to the path given as its only argument.
#include <cstdio>
#include <fstream>

#include "shell/ico_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico\n", argv[0]);
        return 2;
    }
    const auto bytes = oskelo::iconFileAtSizes({16, 32, 48});
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
