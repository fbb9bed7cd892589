// Catalog generator: reads the message source (and optionally one
// language's overlay), checks every entry, and writes the gencat input from
// which the build makes that language's catalog.
//   bvtmsggen SOURCE OUTPUT [OVERLAY]
// Exit status 0 on success, 1 with a reason on standard error.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/messages/msgsource.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT [OVERLAY]\n", argv[0]);
        return 1;
    }
    std::vector<msgsrc::Entry> entries;
    std::string error;
    if (!msgsrc::readSource(argv[1], entries, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Only the file names go into the output, never the build machine's paths.
    auto baseName = [](const std::string& p) {
        size_t s = p.find_last_of('/');
        return s == std::string::npos ? p : p.substr(s + 1);
    };
    std::string sourceName = baseName(argv[1]);
    if (argc == 4) {
        std::vector<msgsrc::Entry> overlay;
        if (!msgsrc::readSource(argv[3], overlay, error) ||
            !msgsrc::applyOverlay(entries, overlay, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        sourceName += " and " + baseName(argv[3]);
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << msgsrc::gencatInput(entries, sourceName);
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot be written\n", argv[2]);
        return 1;
    }
    return 0;
}
