// Reproducible test data: n pseudo-random bytes from a seed (xorshift), the
// same bytes for the same seed on every machine.
#pragma once

#include <cstddef>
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
