// Fuzz target of the LZW expander. The first two bytes choose how the rest
// is used and how it is cut:
//   byte 0 bit 7 set: the rest is plain data, compressed (9 to 12 bits) and
//                     expanded again; it must come back unchanged;
//   else bit 6 set:   the rest is a whole stream, header included;
//   else:             the rest is the code bytes of a stream whose header the
//                     target writes (bits 0-2: maxBits 9..16, bit 5: current
//                     reader);
//   byte 1:           seed of the piece sizes (input pieces and output buffers).
// The expander must answer with its documented codes only, never produce more
// than the buffer it was given, and finish every stream it accepts.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/lzw.h"

namespace {

struct Cutter {
    uint32_t s;
    uint32_t next(uint32_t lo, uint32_t hi) // lo..hi
    {
        s = s * 1103515245u + 12345u;
        return lo + (s >> 8) % (hi - lo + 1);
    }
};

void require(bool ok)
{
    if (!ok)
        abort();
}

// Runs one stream through the expander in pieces. Returns the rc the stream
// ended with (121 for a finished stream) and the expanded bytes.
int expandAll(const std::vector<u8>& stream, Cutter& cut, u32 maxIn, u32 maxOut,
              std::vector<u8>* result)
{
    ExpansionObj* x = cmNewExpansion();
    require(x != nullptr);
    require(x->cmInitExpand(x, 16) == RC_OK);
    size_t pos = 0;
    std::vector<u8> out(cut.next(1, maxOut));
    int rc = RC_OK;
    // Output per stream is bounded by the input: keep the loop finite.
    for (int round = 0; round < 1000000 && rc == RC_OK; ++round) {
        std::vector<u8> piece;
        if (pos < stream.size()) {
            size_t len = cut.next(1, maxIn);
            if (len > stream.size() - pos)
                len = stream.size() - pos;
            piece.assign(stream.begin() + (long)pos, stream.begin() + (long)(pos + len));
            pos += len;
        }
        for (;;) {
            u32 produced = 0, status = 0;
            rc = x->cmExpandData(x, piece.empty() ? nullptr : piece.data(), (u32)piece.size(),
                                 out.data(), (u32)out.size(), &produced, &status);
            if (rc != RC_OK) {
                require(rc == RC_FINISHED || rc == CM_RC_NOT_COMPRESSED ||
                        rc == CM_RC_TOO_MANY_BITS || rc == RC_BAD_STREAM);
                require(produced == 0);
                if (rc == RC_FINISHED)
                    require(status == CM_STATUS_FINISHED && pos == stream.size() && piece.empty());
                break;
            }
            require(produced <= out.size());
            if (status == CM_STATUS_OUTPUT_READY) {
                if (result != nullptr)
                    result->insert(result->end(), out.begin(), out.begin() + produced);
                out.assign(cut.next(1, maxOut), 0);
                continue;
            }
            require(status == CM_STATUS_NEED_INPUT);
            require(!piece.empty()); // a call without input always ends the stream
            break;
        }
    }
    require(rc != RC_OK);
    cmDeleteExpansion(x);
    return rc;
}

std::vector<u8> compressAll(const std::vector<u8>& data, u16 bits, Cutter& cut)
{
    CompressionObj* c = cmNewCompression();
    require(c != nullptr);
    require(c->cmInitCompress(c, bits) == RC_OK);
    std::vector<u8> result;
    std::vector<u8> out(cut.next(CM_MIN_COMPRESS_OUTPUT, 80));
    size_t pos = 0;
    int rc = RC_OK;
    while (rc == RC_OK) {
        std::vector<u8> piece;
        if (pos < data.size()) {
            size_t len = cut.next(1, 300);
            if (len > data.size() - pos)
                len = data.size() - pos;
            piece.assign(data.begin() + (long)pos, data.begin() + (long)(pos + len));
            pos += len;
        }
        for (;;) {
            u32 produced = 0, status = 0;
            rc = c->cmCompressData(c, piece.empty() ? nullptr : piece.data(), (u32)piece.size(),
                                   out.data(), (u32)out.size(), &produced, &status);
            if (rc != RC_OK) {
                require(rc == RC_FINISHED && status == CM_STATUS_FINISHED);
                break;
            }
            require(produced <= out.size());
            if (status == CM_STATUS_OUTPUT_READY) {
                result.insert(result.end(), out.begin(), out.begin() + produced);
                out.assign(cut.next(CM_MIN_COMPRESS_OUTPUT, 80), 0);
                continue;
            }
            require(status == CM_STATUS_NEED_INPUT);
            break;
        }
    }
    cmDeleteCompression(c);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const u8 mode = data[0];
    Cutter cut{data[1] * 2654435761u + (uint32_t)size};
    const u32 maxIn = 1 + (data[1] & 0x3F);
    const u32 maxOut = 1 + (data[1] >> 2);
    std::vector<u8> rest(data + 2, data + size);

    if (mode & 0x80) {
        std::vector<u8> stream = compressAll(rest, (u16)(9 + (mode & 3)), cut);
        std::vector<u8> back;
        int rc = expandAll(stream, cut, maxIn, maxOut, &back);
        require(rc == RC_FINISHED && back == rest);
        return 0;
    }
    std::vector<u8> stream;
    if (!(mode & 0x40)) {
        u8 hdr = (u8)(CM_HDR_WRITER | (mode & 0x20 ? CM_HDR_CURRENT : 0) | (9 + (mode & 7)));
        stream = {CM_MAGIC_1, CM_MAGIC_2, hdr};
    }
    stream.insert(stream.end(), rest.begin(), rest.end());
    expandAll(stream, cut, maxIn, maxOut, nullptr);
    return 0;
}
