// Byte helpers of tests: reproducible pseudo-random data (xorshift, the same
// bytes for the same seed on every machine) and the joining of byte runs.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "runtime/bvttypes.h"

inline std::vector<u8> randomBytes(size_t n, u32 seed)
{
    std::vector<u8> out(n);
    u32 x = seed * 2654435761u + 1;
    for (u8& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (u8)x;
    }
    return out;
}

inline std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> out;
    for (const std::vector<u8>& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
