// Verb body conventions: the code-set tables against the server's table,
// conversion both ways and per code set, wildcard encoding (with a
// multi-byte character set), the verb writer's fixed part, variable area,
// empty and absent fields, zeroed reserved bytes, texts by role and its
// refusals, and the role readers over the bounds-checked verb reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/cuverb.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/nls.h"
#include "runtime/util.h"
#include "unixware/pscodepage.h"

namespace {

using Bytes = std::vector<u8>;

Bytes bytesOf(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A session object whose slots are installed over a session record of its
// own, for the code-set attribute; nothing is opened.
class CodeSetSession {
public:
    explicit CodeSetSession(u8 codeSet)
    {
        sessPtrsInit(&sess_);
        sess_.priv = &priv_;
        sess_.sessSetUint8(&sess_, SESS_SERVER_CODESET, codeSet);
    }
    SessionObject* get() { return &sess_; }

private:
    SessionObject sess_{};
    SessPrivData priv_{};
};

// ---- Tables ----

TEST(CuCodeSet, TableMatchesTheServerMappingAndInvertsExactly)
{
    // Entries of the server's table, chosen where it departs from a plain
    // code page: the brackets, the caret, two control bytes, the upper half.
    struct Case {
        u8 client, server;
    } cases[] = {{' ', 0x40}, {'A', 0xC1}, {'Z', 0xE9}, {'a', 0x81}, {'z', 0xA9}, {'0', 0xF0},
                 {'[', 0xAD}, {']', 0xBD}, {'^', 0x5F}, {'!', 0x5A}, {'|', 0x4F}, {'~', 0xA1},
                 {0x04, 0x37}, {0x1C, 0x22}, {0x1E, 0x35}, {0x7F, 0x07}, {0x80, 0x43}, {0xA0, 0xEA},
                 {0xC0, 0xAB}, {0xFF, 0xFF}, {0x18, 0x18}, {0x19, 0x19}};
    for (const Case& c : cases)
        EXPECT_EQ(asciitoebcdic[c.client], c.server) << "client byte " << (int)c.client;
    bool seen[256] = {};
    for (int b = 0; b < 256; ++b) {
        seen[asciitoebcdic[b]] = true;
        EXPECT_EQ(ebcdictoascii[asciitoebcdic[b]], b) << "byte " << b;
    }
    for (int b = 0; b < 256; ++b)
        EXPECT_TRUE(seen[b]) << "EBCDIC byte " << b << " reached";
}

// ---- Conversion ----

TEST(CuCodeSet, ConvertsOnlyForEbcdicAndLeavesWildcardsAlone)
{
    struct Case {
        u32 codeSet;
        Bytes client;
        Bytes server;
    } cases[] = {
        {22, bytesOf("ABC"), {0xC1, 0xC2, 0xC3}},
        {22, {'a', 0x18, 'b', 0x19}, {0x81, 0x18, 0x82, 0x19}},
        {22, bytesOf("node_1"), {0x95, 0x96, 0x84, 0x85, 0x6D, 0xF1}},
        {21, bytesOf("ABC"), bytesOf("ABC")},
        {0, bytesOf("ABC"), bytesOf("ABC")},
        {23, bytesOf("ABC"), bytesOf("ABC")},
    };
    for (const Case& c : cases) {
        Bytes b = c.client;
        Cvt2ServerCS(c.codeSet, b.data(), (u32)b.size());
        EXPECT_EQ(b, c.server) << "code set " << c.codeSet;
        Cvt2ClientCS(c.codeSet, b.data(), (u32)b.size());
        EXPECT_EQ(b, c.client) << "code set " << c.codeSet;
    }
    // Every byte value survives the round trip; only length bytes are touched.
    Bytes all(258);
    for (int i = 0; i < 256; ++i)
        all[i] = (u8)i;
    all[256] = 'A';
    all[257] = 'B';
    Bytes copy = all;
    Cvt2ServerCS(22, copy.data(), 256);
    EXPECT_EQ(copy[256], 'A');
    Cvt2ClientCS(22, copy.data(), 256);
    EXPECT_EQ(copy, all);
    Cvt2ServerCS(22, copy.data(), 0);
    EXPECT_EQ(copy, all);
    EXPECT_EQ(cuNeedObjNameCharConvert(nullptr), 0u);
}

// ---- Wildcard encoding ----

// A double-byte set for the test: 0x81 leads a two-byte character.
int fakeDbcsCharSize(const char* p) { return (u8)*p == 0x81 ? 2 : (*p ? 1 : 0); }

TEST(CuPattern, EncodesSingleByteWildcardsWithinTheLength)
{
    struct Case {
        Bytes in;
        i32 length;
        Bytes out;
    } cases[] = {
        {bytesOf("a*b?c"), 5, {'a', 0x18, 'b', 0x19, 'c'}},
        {bytesOf("**"), 2, {0x18, 0x18}},
        {bytesOf("a*b?"), 2, {'a', 0x18, 'b', '?'}}, // only the first two bytes
        {bytesOf("*"), 0, bytesOf("*")},
        {bytesOf("*"), -1, bytesOf("*")},
        {bytesOf("/home/*.c"), 9, {'/', 'h', 'o', 'm', 'e', '/', 0x18, '.', 'c'}},
    };
    for (const Case& c : cases) {
        Bytes b = c.in;
        EncodePattern(b.data(), c.length);
        EXPECT_EQ(b, c.out) << std::string(c.in.begin(), c.in.end()) << " length " << c.length;
    }

    NlsInfoObject* nls = nlsInfo();
    auto saved = nls->CharSize;
    nls->CharSize = fakeDbcsCharSize;
    Bytes dbcs = {'*', 0x81, '*', '?', 0x81}; // the second '*' is the trail byte of a character
    EncodePattern(dbcs.data(), (i32)dbcs.size());
    nls->CharSize = saved;
    // The lead byte at the end has no trail byte within the length: the walk stops there.
    EXPECT_EQ(dbcs, (Bytes{0x18, 0x81, '*', 0x19, 0x81}));
}

// ---- Writing ----

TEST(CuVerbWriter, LaysOutFixedPartAndVariableAreaAndWritesTheHeaderLast)
{
    CodeSetSession ascii(21);
    u8 buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    VerbWriter w;
    // Fixed part of 39: 4 u8, 5 u16, 7 u32, 11 u64, 19 date, 26 reserved,
    // pairs at 27 (node), 31 (absent owner) and 35 (empty name).
    ASSERT_EQ(vwOpen(&w, buf, sizeof buf, 39), 0);
    nfDate date{{0x07, 0xD0}, 2, 29, 23, 59, 58};
    vwSetU8(&w, 4, 0x11);
    vwSetU16(&w, 5, 0x2233);
    vwSetU32(&w, 7, 0x44556677);
    vwSetU64(&w, 11, pkSet64(1, 2));
    vwSetDate(&w, 19, &date);
    vwAddText(&w, ascii.get(), 27, "node1", CU_TEXT_NODE, 0);
    vwAddText(&w, ascii.get(), 31, nullptr, CU_TEXT_OWNER, 0);
    vwAddText(&w, ascii.get(), 35, "", CU_TEXT_OBJNAME, 0);
    u32 len = 0;
    ASSERT_EQ(vwFinish(&w, 0x7B, &len), 0);
    const Bytes golden = {0x00, 0x2C, 0x7B, 0xA5,                         // 44 bytes, code, magic
                          0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,       // 4 u8, 5 u16, 7 u32
                          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, // 11 u64: high word, low word
                          0x07, 0xD0, 2, 29, 23, 59, 58,                  // 19 date, raw
                          0x00,                                           // 26 reserved
                          0x00, 0x00, 0x00, 0x05,                         // 27 node (0, 5)
                          0x00, 0x00, 0x00, 0x00,                         // 31 absent (0, 0)
                          0x00, 0x05, 0x00, 0x00,                         // 35 empty (5, 0)
                          'N', 'O', 'D', 'E', '1'};
    EXPECT_EQ(len, 44u);
    EXPECT_EQ(Bytes(buf, buf + len), golden);
    EXPECT_EQ(buf[44], 0xEE); // nothing written behind the verb
}

TEST(CuVerbWriter, TextsFollowTheirRole)
{
    struct Case {
        const char* what;
        CuTextRole role;
        u32 flags;
        u8 codeSet;
        const char* text;
        Bytes wire;
    } cases[] = {
        {"node ascii", CU_TEXT_NODE, 0, 21, "ab*", {'A', 'B', '*'}},
        {"node ebcdic", CU_TEXT_NODE, 0, 22, "ab", {0xC1, 0xC2}},
        {"node pattern", CU_TEXT_NODE, CU_TEXT_PATTERN, 22, "a*", {0xC1, 0x18}},
        {"owner ebcdic", CU_TEXT_OWNER, 0, 22, "ab", {0x81, 0x82}},
        {"owner pattern", CU_TEXT_OWNER, CU_TEXT_PATTERN, 22, "u?", {0xA4, 0x19}},
        {"empty owner pattern", CU_TEXT_OWNER, CU_TEXT_PATTERN, 22, "", {0x18}},
        {"null owner pattern", CU_TEXT_OWNER, CU_TEXT_PATTERN, 21, nullptr, {0x18}},
        {"object name", CU_TEXT_OBJNAME, 0, 22, "/a*", {'/', 'a', '*'}},
        {"object pattern", CU_TEXT_OBJNAME, CU_TEXT_PATTERN, 22, "/a*", {'/', 'a', 0x18}},
        {"description", CU_TEXT_DESCRIPTION, CU_TEXT_PATTERN, 22, "d?", {'d', 0x19}},
        {"raw", CU_TEXT_RAW, CU_TEXT_PATTERN, 22, "a*", {'a', '*'}},
        {"file-space verb", CU_TEXT_FSVERB, 0, 22, "/h", {0x61, 0x88}},
        {"file-space pattern", CU_TEXT_FSVERB, CU_TEXT_PATTERN, 22, "/*", {0x61, 0x18}},
    };
    for (const Case& c : cases) {
        CodeSetSession sess(c.codeSet);
        u8 buf[32];
        VerbWriter w;
        vwOpen(&w, buf, sizeof buf, 8);
        vwAddText(&w, sess.get(), 4, c.text, c.role, c.flags);
        u32 len = 0;
        ASSERT_EQ(vwFinish(&w, 1, &len), 0) << c.what;
        EXPECT_EQ(GetTwo(buf + 4), 0) << c.what;
        EXPECT_EQ(GetTwo(buf + 6), c.wire.size()) << c.what;
        EXPECT_EQ(Bytes(buf + 8, buf + len), c.wire) << c.what;
    }
    // The file-space entry points convert by the session's code set.
    CodeSetSession ebcdic(22);
    Bytes fs = bytesOf("/home");
    cuCvtFsTextToServer(ebcdic.get(), fs.data(), (u32)fs.size());
    EXPECT_EQ(fs, (Bytes{0x61, 0x88, 0x96, 0x94, 0x85}));
    cuCvtFsTextToClient(ebcdic.get(), fs.data(), (u32)fs.size());
    EXPECT_EQ(fs, bytesOf("/home"));
}

TEST(CuVerbWriter, RefusesWhatDoesNotFitAndStaysRefused)
{
    u8 buf[16];
    VerbWriter w;
    EXPECT_EQ(vwOpen(&w, buf, sizeof buf, 17), RC_INVALID_PARM);
    EXPECT_EQ(vwOpen(&w, buf, sizeof buf, 3), RC_INVALID_PARM);

    struct Case {
        const char* what;
        int (*step)(VerbWriter*);
        int rc;
    } cases[] = {
        {"u16 over the end of the fixed part", [](VerbWriter* v) { return vwSetU16(v, 7, 1); }, RC_INVALID_PARM},
        {"u8 inside the header", [](VerbWriter* v) { return vwSetU8(v, 3, 1); }, RC_INVALID_PARM},
        {"pair outside the fixed part", [](VerbWriter* v) { return vwAddVar(v, 6, "x", 1, nullptr); }, RC_INVALID_PARM},
        {"field beyond the buffer", [](VerbWriter* v) { return vwAddVar(v, 4, "123456789", 9, nullptr); },
         RC_TEXT_TOO_LONG},
    };
    for (const Case& c : cases) {
        std::memset(buf, 0xEE, sizeof buf);
        ASSERT_EQ(vwOpen(&w, buf, sizeof buf, 8), 0);
        EXPECT_EQ(c.step(&w), c.rc) << c.what;
        // Sticky: a later valid call fails the same way and changes nothing.
        EXPECT_EQ(vwSetU8(&w, 4, 0x55), c.rc) << c.what;
        EXPECT_EQ(buf[4], 0) << c.what;
        u32 len = 99;
        EXPECT_EQ(vwFinish(&w, 1, &len), c.rc) << c.what;
        EXPECT_EQ(len, 99u) << c.what;
        EXPECT_EQ(GetTwo(buf), 0) << c.what << ": no length, so the verb cannot be sent";
        EXPECT_EQ(buf[8], 0xEE) << c.what;
    }
    // Exactly full is fine.
    ASSERT_EQ(vwOpen(&w, buf, sizeof buf, 8), 0);
    EXPECT_EQ(vwAddVar(&w, 4, "12345678", 8, nullptr), 0);
    u32 len = 0;
    EXPECT_EQ(vwFinish(&w, 1, &len), 0);
    EXPECT_EQ(len, 16u);
}

// ---- Reading ----

TEST(CuVerbReaderRoles, ReadsTextsBackByRoleAndRefusesBadFields)
{
    // Fixed part 16: pairs at 4 (node), 8 (object name), 12 (owner); the
    // area holds EBCDIC "NODE", the name "/A" raw and an empty owner.
    Bytes verb = {0x00, 0x16, 0x30, 0xA5, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04,
                  0x00, 0x02, 0x00, 0x06, 0x00, 0x00, 0xD5, 0xD6, 0xC4, 0xC5, '/', 'A'};
    ASSERT_EQ(verb.size(), 0x16u);
    CodeSetSession ebcdic(22);
    VerbReader r;
    ASSERT_EQ(vrOpen(&r, verb.data(), verb.size(), 16), 0);
    ASSERT_EQ(cuVerbCode(verb.data()), 0x30u);
    char node[65], name[65], owner[65];
    ASSERT_EQ(vrSeek(&r, 4), 0);
    EXPECT_EQ(cuGetVarText(&r, ebcdic.get(), CU_TEXT_NODE, node, sizeof node), 0);
    EXPECT_EQ(cuGetVarText(&r, ebcdic.get(), CU_TEXT_OBJNAME, name, sizeof name), 0);
    EXPECT_EQ(cuGetVarText(&r, ebcdic.get(), CU_TEXT_OWNER, owner, sizeof owner), 0);
    EXPECT_STREQ(node, "NODE");
    EXPECT_STREQ(name, "/A");
    EXPECT_STREQ(owner, "");

    // A text longer than the buffer, and a pair beyond the verb: 136.
    ASSERT_EQ(vrOpen(&r, verb.data(), verb.size(), 16), 0);
    vrSeek(&r, 4);
    char small[4];
    EXPECT_EQ(cuGetVarText(&r, ebcdic.get(), CU_TEXT_NODE, small, sizeof small), RC_PROTOCOL_ERROR);
    Bytes bad = verb;
    bad[11] = 0x03; // the name's length reaches one byte past the verb
    ASSERT_EQ(vrOpen(&r, bad.data(), bad.size(), 16), 0);
    vrSeek(&r, 8);
    EXPECT_EQ(cuGetVarText(&r, ebcdic.get(), CU_TEXT_OBJNAME, name, sizeof name), RC_PROTOCOL_ERROR);
}

TEST(CuVerbReaderRoles, ExtendedHeaderGivesItsType)
{
    Bytes ext = {0, 0, 8, 0xA5, 0, 0, 1, 0, 0, 0, 0, 12};
    EXPECT_EQ(cuVerbCode(ext.data()), 256u);
    u8 hdr[4];
    cuSetHeader(hdr, 6, 19);
    EXPECT_EQ(Bytes(hdr, hdr + 4), (Bytes{0, 6, 19, 0xA5}));
}

} // namespace
