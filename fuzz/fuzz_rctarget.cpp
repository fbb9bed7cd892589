// libFuzzer target for the name-to-target resolution of the restore engine.
// Input: a base, a source pattern, a server path and a server name, split
// at NUL bytes. Every name accepted must lie beneath the base by whole
// components: base, '/' and rel give the full name back, and rel has no
// empty, "." or ".." component; every name refused leaves rel empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/rctarget.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool cleanRel(const std::string& rel)
{
    if (rel.empty())
        return true;
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        std::string c = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (c.empty() || c == "." || c == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        at = slash + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts(4);
    size_t k = 0;
    for (size_t i = 0; i < size && k < parts.size(); ++i) {
        if (data[i] == 0)
            ++k;
        else if (k < parts.size())
            parts[k] += (char)data[i];
    }
    const std::string& base = parts[0];
    std::string full = parts[2] + parts[3];

    std::vector<char> rel(1 + (size % 64 == 0 ? RC_REL_MAX : size % 64));
    int rc = rcResolveBeneath(base.c_str(), full.c_str(), rel.data(), rel.size());
    check(rc == 0 || rc == RC_TARGET_REFUSED || rc == RC_TARGET_TOO_LONG);
    std::string r(rel.data());
    if (rc == 0) {
        check(cleanRel(r));
        check(r.empty() ? full == base || full == base + "/" : full == base + "/" + r);
    } else {
        check(r.empty());
    }

    char prefix[RC_REL_MAX + 1];
    if (rcSourcePrefix(parts[1].c_str(), prefix, sizeof prefix) == 0 &&
        rcServerNameUnder(prefix, parts[2].c_str(), parts[3].c_str())) {
        size_t pl = std::strlen(prefix);
        check(rcNameIsClean(parts[2].c_str()) && rcNameIsClean(parts[3].c_str()));
        check(pl == 0 || full.compare(0, pl, prefix) == 0);
        check(pl == 0 || full.size() == pl || full[pl] == '/');
    }
    if (rcSourcePrefix(parts[1].c_str(), prefix, sizeof prefix) == 0 &&
        rcServerNameAbove(prefix, parts[2].c_str(), parts[3].c_str())) {
        std::string p = prefix;
        bool root = parts[2].empty() && parts[3] == "/"; // the file space's root holds every prefix
        check(root || (!full.empty() && p.compare(0, full.size(), full) == 0 &&
                       (p.size() == full.size() || p[full.size()] == '/')));
        check(root || (rcNameIsClean(parts[2].c_str()) && rcNameIsClean(parts[3].c_str())));
    }
    return 0;
}
