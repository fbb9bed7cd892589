// Access-control-list helpers of tests: the list of an object by name (never
// through a link at its end) and the byte-wise comparison of two lists.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "unixware/psacl.h"

// The list of path as the platform layer reports it; empty without one (or
// when it cannot be read).
inline std::vector<psAclEntry> listOf(const std::string& path)
{
    int n = psAcl(path.c_str(), PS_ACL_CNT, 0, nullptr, PS_ACL_NOFOLLOW);
    std::vector<psAclEntry> out((size_t)(n > 0 ? n : 0));
    if (n > 0 && psAcl(path.c_str(), PS_ACL_GET, n, out.data(), PS_ACL_NOFOLLOW) != n)
        out.clear();
    return out;
}

inline bool sameBytes(const std::vector<psAclEntry>& a, const std::vector<psAclEntry>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(psAclEntry)) == 0;
}
