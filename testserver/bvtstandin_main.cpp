// bvtstandin: the storage-server stand-in as a program. It reads its
// configuration from a file and the command line, listens (on 127.0.0.1
// unless told otherwise), announces the port on standard output and serves
// until SIGTERM or SIGINT. Without -c and -s it runs its built-in configuration
// (testserver/svdefault.h): one node, port 1500, the store in the -d file or
// in ./bvtstandin-data; --list prints what such a store holds.
//
// Exit status: 0 after a signal, 1 when the configuration is wrong or the
// server cannot start, 2 for a usage error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testserver/standin.h"
#include "testserver/svdefault.h"
#include "testserver/svobj.h"

namespace {

void usage(const char* prog)
{
    std::fprintf(stderr,
                 "usage: %s [-c FILE] [-a ADDRESS] [-p PORT] [-l LOGFILE] [-d DATABASE] [-s 'KEYWORD VALUE...']...\n"
                 "  -c FILE     configuration file, one 'keyword value...' line each\n"
                 "  -a ADDRESS  address to listen on (default 127.0.0.1)\n"
                 "  -p PORT     port to listen on (default 0: any free port)\n"
                 "  -l LOGFILE  append the verb log to LOGFILE\n"
                 "  -d DATABASE keep the stored objects in the SQLite file DATABASE\n"
                 "              (default: in memory, lost when the program ends)\n"
                 "  -s LINE     one configuration line; applied after the files\n"
                 "Without -c and -s: one node (its password generated into DATABASE.node), port 1500,\n"
                 "the store in DATABASE or ./bvtstandin-data/objects.db.\n"
                 "  --list      print what that store holds, read-only, and end\n"
                 "Passwords given with -s are visible to other users of the machine;\n"
                 "put them in a file that only you can read.\n",
                 prog);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files, lines;
    std::string dbPath;
    bool list = false, anyLine = false;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            usage(argv[0]);
            return 0;
        }
        if (opt == "--list") {
            list = true;
            continue;
        }
        if ((opt != "-c" && opt != "-a" && opt != "-p" && opt != "-l" && opt != "-d" && opt != "-s") || i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        std::string value = argv[++i];
        if (opt == "-c")
            files.push_back(value);
        else if (opt == "-a")
            lines.push_back("address \"" + value + "\"");
        else if (opt == "-p")
            lines.push_back("port \"" + value + "\"");
        else if (opt == "-l")
            lines.push_back("logfile \"" + value + "\"");
        else if (opt == "-d") {
            lines.push_back("database \"" + value + "\"");
            dbPath = value;
        }
        else {
            lines.push_back(value);
            anyLine = true;
        }
    }

    standin::StandInConfig config;
    std::string error;
    // The built-in configuration serves a run without -c and -s.
    const bool builtIn = files.empty() && !anyLine;
    if (list || builtIn) {
        std::string database;
        if (!standin::defaultDatabasePath(dbPath, !list, database, error)) {
            std::fprintf(stderr, "bvtstandin: %s\n", error.c_str());
            return 1;
        }
        if (list)
            return standin::listStore(database, stdout, stderr);
        if (!standin::defaultConfig(config, database, error)) {
            std::fprintf(stderr, "bvtstandin: %s\n", error.c_str());
            return 1;
        }
    }
    for (const auto& f : files) {
        if (!standin::configLoadFile(config, f, error)) {
            std::fprintf(stderr, "bvtstandin: %s\n", error.c_str());
            return 1;
        }
    }
    for (const auto& l : lines) {
        if (!standin::configApplyLine(config, l, error)) {
            std::fprintf(stderr, "bvtstandin: option: %s\n", error.c_str());
            return 1;
        }
    }

    // Every thread inherits this mask, so the signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    standin::StandIn server(config);
    if (!standin::objStore(server).ok()) {
        std::fprintf(stderr, "bvtstandin: cannot open the object database: %s\n",
                     standin::objStore(server).error().c_str());
        return 1;
    }
    if (!standin::loadFileSpaces(server, config, error)) {
        std::fprintf(stderr, "bvtstandin: cannot read the file spaces: %s\n", error.c_str());
        return 1;
    }
    if (!server.start(&error)) {
        std::fprintf(stderr, "bvtstandin: cannot start: %s\n", error.c_str());
        return 1;
    }
    std::printf("bvtstandin: listening on %s port %u\n", config.address.c_str(), (unsigned)server.port());
    if (builtIn)
        std::printf("bvtstandin: node %s, its password in %s, the store in %s\n", config.nodes[0].name.c_str(),
                    standin::nodeFilePath(config.database).c_str(), config.database.c_str());
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    server.stop();
    if (!standin::saveFileSpaces(server, config, error))
        std::fprintf(stderr, "bvtstandin: cannot keep the file spaces: %s\n", error.c_str());
    std::printf("bvtstandin: stopped by signal %d\n", sig);
    std::fflush(stdout);
    return 0;
}
