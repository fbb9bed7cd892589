// Help-file compiler: reads a help source and writes the binary help file.
//   bvthlpgen SOURCE OUTPUT
// The file is written beside OUTPUT first and renamed into place, so a
// refused source leaves no file behind. Exit status 0 on success, 1 with a
// reason on standard error.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/hlpgen.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    std::ostringstream source;
    source << in.rdbuf();
    // Only the file's name goes into the reasons, never the build's paths.
    std::string name = argv[1];
    if (size_t s = name.find_last_of('/'); s != std::string::npos)
        name = name.substr(s + 1);
    std::string file, error;
    if (!hlpCompile(source.str(), name, HLP_LINE_WIDTH, HLP_RECORD_LINES, file, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string tmp = std::string(argv[2]) + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(file.data(), (std::streamsize)file.size());
        if (!out.flush()) {
            std::fprintf(stderr, "%s: cannot be written\n", tmp.c_str());
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "%s: cannot be put in place\n", argv[2]);
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
