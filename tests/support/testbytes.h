// Byte helpers of tests: reproducible pseudo-random data (xorshift, the same
// bytes for the same seed on every machine), text that compresses well, and
// the joining of byte runs.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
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

// n bytes of numbered log lines: text that compresses well.
inline std::vector<u8> logText(size_t n)
{
    std::vector<u8> out;
    for (u32 line = 0; out.size() < n; ++line) {
        std::string s = "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
        out.insert(out.end(), s.begin(), s.end());
    }
    out.resize(n);
    return out;
}
