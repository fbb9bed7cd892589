// The verb reader: header checks, fixed-part getters, variable fields with
// hostile offsets and lengths, sticky failures, and a seeded run of random
// verbs in buffers of their exact size (the sanitizers catch any read past
// them).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "protocol/session.h"
#include "protocol/verbreader.h"

namespace {

using Bytes = std::vector<u8>;

// Builds the header alone, so a case can claim a length that no body backs up: hdr(100, 7) gives
// the four bytes 00 64 07 A5, with the length big-endian in front.
Bytes hdr(u16 len, u8 code, u8 magic = 0xA5) { return {(u8)(len >> 8), (u8)len, code, magic}; }

// Code 8 in the third byte selects the twelve-byte header: type and length follow as 32-bit
// big-endian values at offsets 4 and 8. The first two bytes then carry no length, and junk fills
// them so that a case can show they are ignored.
Bytes extHdr(u32 type, u32 len, u16 junk = 0)
{
    return {(u8)(junk >> 8), (u8)junk, 8, 0xA5, (u8)(type >> 24), (u8)(type >> 16), (u8)(type >> 8), (u8)type,
            (u8)(len >> 24), (u8)(len >> 16), (u8)(len >> 8), (u8)len};
}

// A verb of code 50 with the given fixed part (behind the header) and
// variable area; the length in the header is the real one.
Bytes verb(const Bytes& fixed, const Bytes& var)
{
    Bytes v = hdr((u16)(4 + fixed.size() + var.size()), 50);
    v.insert(v.end(), fixed.begin(), fixed.end());
    v.insert(v.end(), var.begin(), var.end());
    return v;
}

// An offset and a length of 16 bits each, big-endian. The offset counts from the start of the
// variable area, not of the verb, so pair(0, 5) names the first five bytes behind the fixed part.
Bytes pair(u16 off, u16 len) { return {(u8)(off >> 8), (u8)off, (u8)(len >> 8), (u8)len}; }

TEST(VerbHeaderCheck, EachHeaderGetsItsVerdict)
{
    // The last three values are compared just for VH_OK; rows that expect a refusal leave them 0.
    struct Case {
        const char* what;
        Bytes bytes;
        u32 limit;
        VerbHeaderCheck expect;
        u32 type, length, headerLen;
    } cases[] = {
        {"normal", hdr(4, 24), 100, VH_OK, 24, 4, 4},
        {"normal at the limit", hdr(100, 7), 100, VH_OK, 7, 100, 4},
        {"bad magic", hdr(4, 24, 0x5A), 100, VH_BAD_MAGIC, 0, 0, 0},
        {"length 3", hdr(3, 24), 100, VH_TOO_SHORT, 0, 0, 0},
        {"length 0", hdr(0, 24), 100, VH_TOO_SHORT, 0, 0, 0},
        {"beyond the limit", hdr(101, 7), 100, VH_TOO_LONG, 0, 0, 0},
        {"three bytes", {0, 4, 24}, 100, VH_INCOMPLETE, 0, 0, 0},
        {"extended", extHdr(256, 70000), 1048584, VH_OK, 256, 70000, 12},
        {"extended ignores the 16-bit length", extHdr(256, 12, 0xFFFF), 100, VH_OK, 256, 12, 12},
        {"extended length 11", extHdr(256, 11), 100, VH_TOO_SHORT, 0, 0, 0},
        {"extended length 4", extHdr(256, 4), 100, VH_TOO_SHORT, 0, 0, 0},
        {"extended beyond the limit", extHdr(256, 0xFFFFFFFF), 1048584, VH_TOO_LONG, 0, 0, 0},
        {"extended with four bytes", {0, 12, 8, 0xA5}, 100, VH_INCOMPLETE, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects 99, so a type that still reads 99 after a refusal shows that the output
        // was not written.
        VerbHeaderInfo info{99, 99, 99};
        // The claimed length is judged against the limit, not against the bytes present: hdr(100,
        // 7) passes with four bytes in hand. Too few bytes for the header itself give
        // VH_INCOMPLETE, and since code 8 needs twelve, the four-byte extended row is incomplete
        // although its first two bytes say 12.
        EXPECT_EQ(vrCheckHeader(c.bytes.data(), c.bytes.size(), c.limit, &info), c.expect) << c.what;
        if (c.expect == VH_OK) {
            EXPECT_EQ(info.type, c.type) << c.what;
            EXPECT_EQ(info.length, c.length) << c.what;
            EXPECT_EQ(info.headerLen, c.headerLen) << c.what;
        } else {
            EXPECT_EQ(info.type, 99u) << c.what << ": output touched";
        }
    }
}

TEST(VerbReader, OpenRefusesAVerbLongerThanItsBufferOrShorterThanItsFixedPart)
{
    Bytes v = verb({1, 2, 3, 4}, {});
    VerbReader r;
    // The fixed length passed to vrOpen includes the header: 4 header bytes and 4 fixed bytes make
    // 8, exactly the end of this verb, so 9 asks for one byte too many.
    EXPECT_EQ(vrOpen(&r, v.data(), v.size(), 8), 0);
    EXPECT_EQ(vrOpen(&r, v.data(), v.size() - 1, 8), RC_PROTOCOL_ERROR) << "header claims more than the buffer";
    EXPECT_EQ(vrOpen(&r, v.data(), v.size(), 9), RC_PROTOCOL_ERROR) << "fixed part beyond the verb";
    EXPECT_NE(r.error, nullptr);
    EXPECT_EQ(vrOpen(&r, nullptr, 0, 4), RC_PROTOCOL_ERROR);
}

TEST(VerbReader, FixedPartGettersReadBigEndianAndStopAtItsEnd)
{
    // 22 bytes in the order of the getters below: 1, 2, 4 and 8 bytes, then a 7-byte date that
    // starts with the year, 0x07D0 = 2000, and ends with the second, 58.
    Bytes fixed = {0x7F, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 1, 0, 0, 0, 2, 0x07, 0xD0, 12, 31, 23, 59, 58};
    // The 0xEE is readable memory inside the verb, so the read that fails after the date proves
    // the bound of the fixed part, not that of the buffer.
    Bytes v = verb(fixed, {0xEE});
    VerbReader r;
    ASSERT_EQ(vrOpen(&r, v.data(), v.size(), (u32)(4 + fixed.size())), 0);
    u8 b = 0;
    u16 w = 0;
    u32 d = 0;
    u64 q = 0;
    nfDate date{};
    ASSERT_EQ(vrGetU8(&r, &b), 0);
    ASSERT_EQ(vrGetU16(&r, &w), 0);
    ASSERT_EQ(vrGetU32(&r, &d), 0);
    ASSERT_EQ(vrGetU64(&r, &q), 0);
    ASSERT_EQ(vrGetDate(&r, &date), 0);
    EXPECT_EQ(b, 0x7F);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_EQ(q, 0x0000000100000002ull);
    EXPECT_EQ(dateGetYear(&date), 2000);
    EXPECT_EQ(date.second, 58);
    EXPECT_EQ(vrRemaining(&r), 0u);

    // The next byte is the variable area, not the fixed part.
    b = 0x55;
    EXPECT_EQ(vrGetU8(&r, &b), RC_PROTOCOL_ERROR);
    EXPECT_EQ(b, 0x55) << "output untouched";
    // Sticky: a read that would fit fails too once the reader failed.
    EXPECT_EQ(vrSeek(&r, 4), RC_PROTOCOL_ERROR);
    EXPECT_EQ(vrGetU8(&r, &b), RC_PROTOCOL_ERROR);
    const u8* area = nullptr;
    u32 n = 0;
    EXPECT_EQ(vrVarArea(&r, &area, &n), RC_PROTOCOL_ERROR);
}

TEST(VerbReader, SeekSkipAndBytesStayInsideTheFixedPart)
{
    Bytes v = verb({1, 2, 3, 4, 5, 6}, {9, 9});
    // Seeks count from the start of the verb, skips from the current position, which is 4 after
    // opening. The huge skip would wrap a 32-bit sum, 4 + 0xFFFFFFFF = 3, and so catches a bound
    // check made on that sum.
    struct Case {
        const char* what;
        int (*op)(VerbReader*);
        int expect;
    } cases[] = {
        {"seek to the header's end", [](VerbReader* r) { return vrSeek(r, 4); }, 0},
        {"seek to the fixed part's end", [](VerbReader* r) { return vrSeek(r, 10); }, 0},
        {"seek into the header", [](VerbReader* r) { return vrSeek(r, 3); }, RC_PROTOCOL_ERROR},
        {"seek into the variable area", [](VerbReader* r) { return vrSeek(r, 11); }, RC_PROTOCOL_ERROR},
        {"skip the fixed part", [](VerbReader* r) { return vrSkip(r, 6); }, 0},
        {"skip one past it", [](VerbReader* r) { return vrSkip(r, 7); }, RC_PROTOCOL_ERROR},
        {"skip a huge count", [](VerbReader* r) { return vrSkip(r, 0xFFFFFFFF); }, RC_PROTOCOL_ERROR},
        {"bytes of the fixed part", [](VerbReader* r) { const u8* p; return vrGetBytes(r, 6, &p); }, 0},
        {"bytes beyond it", [](VerbReader* r) { const u8* p; return vrGetBytes(r, 7, &p); }, RC_PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        // Each case needs a newly opened reader, because a failure sticks and would make the next
        // case fail too.
        VerbReader r;
        ASSERT_EQ(vrOpen(&r, v.data(), v.size(), 10), 0);
        EXPECT_EQ(c.op(&r), c.expect) << c.what;
    }
}

TEST(VerbReader, VariableFieldsWithHostileOffsetsAndLengthsFail)
{
    const Bytes area = {'a', 'b', 'c', 'd', 'e'}; // variable area of 5 bytes
    // An empty field may start right at the end of the area, so {5, 0} passes and {6, 0} fails.
    // For {0xFFFF, 2} and {3, 0xFFFE} a 16-bit sum of offset and length wraps to 1, which a check
    // on that sum would accept.
    struct Case {
        u16 off, len;
        bool ok;
    } cases[] = {
        {0, 0, true},          {0, 5, true},          {5, 0, true},  {4, 1, true},       {2, 3, true},
        {0, 6, false},         {5, 1, false},         {6, 0, false}, {1, 5, false},      {0xFFFF, 0, false},
        {0, 0xFFFF, false},    {0xFFFF, 0xFFFF, false}, {0xFFFF, 2, false}, {3, 0xFFFE, false},
    };
    for (const Case& c : cases) {
        Bytes v = verb(pair(c.off, c.len), area);
        VerbReader r;
        ASSERT_EQ(vrOpen(&r, v.data(), v.size(), 8), 0);
        const u8* data = nullptr;
        u16 len = 0xABCD;
        int rc = vrGetVarField(&r, &data, &len);
        if (c.ok) {
            ASSERT_EQ(rc, 0) << c.off << "," << c.len;
            EXPECT_EQ(len, c.len);
            // The field is a pointer into the verb's own buffer, not a copy: 4 header bytes and
            // the 4-byte pair put the variable area at 8.
            EXPECT_EQ(data, v.data() + 8 + c.off);
        } else {
            EXPECT_EQ(rc, RC_PROTOCOL_ERROR) << c.off << "," << c.len;
            EXPECT_EQ(len, 0xABCD) << "output untouched";
        }
    }
}

TEST(VerbReader, APairOutsideTheFixedPartFails)
{
    // The pair's bytes would lie in the variable area: not a field of the fixed part.
    Bytes v = verb({0, 0}, pair(0, 1));
    VerbReader r;
    // The fixed part ends at 6, so two of the pair's four bytes lie beyond it. They exist in the
    // buffer, which leaves the fixed part's end as the reason for the refusal.
    ASSERT_EQ(vrOpen(&r, v.data(), v.size(), 6), 0);
    const u8* data;
    u16 len;
    EXPECT_EQ(vrGetVarField(&r, &data, &len), RC_PROTOCOL_ERROR);
}

TEST(VerbReader, VariableTextIsTerminatedAndMustFitItsBuffer)
{
    Bytes fixed = pair(0, 5);
    Bytes more = pair(5, 0);
    fixed.insert(fixed.end(), more.begin(), more.end());
    Bytes v = verb(fixed, {'N', 'O', 'D', 'E', '1'});
    VerbReader r;
    ASSERT_EQ(vrOpen(&r, v.data(), v.size(), 12), 0);
    // Five characters and the terminator fill this buffer exactly; the five-byte one further down
    // lacks room for the terminator alone.
    char out[6];
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(vrGetVarText(&r, out, sizeof out), 0);
    EXPECT_STREQ(out, "NODE1");
    ASSERT_EQ(vrGetVarText(&r, out, sizeof out), 0);
    EXPECT_STREQ(out, "") << "an empty text";

    char small[5];
    std::memset(small, 'x', sizeof small);
    // Opening again puts the reader back on the first pair; the two reads above had used up both.
    ASSERT_EQ(vrOpen(&r, v.data(), v.size(), 12), 0);
    EXPECT_EQ(vrGetVarText(&r, small, sizeof small), RC_PROTOCOL_ERROR);
    EXPECT_EQ(small[0], 'x') << "output untouched";
    EXPECT_EQ(vrGetVarText(&r, small, 0), RC_PROTOCOL_ERROR);
}

TEST(VerbReader, TheBodyOfADataVerbIsTheVariableArea)
{
    Bytes body(300, 0x5C);
    Bytes v = extHdr(256, 12 + 300);
    v.insert(v.end(), body.begin(), body.end());
    VerbReader r;
    // A fixed length of 0, less than the header, is accepted here, and the variable area then
    // starts right behind the 12 header bytes.
    ASSERT_EQ(vrOpen(&r, v.data(), v.size(), 0), 0);
    EXPECT_EQ(r.type, 256u);
    EXPECT_EQ(r.headerLen, 12u);
    const u8* area = nullptr;
    u32 n = 0;
    ASSERT_EQ(vrVarArea(&r, &area, &n), 0);
    EXPECT_EQ(area, v.data() + 12);
    EXPECT_EQ(n, 300u);
}

// Random verbs, mostly with plausible headers, each in a buffer of exactly
// the bytes present: whatever the reader is asked, it answers 0 or 136 and
// never touches a byte outside the buffer.
TEST(VerbReader, RandomVerbsNeverLeadOutOfTheirBuffer)
{
    std::mt19937 rng(20240611);
    // Being volatile, it keeps the compiler from dropping the read of a field's last byte, which
    // the sanitizers need to see.
    volatile u8 sink = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        size_t n = rng() % 64;
        std::vector<u8> bytes(n);
        for (auto& b : bytes)
            b = (u8)rng();
        if (n >= 4 && rng() % 4 != 0) {
            bytes[3] = 0xA5;
            // Half of these headers claim the true size and half claim 0 to 79, which can exceed
            // the at most 63 bytes present.
            u16 claimed = (u16)(rng() % 2 ? n : rng() % 80);
            bytes[0] = (u8)(claimed >> 8);
            bytes[1] = (u8)claimed;
            // Code 8 would turn the header into the extended form and make the length just written
            // meaningless.
            if (bytes[2] == 8)
                bytes[2] = 9;
        }
        VerbReader r;
        u32 fixed = rng() % 40;
        if (vrOpen(&r, bytes.data(), bytes.size(), fixed) != 0)
            continue;
        // The steps go on after a failure, so the getters also run on a reader that has already
        // failed.
        for (int step = 0; step < 12; ++step) {
            u8 b;
            u16 w;
            u32 d;
            u64 q;
            const u8* p;
            char text[8];
            int rc = 0;
            switch (rng() % 7) {
            case 0: rc = vrGetU8(&r, &b); break;
            case 1: rc = vrGetU16(&r, &w); break;
            case 2: rc = vrGetU32(&r, &d); break;
            case 3: rc = vrGetU64(&r, &q); break;
            case 4:
                rc = vrGetVarField(&r, &p, &w);
                if (rc == 0 && w > 0)
                    sink = p[w - 1]; // the last byte of the field is inside the buffer
                break;
            case 5: rc = vrGetVarText(&r, text, sizeof text); break;
            case 6: rc = vrSeek(&r, 4 + rng() % 40); break;
            }
            ASSERT_TRUE(rc == 0 || rc == RC_PROTOCOL_ERROR);
        }
    }
    (void)sink;
}

} // namespace
