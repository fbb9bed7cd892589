// Tests of the LZW compressor and expander: round trips driven in pieces of
// random sizes, the exact stream bytes against an independent reference
// coder, corrupt and cut streams, the older code reader's repair, the object
// life cycle, and (when the program is installed) the classic Unix compress
// format, whose code stream ours shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/lzw.h"
#include "runtime/bvtmem.h"
#include "runtime/trace.h"

namespace {

using Bytes = std::vector<u8>;

// ---------------------------------------------------------------------------
// Test data

struct Rng {
    u64 s;
    explicit Rng(u64 seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    u64 next()
    {
        u64 z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    u32 below(u32 n) { return (u32)(next() % n); }
    u32 range(u32 lo, u32 hi) { return lo + below(hi - lo + 1); } // lo..hi
};

Bytes randomBytes(size_t n, u64 seed)
{
    Rng r(seed);
    Bytes b(n);
    for (auto& x : b)
        x = (u8)r.next();
    return b;
}

Bytes repeated(const std::string& unit, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)unit[i % unit.size()];
    return b;
}

// Text from a small vocabulary, binary records, random bytes and runs, in
// blocks of varying length: the mix a backup sees.
Bytes mixedData(size_t n, u64 seed)
{
    Rng r(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        std::string w;
        for (u32 k = r.range(2, 10); k > 0; --k)
            w += (char)('a' + r.below(26));
        words.push_back(w);
    }
    Bytes b;
    b.reserve(n);
    u32 counter = 0;
    while (b.size() < n) {
        size_t len = r.range(4096, 262144);
        size_t end = std::min(n, b.size() + len);
        switch (r.below(4)) {
        case 0:
            while (b.size() < end) {
                const std::string& w = words[r.below(r.below(8) == 0 ? 300 : 40)];
                b.insert(b.end(), w.begin(), w.end());
                b.push_back(r.below(12) == 0 ? '\n' : ' ');
            }
            break;
        case 1:
            while (b.size() < end) {
                ++counter;
                u8 rec[12] = {(u8)counter, (u8)(counter >> 8), (u8)(counter >> 16), 0,
                              (u8)r.below(4), 0, 0x7F, 'R', 'E', 'C', (u8)r.below(256), 0};
                b.insert(b.end(), rec, rec + sizeof rec);
            }
            break;
        case 2:
            while (b.size() < end)
                b.push_back((u8)r.next());
            break;
        default:
            while (b.size() < end) {
                u8 v = (u8)r.next();
                b.insert(b.end(), r.range(1, 300), v);
            }
            break;
        }
        b.resize(std::min(b.size(), end));
    }
    return b;
}

// ---------------------------------------------------------------------------
// Drivers: input split at random points, output buffers of random sizes.
// Every piece is an exact-size heap copy, so a read or write past it is an
// error under AddressSanitizer.

struct Chunking {
    u32 maxIn;   // input pieces of 1..maxIn bytes (0: all in one piece)
    u32 minOut;  // output buffers of minOut..maxOut bytes
    u32 maxOut;
};

struct RunResult {
    int rc = 0;   // first failing rc, 0 when the stream finished with 121
    Bytes out;
};

template <class Obj, class DataFn>
RunResult drive(Obj* obj, DataFn data, const Bytes& input, const Chunking& c, Rng& rng)
{
    RunResult res;
    size_t pos = 0;
    Bytes out(rng.range(c.minOut, c.maxOut));
    for (int guard = 0; guard < 50000000; ++guard) {
        Bytes piece;
        if (pos < input.size()) {
            size_t len = c.maxIn == 0 ? input.size() - pos
                                      : std::min<size_t>(rng.range(1, c.maxIn), input.size() - pos);
            piece.assign(input.begin() + (long)pos, input.begin() + (long)(pos + len));
            pos += len;
        }
        for (;;) {
            u32 produced = 0xDEAD, status = 0;
            int rc = data(obj, piece.empty() ? nullptr : piece.data(), (u32)piece.size(), out.data(),
                          (u32)out.size(), &produced, &status);
            if (rc == RC_FINISHED) {
                EXPECT_EQ(status, CM_STATUS_FINISHED);
                EXPECT_EQ(produced, 0u);
                return res;
            }
            if (rc != RC_OK) {
                res.rc = rc;
                return res;
            }
            EXPECT_LE(produced, out.size());
            if (status == CM_STATUS_OUTPUT_READY) {
                res.out.insert(res.out.end(), out.begin(), out.begin() + produced);
                out.assign(rng.range(c.minOut, c.maxOut), 0);
                continue;
            }
            EXPECT_EQ(status, CM_STATUS_NEED_INPUT);
            if (status != CM_STATUS_NEED_INPUT) {
                res.rc = -1;
                return res;
            }
            break; // the same output buffer goes on with the next input
        }
    }
    ADD_FAILURE() << "stream never finished";
    res.rc = -1;
    return res;
}

Bytes compress(const Bytes& input, u16 bits, const Chunking& c, u64 seed)
{
    CompressionObj* obj = cmNewCompression();
    EXPECT_NE(obj, nullptr);
    EXPECT_EQ(obj->cmInitCompress(obj, bits), RC_OK);
    Rng rng(seed);
    RunResult r = drive(obj, obj->cmCompressData, input, c, rng);
    EXPECT_EQ(r.rc, 0);
    cmDeleteCompression(obj);
    return r.out;
}

Bytes compressOneShot(const Bytes& input, u16 bits)
{
    return compress(input, bits, {0, 1 << 20, 1 << 20}, 1);
}

RunResult expand(const Bytes& stream, u16 bits, const Chunking& c, u64 seed)
{
    ExpansionObj* obj = cmNewExpansion();
    EXPECT_NE(obj, nullptr);
    EXPECT_EQ(obj->cmInitExpand(obj, bits), RC_OK);
    Rng rng(seed);
    RunResult r = drive(obj, obj->cmExpandData, stream, c, rng);
    cmDeleteExpansion(obj);
    return r;
}

RunResult expandOneShot(const Bytes& stream, u16 bits = 16)
{
    return expand(stream, bits, {0, 1 << 20, 1 << 20}, 1);
}

// ---------------------------------------------------------------------------
// Reference coder, written plainly and independently of the module: the LZW
// parse (table cleared as soon as it is full, CLEAR right behind the code
// that found it full) and the packing of a code list into a stream.

constexpr u32 CLEAR = 256;

struct Parse {
    std::vector<u32> codes;
    std::vector<size_t> endsAt; // input offset at the end of each code's string
};

Parse lzwParse(const Bytes& data, u32 maxBits)
{
    Parse p;
    if (data.empty())
        return p;
    std::unordered_map<u32, u32> table;
    u32 next = 257;
    u32 ent = data[0];
    for (size_t i = 1; i < data.size(); ++i) {
        u32 key = (ent << 8) | data[i];
        auto it = table.find(key);
        if (it != table.end()) {
            ent = it->second;
            continue;
        }
        p.codes.push_back(ent);
        p.endsAt.push_back(i);
        ent = data[i];
        if (next < (1u << maxBits)) {
            table[key] = next++;
        } else {
            table.clear();
            next = 257;
            p.codes.push_back(CLEAR);
            p.endsAt.push_back(i);
        }
    }
    p.codes.push_back(ent);
    p.endsAt.push_back(data.size());
    return p;
}

struct Packing {
    u8 flags = 0xC0;          // header bits above maxBits
    bool staleFiller = false; // filler keeps the bytes of the group before
    bool shortClear = false;  // older writer's fault: CLEAR's group cut to 2 bytes
};

Bytes pack(const std::vector<u32>& codes, u32 maxBits, const Packing& o)
{
    Bytes out = {0xF1, 0xD9, (u8)(maxBits | o.flags)};
    u8 g[16] = {};
    const u32 maxMax = 1u << maxBits;
    u32 bitPos = 0, n = 9, maxCode = 511, next = 257;
    auto put = [&](u32 len) {
        out.insert(out.end(), g, g + len);
        if (!o.staleFiller)
            std::memset(g, 0, sizeof g);
    };
    for (u32 code : codes) {
        if (code == CLEAR)
            next = 257;
        // Each byte a code touches is written whole; the bits below the code
        // in its first byte are kept.
        u32 b = bitPos / 8, off = bitPos % 8, v = code, rem = n;
        g[b] = (u8)((g[b] & ((1u << off) - 1)) | ((v << off) & 0xFF));
        v >>= 8 - off;
        rem -= 8 - off;
        ++b;
        for (; rem >= 8; rem -= 8, v >>= 8)
            g[b++] = (u8)v;
        if (rem > 0)
            g[b] = (u8)v;
        bitPos += n;
        if (bitPos == 8 * n) {
            put(n);
            bitPos = 0;
        }
        if (next > maxCode || code == CLEAR) {
            if (bitPos > 0) {
                put(code == CLEAR && o.shortClear ? (bitPos + 7) / 8 : n);
                bitPos = 0;
            }
            n = code == CLEAR ? 9 : n + 1;
            maxCode = code == CLEAR ? 511 : n == maxBits ? maxMax : (1u << n) - 1;
        }
        if (code != CLEAR && next < maxMax)
            ++next;
    }
    if (bitPos > 0)
        put((bitPos + 7) / 8);
    return out;
}

Bytes referenceStream(const Bytes& data, u32 maxBits)
{
    if (data.empty())
        return {};
    return pack(lzwParse(data, maxBits).codes, maxBits, Packing{});
}

size_t clearCount(const std::vector<u32>& codes)
{
    return (size_t)std::count(codes.begin(), codes.end(), CLEAR);
}

// ---------------------------------------------------------------------------

TEST(LzwFormat, KnownStreams)
{
    struct Case {
        const char* name;
        std::string input;
        u16 bits;
        Bytes stream;
    } cases[] = {
        {"one byte", "A", 12, {0xF1, 0xD9, 0xCC, 0x41, 0x00}},
        {"repeats", "ABABABABABAB", 12, {0xF1, 0xD9, 0xCC, 0x41, 0x84, 0x04, 0x1C, 0x28, 0xB0, 0x20}},
        {"8 bits asked gives 9", "A", 8, {0xF1, 0xD9, 0xC9, 0x41, 0x00}},
        {"20 bits asked gives 12", "A", 20, {0xF1, 0xD9, 0xCC, 0x41, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in(c.input.begin(), c.input.end());
        EXPECT_EQ(compressOneShot(in, c.bits), c.stream);
        EXPECT_EQ(expandOneShot(c.stream).out, in);
    }
}

TEST(LzwFormat, EmptyStreamHasNoBytes)
{
    CompressionObj* c = cmNewCompression();
    ASSERT_EQ(c->cmInitCompress(c, 12), RC_OK);
    u8 out[16];
    u32 produced = 7, status = 0;
    EXPECT_EQ(c->cmCompressData(c, nullptr, 0, out, sizeof out, &produced, &status), RC_FINISHED);
    EXPECT_EQ(status, CM_STATUS_FINISHED);
    EXPECT_EQ(produced, 0u);
    cmDeleteCompression(c);
    // The expander reads the empty stream back as empty.
    RunResult r = expandOneShot({});
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out.empty());
}

// The stream does not depend on how input and output are cut, equals the
// reference coder's, and expands back, also when fed and drained in pieces.
TEST(LzwRoundTrip, ChunkedStreamsMatchReferenceAndRestore)
{
    struct Case {
        const char* name;
        Bytes data;
        std::vector<u16> bits;
    } cases[] = {
        {"empty", {}, {12}},
        {"one byte", {0x00}, {12}},
        {"two bytes", {'a', 'b'}, {9, 12}},
        {"three equal bytes", {'a', 'a', 'a'}, {12}},
        {"one whole group", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, {12}},
        {"random 100 KB", randomBytes(100000, 7), {9, 12}},
        {"zeros 1 MB", Bytes(1 << 20, 0), {12}},
        {"repeated text 300 KB", repeated("abcabd the quick brown fox ", 300000), {9, 10, 11, 12}},
        {"mixed 64 KB", mixedData(65536, 3), {9, 10, 11, 12}},
        {"mixed 4 MB", mixedData(4u << 20, 5), {12}},
    };
    u64 seed = 100;
    for (const Case& c : cases) {
        for (u16 bits : c.bits) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits");
            Bytes whole = compressOneShot(c.data, bits);
            EXPECT_EQ(whole, referenceStream(c.data, bits));
            Bytes pieces = compress(c.data, bits, {4096, 12, 64}, ++seed);
            EXPECT_EQ(pieces, whole);
            RunResult r = expand(whole, 16, {1000, 1, 64}, ++seed);
            EXPECT_EQ(r.rc, 0);
            EXPECT_TRUE(r.out == c.data) << "expanded " << r.out.size() << " of " << c.data.size();
        }
    }
}

// Every output size from the smallest allowed up: the output fills exactly at
// every kind of point (a full group, a width change, a CLEAR, the end).
TEST(LzwRoundTrip, EveryOutputSizeAndByteByByteInput)
{
    Bytes data = mixedData(30000, 11);
    for (u16 bits : {9, 12}) {
        Bytes whole = compressOneShot(data, bits);
        ASSERT_GT(clearCount(lzwParse(data, bits).codes), 0u);
        for (u32 size = CM_MIN_COMPRESS_OUTPUT; size <= 40; ++size) {
            SCOPED_TRACE("bits " + std::to_string(bits) + ", output " + std::to_string(size));
            EXPECT_EQ(compress(data, bits, {997, size, size}, size), whole);
            RunResult r = expand(whole, 12, {1, size - 11, size - 11}, size);
            EXPECT_EQ(r.rc, 0);
            EXPECT_TRUE(r.out == data);
        }
    }
}

// The sender tells that compression made an object larger by comparing the
// bytes produced with the bytes handed in so far; random data trips it at the
// latest at the stream's end, text never.
TEST(LzwCompress, OutputGrowthIsVisibleToTheSender)
{
    struct Case {
        const char* name;
        Bytes data;
        bool grows;
    } cases[] = {
        {"random", randomBytes(300000, 21), true},
        {"text", mixedData(300000, 22), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompressionObj* obj = cmNewCompression();
        ASSERT_EQ(obj->cmInitCompress(obj, 12), RC_OK);
        const u32 piece = 32764;
        Bytes out(piece);
        u64 sent = 0;
        bool grew = false;
        size_t pos = piece;
        const u8* in = c.data.data();
        u32 inLen = piece;
        u64 given = piece;
        for (;;) {
            u32 produced = 0, status = 0;
            int rc = obj->cmCompressData(obj, in, inLen, out.data(), piece, &produced, &status);
            if (rc == RC_FINISHED)
                break;
            ASSERT_EQ(rc, RC_OK);
            if (status == CM_STATUS_NEED_INPUT) {
                inLen = (u32)std::min<size_t>(piece, c.data.size() - pos);
                in = inLen ? c.data.data() + pos : nullptr;
                pos += inLen;
                given += inLen;
                continue;
            }
            sent += produced;
            grew = grew || sent > given;
        }
        cmDeleteCompression(obj);
        EXPECT_EQ(given, c.data.size());
        EXPECT_EQ(grew, c.grows);
        EXPECT_EQ(sent > given, c.grows);
    }
}

// Hand-made streams through the reference packer (header byte given).
Bytes codesStream(const std::vector<u32>& codes, u8 hdr)
{
    Packing p;
    p.flags = (u8)(hdr & ~CM_HDR_BITS_MASK);
    return pack(codes, hdr & CM_HDR_BITS_MASK, p);
}

TEST(LzwExpand, CorruptStreamsAreRefused)
{
    Bytes valid = compressOneShot(mixedData(5000, 31), 12);
    Bytes tenCodes = codesStream({65, 66, 67, 68, 69, 70, 71, 72, 73, 74}, 0xCC); // 9 + 3 bytes
    ASSERT_EQ(tenCodes.size(), 3u + 9 + 3);
    std::vector<u32> fullThen512(256, 65); // fills a 9-bit table; then 10-bit codes
    fullThen512.push_back(512);
    struct Case {
        const char* name;
        Bytes stream;
        u16 bits;
        int rc;
    } cases[] = {
        {"wrong magic", {0xF1, 0xD8, 0xCC, 0x41, 0x00}, 16, CM_RC_NOT_COMPRESSED},
        {"plain data", {'h', 'e', 'l', 'l', 'o'}, 16, CM_RC_NOT_COMPRESSED},
        {"16-bit stream, 12-bit expander", {0xF1, 0xD9, 0xD0, 0x41, 0x00}, 12, CM_RC_TOO_MANY_BITS},
        {"17-bit stream", {0xF1, 0xD9, 0xD1, 0x41, 0x00}, 20, CM_RC_TOO_MANY_BITS},
        {"header width below 9", {0xF1, 0xD9, 0xC8, 0x41, 0x00}, 16, RC_BAD_STREAM},
        {"cut inside the header", {0xF1, 0xD9}, 16, RC_BAD_STREAM},
        {"cut after one code byte", {0xF1, 0xD9, 0xCC, 0x41}, 16, RC_BAD_STREAM},
        {"cut leaving a whole byte in the last group",
         Bytes(tenCodes.begin(), tenCodes.end() - 2), 16, RC_BAD_STREAM},
        {"first code is a string", codesStream({300}, 0xCC), 16, RC_BAD_STREAM},
        {"first code is CLEAR", codesStream({256, 65}, 0xCC), 16, RC_BAD_STREAM},
        {"code beyond the next free", codesStream({65, 66, 300, 67}, 0xCC), 16, RC_BAD_STREAM},
        {"next free code of a full table", codesStream(fullThen512, 0xC9), 16, RC_BAD_STREAM},
        {"string right after CLEAR", codesStream({65, 66, 256, 257}, 0xCC), 16, RC_BAD_STREAM},
        {"CLEAR right after CLEAR", codesStream({65, 256, 256, 66}, 0xCC), 16, RC_BAD_STREAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 maxIn : {0u, 1u}) {
            RunResult r = expand(c.stream, c.bits, {maxIn, 1, 7}, 3);
            EXPECT_EQ(r.rc, c.rc);
        }
    }

    // Every cut of a valid stream expands to a prefix of its data or is
    // refused; a cut inside the last group that leaves a whole byte unread
    // is always refused.
    Bytes data = expandOneShot(valid).out;
    size_t refused = 0;
    for (size_t len = 1; len < valid.size(); ++len) {
        Bytes cut(valid.begin(), valid.begin() + (long)len);
        RunResult r = expand(cut, 16, {0, 1 << 16, 1 << 16}, 1);
        if (r.rc == RC_BAD_STREAM) {
            ++refused;
            continue;
        }
        ASSERT_EQ(r.rc, 0) << "cut at " << len;
        ASSERT_LE(r.out.size(), data.size());
        ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << "cut at " << len;
    }
    EXPECT_GT(refused, valid.size() / 20);

    // Damaged bytes anywhere: refused or expanded, never out of bounds.
    Rng rng(77);
    for (int i = 0; i < 300; ++i) {
        Bytes bad = valid;
        for (u32 k = rng.range(1, 4); k > 0; --k)
            bad[rng.range(3, (u32)bad.size() - 1)] ^= (u8)rng.range(1, 255);
        RunResult r = expand(bad, 16, {64, 1, 100}, (u64)i);
        EXPECT_TRUE(r.rc == 0 || r.rc == RC_BAD_STREAM) << r.rc;
    }
}

TEST(LzwExpand, FailureStaysUntilInit)
{
    ExpansionObj* x = cmNewExpansion();
    ASSERT_EQ(x->cmInitExpand(x, 16), RC_OK);
    Bytes bad = codesStream({65, 66, 300, 67, 68, 69, 70, 71}, 0xCC); // one whole group
    u8 out[64];
    u32 produced = 0, status = 0;
    EXPECT_EQ(x->cmExpandData(x, bad.data(), (u32)bad.size(), out, sizeof out, &produced, &status),
              RC_BAD_STREAM);
    EXPECT_EQ(produced, 0u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(x->cmExpandData(x, nullptr, 0, out, sizeof out, &produced, &status), RC_BAD_STREAM);
    // The next stream on the same object reads normally.
    ASSERT_EQ(x->cmInitExpand(x, 16), RC_OK);
    Bytes good = compressOneShot(repeated("xyz", 1000), 12);
    EXPECT_EQ(x->cmExpandData(x, good.data(), (u32)good.size(), out, sizeof out, &produced, &status),
              RC_OK);
    EXPECT_EQ(status, CM_STATUS_OUTPUT_READY);
    EXPECT_EQ(produced, sizeof out);
    EXPECT_EQ(std::memcmp(out, "xyzxyz", 6), 0);
    cmDeleteExpansion(x);
}

// Streams without header bit 6 come from an older writer, which cut the
// group of every CLEAR to the two bytes the CLEAR needs and went on with the
// next codes right behind it. The older reader finds those codes in the
// CLEAR group's filler and replays them; a correct older stream (filler
// left from the group before) reads as it is.
TEST(LzwExpand, OlderReaderRepairsTheOlderWriter)
{
    Bytes data = mixedData(200000, 41);
    Parse p = lzwParse(data, 12);
    ASSERT_GE(clearCount(p.codes), 3u);
    Packing correct{0x80, true, false};
    Packing faulty{0x80, true, true};
    Bytes good = pack(p.codes, 12, correct);
    Bytes bad = pack(p.codes, 12, faulty);
    ASSERT_NE(good, bad);

    for (u64 seed : {1, 2, 3}) {
        RunResult r = expand(good, 16, {seed == 1 ? 0u : 50u, 1, 200}, seed);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == data);
        r = expand(bad, 16, {seed == 1 ? 0u : 50u, 1, 200}, seed);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == data);
    }

    // The repair belongs to the older reader alone.
    Bytes badCurrent = bad;
    badCurrent[2] |= CM_HDR_CURRENT;
    RunResult r = expandOneShot(badCurrent);
    EXPECT_TRUE(r.rc == RC_BAD_STREAM || r.out != data);

    // A faulty older stream that ends a few codes after a CLEAR: only the
    // bytes really there are replayed.
    size_t lastClear = 0;
    for (size_t i = 0; i < p.codes.size(); ++i)
        if (p.codes[i] == CLEAR)
            lastClear = i;
    for (size_t t = 1; t <= 12; ++t) {
        SCOPED_TRACE("codes after the CLEAR: " + std::to_string(t));
        std::vector<u32> codes(p.codes.begin(), p.codes.begin() + (long)(lastClear + 1 + t));
        Bytes want(data.begin(), data.begin() + (long)p.endsAt[lastClear + t]);
        RunResult q = expand(pack(codes, 12, faulty), 16, {7, 1, 100}, t);
        EXPECT_EQ(q.rc, 0);
        EXPECT_TRUE(q.out == want);
    }
}

// A damaged older stream (found by fuzzing) whose replayed bytes hold a
// CLEAR again, with filler that never matches: the replay must not feed
// itself, the stream must end.
TEST(LzwExpand, OlderReaderReplayDoesNotFeedItself)
{
    Bytes stream = {0xF1, 0xD9, 0x90};
    stream.resize(3 + 293);
    const std::pair<int, u8> set[] = {{5, 0x10},    {13, 0x61},  {22, 0x61},  {31, 0x61},
                                      {42, 0x5C},   {51, 0x5C},  {59, 0x5C},  {150, 0x5C},
                                      {159, 0x5C},  {168, 0x5C}, {177, 0x5C}, {220, 0x61},
                                      {275, 0x8A},  {292, 0x40}};
    for (auto [at, v] : set)
        stream[3 + (size_t)at] = v;
    for (u32 maxIn : {0u, 1u, 64u}) {
        RunResult r = expand(stream, 16, {maxIn, 1, 64}, maxIn);
        EXPECT_TRUE(r.rc == 0 || r.rc == RC_BAD_STREAM) << r.rc;
    }
}

// Out-of-sequence codes: the older reader logs them and takes them as the
// next free code (older stored data may rely on it); a current stream with
// such a code is corrupt.
TEST(LzwExpand, OlderReaderTakesAnOutOfSequenceCode)
{
    std::vector<u32> codes = {65, 66, 300, 67};
    u8 saved = Trace[TR_COMPRESS];
    Trace[TR_COMPRESS] = 1;
    testing::internal::CaptureStderr();
    RunResult older = expandOneShot(codesStream(codes, 0x8C));
    std::string log = testing::internal::GetCapturedStderr();
    RunResult current = expandOneShot(codesStream(codes, 0xCC));
    Trace[TR_COMPRESS] = saved;

    EXPECT_EQ(older.rc, 0);
    // 65, 66, then 300 taken as 258 (= 66 + its own first byte), then 67.
    EXPECT_EQ(older.out, (Bytes{'A', 'B', 'B', 'B', 'C'}));
    EXPECT_NE(log.find("The 3th code was found to be out of sequence.\nThe code (300) was greater "
                       "than (258), the next available slot in the string table.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(current.rc, RC_BAD_STREAM);
}

// The older reader's repair can make a damaged table loop: after a CLEAR, an
// out-of-sequence code makes entry 256 point back to the code before the
// CLEAR (260), and the next entries close the ring 260 -> 257 -> 256 -> 260.
// Naming such a string is refused instead of decoding without end.
TEST(LzwExpand, OlderReaderRefusesALoopingTable)
{
    std::vector<u32> codes = {65, 66, 67, 68, 69, 70, 71, 260, // one group; CLEAR opens the next
                              CLEAR, 300, 65, 66, 257, 65, 260};
    RunResult r = expandOneShot(codesStream(codes, 0x8C));
    EXPECT_EQ(r.rc, RC_BAD_STREAM);
}

TEST(LzwExpand, WideStreamsUpTo16Bits)
{
    Bytes data = mixedData(1500000, 51);
    for (u32 bits = 13; bits <= 16; ++bits) {
        SCOPED_TRACE(bits);
        Parse p = lzwParse(data, bits);
        Bytes stream = pack(p.codes, bits, Packing{});
        RunResult r = expand(stream, 20, {3000, 1, 300}, bits); // 20 asked gives 16
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == data);
        EXPECT_EQ(expand(stream, 12, {0, 100, 100}, 1).rc, CM_RC_TOO_MANY_BITS);
    }
}

std::vector<std::string> g_memErrors; // error-log lines of the allocator
void keepMemError(int cls, const char* text)
{
    if (cls & BVTMEM_ERRLOG)
        g_memErrors.emplace_back(text);
}

// A new expander has no tables: its first init allocates them without
// freeing anything, a wider init frees the old ones, the end frees what is
// there; the allocator logs no error on the way.
TEST(LzwObjects, ExpanderTablesAreFreedOnlyWhenThere)
{
    g_memErrors.clear();
    bvtSetMemLogHook(keepMemError);
    for (u16 bits : {(u16)CM_INIT_BITS, (u16)16}) {
        ExpansionObj* x = cmNewExpansion();
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->cmInitExpand(x, bits), RC_OK);
        EXPECT_EQ(x->cmInitExpand(x, 16), RC_OK);
        cmDeleteExpansion(x);
    }
    ExpansionObj* x = cmNewExpansion();
    cmDeleteExpansion(x); // never initialised
    bvtSetMemLogHook(nullptr);
    EXPECT_TRUE(g_memErrors.empty()) << g_memErrors.front();
}

TEST(LzwObjects, LifeCycle)
{
    u8 out[64];
    u32 produced = 0, status = 0;
    const u8 in[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

    // No valid state before init and after end.
    CompressionObj* c = cmNewCompression();
    ExpansionObj* x = cmNewExpansion();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(x, nullptr);
    u8 saved = Trace[TR_COMPRESS];
    Trace[TR_COMPRESS] = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c->cmCompressData(c, in, 4, out, sizeof out, &produced, &status), CM_RC_BAD_STATE);
    std::string log = testing::internal::GetCapturedStderr();
    Trace[TR_COMPRESS] = saved;
    EXPECT_NE(log.find("cmCompressData: Invalid compress state: compressState = 0\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(x->cmExpandData(x, in, 4, out, sizeof out, &produced, &status), CM_RC_BAD_STATE);

    // A finished stream answers 121 with status 4 until the next init (the
    // entry points by name, as the data sender and restore writer call them).
    ASSERT_EQ(cmInitCompress(c, 12), RC_OK);
    EXPECT_EQ(cmCompressData(c, in, 4, out, 11, &produced, &status), RC_INVALID_PARM);
    EXPECT_EQ(cmCompressData(c, in, sizeof in, out, sizeof out, &produced, &status), RC_OK);
    EXPECT_EQ(status, CM_STATUS_NEED_INPUT);
    EXPECT_EQ(cmCompressData(c, nullptr, 0, out, sizeof out, &produced, &status), RC_OK);
    EXPECT_EQ(status, CM_STATUS_OUTPUT_READY);
    Bytes stream(out, out + produced);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cmCompressData(c, nullptr, 0, out, sizeof out, &produced, &status), RC_FINISHED);
        EXPECT_EQ(status, CM_STATUS_FINISHED);
    }
    ASSERT_EQ(cmInitExpand(x, 16), RC_OK);
    EXPECT_EQ(cmExpandData(x, stream.data(), (u32)stream.size(), out, sizeof out, &produced,
                           &status),
              RC_OK);
    EXPECT_EQ(status, CM_STATUS_NEED_INPUT);
    EXPECT_EQ(produced, 16u); // two whole groups; the bytes stay for the next call
    EXPECT_EQ(cmExpandData(x, nullptr, 0, out, sizeof out, &produced, &status), RC_OK);
    EXPECT_EQ(status, CM_STATUS_OUTPUT_READY);
    EXPECT_EQ(Bytes(out, out + produced), Bytes(in, in + sizeof in));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cmExpandData(x, nullptr, 0, out, sizeof out, &produced, &status), RC_FINISHED);
        EXPECT_EQ(status, CM_STATUS_FINISHED);
    }

    // Objects serve stream after stream; a re-init with other widths gives
    // what a fresh object gives.
    Bytes data = mixedData(100000, 61);
    for (u16 bits : {10, 12, 9, 12}) { // the 12 after 10 needs larger tables
        SCOPED_TRACE(bits);
        ASSERT_EQ(c->cmInitCompress(c, bits), RC_OK);
        Rng rng(bits);
        RunResult r = drive(c, c->cmCompressData, data, {5000, 12, 80}, rng);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, compressOneShot(data, bits));
        ASSERT_EQ(x->cmInitExpand(x, bits == 10 ? 10 : 16), RC_OK); // the 16 after 10 too
        RunResult e = drive(x, x->cmExpandData, r.out, {5000, 1, 80}, rng);
        EXPECT_EQ(e.rc, 0);
        EXPECT_TRUE(e.out == data);
    }

    cmEndCompress(c);
    cmEndExpand(x);
    EXPECT_EQ(c->cmCompressData(c, in, 4, out, sizeof out, &produced, &status), CM_RC_BAD_STATE);
    EXPECT_EQ(x->cmExpandData(x, in, 4, out, sizeof out, &produced, &status), CM_RC_BAD_STATE);
    cmDeleteCompression(c);
    cmDeleteExpansion(x);
    cmDeleteCompression(nullptr);
    cmDeleteExpansion(nullptr);
}

// ---------------------------------------------------------------------------
// The classic Unix compress format: the same code stream (LSB-first groups,
// CLEAR 256 with its group completed, block mode), a header that differs in
// the two magic bytes (1F 9D there, F1 D9 here) and in bit 6, which that
// format leaves unused and our current streams set.

bool haveCompress()
{
    return std::system("command -v compress >/dev/null 2>&1") == 0;
}

struct TempDir {
    std::filesystem::path dir;
    TempDir()
    {
        std::filesystem::path base = std::filesystem::temp_directory_path() / "lzwtestXXXXXX";
        std::string s = base.string();
        char* made = mkdtemp(s.data());
        EXPECT_NE(made, nullptr);
        dir = made ? made : "";
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    std::string file(const char* name) const { return (dir / name).string(); }
};

void writeFile(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

Bytes readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(LzwInterop, UnixCompressReadsOursAndWeReadIts)
{
    if (!haveCompress())
        GTEST_SKIP() << "compress (package ncompress) is not installed";
    TempDir tmp;
    const std::string plain = tmp.file("plain"), packed = tmp.file("packed.Z"),
                      back = tmp.file("back");
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"one byte", {'x'}},
        {"short text", repeated("to be or not to be ", 1000)},
        {"random", randomBytes(200000, 71)},
        {"mixed 3 MB", mixedData(3u << 20, 72)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ours, read by theirs, at every width we write.
        for (u16 bits = 9; bits <= 12; ++bits) {
            SCOPED_TRACE(bits);
            Bytes ours = compress(c.data, bits, {65536, 12, 4096}, bits);
            ASSERT_GE(ours.size(), 3u);
            ours[0] = 0x1F;
            ours[1] = 0x9D;
            writeFile(packed, ours);
            std::string cmd = "compress -d -c < '" + packed + "' > '" + back + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            EXPECT_TRUE(readFile(back) == c.data);
        }

        // Theirs, read by ours, at every width they write soundly: their
        // 9-bit writer keeps 9-bit codes once the table is full, which their
        // own reader refuses as we do.
        writeFile(plain, c.data);
        for (int bits = 10; bits <= 16; ++bits) {
            SCOPED_TRACE(bits);
            std::string cmd = "compress -f -b " + std::to_string(bits) + " -c < '" + plain + "' > '" + packed + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            Bytes theirs = readFile(packed);
            ASSERT_GE(theirs.size(), 3u);
            ASSERT_EQ(theirs[0], 0x1F);
            ASSERT_EQ(theirs[1], 0x9D);
            theirs[0] = CM_MAGIC_1;
            theirs[1] = CM_MAGIC_2;
            theirs[2] |= CM_HDR_CURRENT;
            RunResult r = expand(theirs, 16, {4096, 1, 500}, (u64)bits);
            EXPECT_EQ(r.rc, 0);
            EXPECT_TRUE(r.out == c.data);
        }
    }
}

} // namespace
