// A verb builder of the stand-in's tests, with the tests' own byte code (no
// client or stand-in code): a fixed part, big-endian fields, and a variable
// area whose fields are placed in the order they are added, each with its
// offset-and-length pair; the header's length is written last.
#pragma once

#include <string>
#include <vector>

#include "runtime/bvttypes.h"

namespace rawbuild {

using Bytes = std::vector<u8>;

class Build {
public:
    Build(u8 code, size_t fixed) : b_(fixed, 0)
    {
        b_[2] = code;
        b_[3] = 0xA5;
    }
    Build& u8at(size_t at, u8 v)
    {
        b_[at] = v;
        return *this;
    }
    Build& u16at(size_t at, u16 v)
    {
        b_[at] = (u8)(v >> 8);
        b_[at + 1] = (u8)v;
        return *this;
    }
    Build& u32at(size_t at, u32 v)
    {
        u16at(at, (u16)(v >> 16));
        return u16at(at + 2, (u16)v);
    }
    // The next field of the variable area, its pair at pairAt.
    Build& var(size_t pairAt, const std::string& text)
    {
        u16at(pairAt, (u16)var_.size());
        u16at(pairAt + 2, (u16)text.size());
        var_.insert(var_.end(), text.begin(), text.end());
        return *this;
    }
    // A pair written as given, and bytes in the variable area without one.
    Build& pair(size_t pairAt, u16 offset, u16 length)
    {
        u16at(pairAt, offset);
        return u16at(pairAt + 2, length);
    }
    Build& raw(const std::string& bytes)
    {
        var_.insert(var_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Bytes done() const
    {
        Bytes v = b_;
        v.insert(v.end(), var_.begin(), var_.end());
        v[0] = (u8)(v.size() >> 8);
        v[1] = (u8)v.size();
        return v;
    }

private:
    Bytes b_, var_;
};

} // namespace rawbuild
