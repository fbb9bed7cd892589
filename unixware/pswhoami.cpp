// The program's own path: PATH search of a bare name, the working directory in
// front of a relative one, and the running executable of a set-user-id process.
#include "unixware/pswhoami.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/bvtmem.h"

namespace {

int platformSetUidProbe()
{
    // The id comparison alone misses a secure start that leaves both user ids equal, so the
    // kernel's AT_SECURE mark is tested as well.
    return (geteuid() != getuid() || getauxval(AT_SECURE) != 0) ? 1 : 0;
}

psSetUidProbeFn g_probe = platformSetUidProbe;

// An executable regular file for the real user.
bool isProgramFile(const std::string& path)
{
    // access judges by the real user id, and X_OK also succeeds on a searchable directory, hence
    // the S_ISREG test.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && access(path.c_str(), X_OK) == 0 && S_ISREG(st.st_mode);
}

bool runningExecutable(std::string& out)
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator and cuts silently, so a completely filled buffer counts as
    // truncated.
    if (n <= 0 || (size_t)n >= sizeof buf)
        return false;
    out.assign(buf, (size_t)n);
    return true;
}

bool searchPath(const char* name, std::string& out)
{
    const char* path = getenv("PATH");
    if (!path)
        return false;
    for (;;) {
        const char* colon = strchr(path, ':');
        std::string element = colon ? std::string(path, (size_t)(colon - path)) : std::string(path);
        std::string candidate = element.empty() ? std::string(name) : element + "/" + name;
        // The last element is returned untested: with PATH "/bin:/opt" and name "x", "/bin/x" is
        // tested, but "/opt/x" is left to the final check in psWhoAmI.
        if (!colon || isProgramFile(candidate)) {
            out = candidate;
            return true;
        }
        path = colon + 1;
    }
}

} // namespace

int psIsSetUidProcess() { return g_probe(); }

void psSetSetUidProbe(psSetUidProbeFn probe) { g_probe = probe ? probe : platformSetUidProbe; }

int psWhoAmI(const char* argv0, char** pathOut)
{
    std::string full;
    if (psIsSetUidProcess()) {
        // argv0 and PATH are not consulted on this branch, since the caller controls both.
        if (!runningExecutable(full) || !isProgramFile(full))
            return -1;
    } else {
        if (!argv0 || !*argv0)
            return 0;
        if (strchr(argv0, '/'))
            full = argv0;
        else if (!searchPath(argv0, full))
            return -1;
        // full is not empty here, so indexing it is valid; a hit in an empty PATH element arrives
        // as the bare name and becomes absolute here.
        if (full[0] != '/') {
            char* cwd = getcwd(nullptr, 0);
            if (!cwd)
                return -1;
            full = std::string(cwd) + "/" + full;
            free(cwd);
        }
        if (full.back() != '/' && !isProgramFile(full))
            return -1;
    }
    char* copy = BVT_STRDUP(full.c_str());
    if (!copy)
        return -1;
    *pathOut = copy;
    return 0;
}
