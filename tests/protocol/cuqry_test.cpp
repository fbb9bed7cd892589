// The query-reply readers and the attribute records: NetAttrib versions 1,
// 2, 5 and 6 with this platform's 77-byte and older 28-byte blocks read from
// golden bytes (sizes of 4 GiB and more in full, transfer flags, reserved
// words, source 2 by client type, other platforms' blocks cleared); archive
// and backup replies of every form read into names, attrib and ServerAttrib;
// unknown record versions skipped and logged; the end of the list; the
// archive-description replies with Confirm; and hostile replies refused with
// 136 without a read outside the verb (each decoded from a buffer of
// exactly its size, so the sanitizers catch any stray read).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filesys/fioattr.h"
#include "protocol/attrnet.h"
#include "protocol/cuqry.h"
#include "protocol/cutxn.h"
#include "protocol/policy.h"
#include "tests/protocol/cuscript.h"
#include "tests/support/testhooks.h"
#include "testserver/svconfig.h"
#include "testserver/svhandlers.h"
#include "testserver/svverb.h"

namespace {

using cutest::Bytes;
using cutest::cat;
using cutest::dump;
using cutest::hex;
using cutest::str;
using standin::VerbBuilder;

// ---- Records ----

// The 77-byte block of a regular file: version 2, inode 12345, mode 0100644,
// uid 1000, gid 100, three times, ACL size 24, allocated units, the reserved
// words 01..1C, ACL checksum DEADBEEF, device 8,1.
Bytes platformBlock()
{
    // The version byte and nine four-byte words make 37 bytes; with the 28 reserved bytes and the
    // 12 bytes of the tail the block has 77. The allocated units fit the record's size of
    // 0x123456789 bytes, counted in units of 1,024 and rounded up.
    Bytes b = hex("02  00 00 30 39  00 00 81 A4  00 00 03 E8  00 00 00 64  5F 00 00 01  5F 00 00 02"
                  "00 00 00 18  5F 00 00 03  00 48 D1 5A");
    // Each byte is different, so a swap or shift in the reserved words would show in the
    // comparison.
    for (u8 i = 1; i <= 28; ++i)
        b.push_back(i);
    Bytes tail = hex("DE AD BE EF  00 00 00 08  00 00 00 01");
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// A version-6 record, source 1: format 12, size 0x1_2345_6789, type word
// 0x0249, transfer byte 0x2F, platform part at 20 of 77 bytes.
Bytes recordV6(u8 source = 1, u8 version = 6)
{
    // The head has 20 bytes: two version bytes, the platform part's offset (0x14 = 20) and length
    // (0x004D = 77), format, file-system kind, source, the eight-byte size, the type word, the
    // transfer byte and a last byte of zero.
    Bytes head = hex("06 06 14 00 4D  0C 00 01  00 00 00 01  23 45 67 89  02 49  2F 00");
    // Only the first version byte follows the argument; the second keeps its 6. The reader must go
    // by the first one.
    head[0] = version;
    head[7] = source;
    return cat({head, platformBlock()});
}

// The older 28-byte block: inode 7, mode 040755, uid 2, gid 3, mtime, ctime,
// ACL size 12.
Bytes oldBlock()
{
    // Seven four-byte words without a version byte. It has no access time, allocated units or ACL
    // checksum, so the reader has to fill those in itself.
    return hex("00 00 00 07  00 00 41 ED  00 00 00 02  00 00 00 03  5E 00 00 01  5E 00 00 02  00 00 00 0C");
}

// The reader reports the current platform version although this block carries none, and clears the
// fields the block lacks. Allocated units are left to the callers because they are computed from
// the record's size.
void expectOldBlock(const attrib& a)
{
    EXPECT_EQ(a.version, ATTRIB_PLATFORM_VERSION);
    EXPECT_EQ(a.inode, 7u);
    EXPECT_EQ(a.mode, 040755u);
    EXPECT_EQ(a.uid, 2u);
    EXPECT_EQ(a.gid, 3u);
    EXPECT_EQ(a.mtime, 0x5E000001u);
    EXPECT_EQ(a.ctime, 0x5E000002u);
    EXPECT_EQ(a.aclSize, 12u);
    EXPECT_EQ(a.atime, 0u);
    EXPECT_EQ(a.aclChecksum, 0u);
    EXPECT_NE(a.flags & ATTRIB_FLAG_OLD_FORMAT, 0);
}

// ---- Replies ----

const u8 INS_DATE[7] = {0x07, 0xE5, 3, 4, 5, 6, 7};
// The year is stored in two bytes, high byte first: 0x0801 is 2049, and 0x07E5 above is 2021.
// Month, day, hour, minute and second follow.
const u8 EXP_DATE[7] = {0x08, 0x01, 1, 2, 3, 4, 5};

// Each var() fills a four-byte offset and length pair in the fixed part and appends its bytes
// behind it. The record has to stay the last one appended, as the hostile test finds it by
// counting back from the end of the verb.
Bytes archQryResp(const Bytes& record, const std::string& hlField = "/home/a/", const std::string& llField = "b.txt",
                  const std::string& desc = "yearly")
{
    return VerbBuilder(VB_ArchQryResp, ARCHQRYRESP_FIXED)
        .u32At(4, 0x00000042)
        .u8At(8, 1)
        .var(9, hlField)
        .var(13, llField)
        .u32At(17, 0x22)
        .u32At(21, 0x11)
        .var(25, "owner")
        .u32At(29, 1)
        .u32At(33, 2)
        .u32At(37, 0x37)
        .u32At(41, 0x41)
        .u8At(45, 0x20)
        .bytesAt(46, INS_DATE, 7)
        .bytesAt(53, EXP_DATE, 7)
        .var(60, desc)
        .u8At(64, 1)
        .var(65, record.data(), record.size())
        .finish();
}

// The enhanced form carries five restore-order words where the plain one has two. The fields
// behind them move up by 12 bytes, so the dates start at 58 instead of 46.
Bytes archQryRespEnh2(const Bytes& record)
{
    VerbBuilder b(VB_ArchQryRespEnhanced2, ARCHQRYRESPENH2_FIXED);
    b.u32At(4, 5).u8At(8, 2).var(9, "/d/").var(13, "e").u32At(17, 1).u32At(21, 2).var(25, "o").u32At(29, 0).u32At(33, 9);
    // Fills the words at 37, 41, 45, 49 and 53 with different values, so a word read from the
    // wrong place is noticed.
    for (u32 i = 0; i < 5; ++i)
        b.u32At(37 + 4 * i, 0x100 + i);
    return b.u8At(57, 0x30)
        .bytesAt(58, INS_DATE, 7)
        .bytesAt(65, EXP_DATE, 7)
        .var(72, "")
        .u8At(76, 0)
        .var(77, record.data(), record.size())
        .finish();
}

// Has no description, but a state byte at 46 that the archive form lacks there. Copy group 4 and
// class 5 differ on purpose, so mixing up the two adjacent fields would fail a test.
Bytes backQryResp(const Bytes& record, u8 state = 2)
{
    return VerbBuilder(VB_BackQryResp, BACKQRYRESP_FIXED)
        .u32At(4, 3)
        .u8At(8, 1)
        .var(9, "/x/")
        .var(13, "y")
        .u32At(17, 4)
        .u32At(21, 5)
        .var(25, "o")
        .u32At(29, 0xA)
        .u32At(33, 0xB)
        .u32At(37, 0x37)
        .u32At(41, 0x41)
        .u8At(45, 0x10)
        .u8At(46, state)
        .bytesAt(47, INS_DATE, 7)
        .bytesAt(54, EXP_DATE, 7)
        .u8At(61, 0)
        .var(62, record.data(), record.size())
        .finish();
}

// The state is fixed at 1 here, while backQryResp defaults to 2, so a value left over from the
// previous reply can't pass for this one.
Bytes backQryRespEnh2(const Bytes& record)
{
    VerbBuilder b(VB_BackQryRespEnhanced2, BACKQRYRESPENH2_FIXED);
    b.u32At(4, 3).u8At(8, 2).var(9, "/x/").var(13, "z").u32At(17, 4).u32At(21, 5).var(25, "o").u32At(29, 0).u32At(33, 1);
    for (u32 i = 0; i < 5; ++i)
        b.u32At(37 + 4 * i, 0x200 + i);
    return b.u8At(57, 0x40)
        .u8At(58, 1)
        .bytesAt(59, INS_DATE, 7)
        .bytesAt(66, EXP_DATE, 7)
        .u8At(73, 0)
        .var(74, record.data(), record.size())
        .finish();
}

// The shortest form: no file-space number, object id, state, expiration date or restore order. The
// reader can't fill those outputs from it and must not leave old server facts behind.
Bytes backActiveQryResp(const Bytes& record)
{
    return VerbBuilder(VB_BackActiveQryResp, BACKACTIVEQRYRESP_FIXED)
        .var(4, "/act/")
        .var(8, "ive")
        .u32At(12, 6)
        .u32At(16, 7)
        .var(20, "o")
        .bytesAt(24, INS_DATE, 7)
        .u8At(31, 0)
        .var(32, record.data(), record.size())
        .finish();
}

// Owner and text are given as raw bytes so that tests can pass EBCDIC. The description stays plain
// ASCII; the reader hands it out unconverted.
Bytes archDescQryResp(const Bytes& owner, const Bytes& text)
{
    const u8 date[7] = {0x07, 0xE6, 1, 2, 3, 4, 5};
    return VerbBuilder(VB_ArchDescQryResp, ARCHDESCQRYRESP_FIXED)
        .var(4, "yearly")
        .var(8, owner.data(), owner.size())
        .u32At(12, 77)
        .var(16, text.data(), text.size())
        .bytesAt(20, date, 7)
        .u8At(27, 9)
        .finish();
}

Bytes endTxn(u8 vote, u8 reason)
{
    return standin::endTxnVerb(vote, reason);
}

// Compares bytes, so padding inside a structure counts as well. It is meant for storage that was
// cleared as a whole.
bool isZero(const void* p, size_t n)
{
    const u8* b = static_cast<const u8*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

// The outputs are members and keep their values from one reply to the next within a test. That
// lets a test see whether a reader clears, overwrites or leaves a field.
class CuQryTest : public cutest::ScriptedSessionTest {
protected:
    // Without arguments the reader is called with no description buffer, which is allowed even if
    // the reply has a description.
    int archive(char* desc = nullptr, size_t descSize = 0)
    {
        return cuGetArchQryResp(sess_, &fsID_, hl_, sizeof hl_, ll_, sizeof ll_, &a_, &sa_, desc, descSize);
    }
    int backup() { return cuGetBackQryResp(sess_, &fsID_, hl_, sizeof hl_, ll_, sizeof ll_, &a_, &sa_); }

    u32 fsID_ = 0;
    char hl_[CU_HL_SIZE] = {};
    char ll_[CU_LL_SIZE] = {};
    attrib a_{};
    ServerAttrib sa_{};
};

// ---- NetAttrib ----

TEST_F(CuQryTest, Version6RecordWithThePlatformBlock)
{
    Bytes rec = recordV6();
    attrib a{};
    a.flags = ATTRIB_FLAG_OLD_FORMAT; // not touched by a version-6 record
    ASSERT_EQ(NetToAttrib(&a, rec.data(), rec.size()), 0);
    EXPECT_EQ(a.format, ATTRIB_FORMAT_THIS_PLATFORM);
    EXPECT_EQ(a.fsKind, 0);
    EXPECT_EQ(a.source, 1);
    EXPECT_EQ(a.size, 0x123456789ULL); // above 4 GiB, in full
    EXPECT_EQ(a.type, 0x0249);
    // The transfer byte 0x2F is binary 101111. Its low three bits, all set, give the three flags
    // here, while bits 3 and 5 go into the transfer field checked next.
    EXPECT_EQ(a.flags, ATTRIB_FLAG_OLD_FORMAT | ATTRIB_FLAG_BIT29 | ATTRIB_FLAG_BIT30 | ATTRIB_FLAG_SPARSE);
    EXPECT_EQ(a.transfer, 5u); // bits 3-4 = 1 to bits 0-1, bit 5 to bit 2
    EXPECT_EQ(a.version, 2);
    EXPECT_EQ(a.inode, 12345u);
    EXPECT_EQ(a.mode, 0100644u);
    EXPECT_EQ(a.uid, 1000u);
    EXPECT_EQ(a.gid, 100u);
    EXPECT_EQ(a.mtime, 0x5F000001u);
    EXPECT_EQ(a.ctime, 0x5F000002u);
    EXPECT_EQ(a.aclSize, 24u);
    EXPECT_EQ(a.atime, 0x5F000003u);
    EXPECT_EQ(a.allocUnits, 0x0048D15Au);
    const Bytes block = platformBlock();
    EXPECT_EQ(std::memcmp(a.reservedWords, block.data() + PB_RESERVED, 28), 0) << "host order, unchanged";
    EXPECT_EQ(a.aclChecksum, 0xDEADBEEFu);
    EXPECT_EQ(a.major, 8u);
    EXPECT_EQ(a.minor, 1u);

    // Version 5 reads the same; a block of version 1 carries no device numbers.
    Bytes v5 = recordV6(1, 5);
    // The block's version byte is its first byte, directly behind the 20-byte head.
    v5[NETATTRIB_HEAD_LEN] = 1;
    v5.resize(NETATTRIB_HEAD_LEN + PB_V1_LEN);
    // The length field has to shrink along with the record; if it stayed at 77 the platform part
    // would run past the end and the record would be refused.
    SetTwo(v5.data() + NA_PLATFORM_LENGTH, PB_V1_LEN);
    attrib b{};
    ASSERT_EQ(NetToAttrib(&b, v5.data(), v5.size()), 0);
    EXPECT_EQ(b.version, 1);
    EXPECT_EQ(b.aclChecksum, 0xDEADBEEFu);
    EXPECT_EQ(b.major, 0u);
    EXPECT_EQ(b.minor, 0u);
}

// Every field gets a value of its own, several of them too large for a narrower or signed type: 5
// GiB does not fit 32 bits, and a uid of 4,000,000,000 is negative as a signed 32-bit number.
TEST_F(CuQryTest, TheWritersRecordReadsBackFieldForField)
{
    attrib a{};
    a.format = ATTRIB_FORMAT_THIS_PLATFORM;
    a.fsKind = 3;
    a.source = ATTRIB_SOURCE_LOCAL;
    a.size = 5ULL << 30; // 5 GiB
    a.type = ATTRIB_TYPE_FILE | ATTRIB_TYPE_ORDINARY | ATTRIB_TYPE_PROCESSABLE;
    a.flags = ATTRIB_FLAG_BIT30 | ATTRIB_FLAG_SPARSE;
    a.transfer = 7;
    a.version = ATTRIB_PLATFORM_VERSION;
    a.inode = 0x01020304;
    a.mode = 0100600;
    a.uid = 4000000000u;
    a.gid = 7;
    a.mtime = 0x60000001;
    a.ctime = 0x60000002;
    a.aclSize = 36;
    a.atime = 0x60000003;
    a.allocUnits = 0x00FFFFFF;
    // Gives the words 0x11111111, 0x22222222 and so on, so exchanged words are noticed.
    for (int i = 0; i < ATTRIB_RESERVED_WORDS; ++i)
        a.reservedWords[i] = 0x11111111u * (u32)(i + 1);
    a.aclChecksum = 0xCAFEF00D;
    a.major = 136;
    a.minor = 9;

    u8 rec[NETATTRIB_LEN];
    AttribToNet(rec, &a);
    // The record is written in two steps: AttribToNet fills the head, and the platform part goes
    // right behind it. The return value is the number of bytes written there.
    ASSERT_EQ(AttribDepToNetDep(rec + NETATTRIB_HEAD_LEN, &a), NETATTRIB_PLATFORM_LEN);
    attrib b{};
    ASSERT_EQ(NetToAttrib(&b, rec, sizeof rec), 0);
    EXPECT_EQ(b.format, a.format);
    EXPECT_EQ(b.fsKind, a.fsKind);
    EXPECT_EQ(b.source, a.source);
    EXPECT_EQ(b.size, a.size);
    EXPECT_EQ(b.type, a.type);
    EXPECT_EQ(b.flags, a.flags);
    EXPECT_EQ(b.transfer, a.transfer);
    // Compares the platform area in one piece instead of field by field. Both structures start out
    // zeroed, so nothing undefined takes part.
    EXPECT_EQ(std::memcmp(reinterpret_cast<u8*>(&b) + ATTRIB_PLATFORM_OFFSET,
                          reinterpret_cast<u8*>(&a) + ATTRIB_PLATFORM_OFFSET, ATTRIB_PLATFORM_BYTES),
              0)
        << "every platform field";

    // And the reader's golden record is what the writer writes for it.
    Bytes golden = recordV6();
    attrib c{};
    ASSERT_EQ(NetToAttrib(&c, golden.data(), golden.size()), 0);
    c.flags &= (u8)~ATTRIB_FLAG_BIT29; // which this writer never sets
    u8 again[NETATTRIB_LEN];
    AttribToNet(again, &c);
    AttribDepToNetDep(again + NETATTRIB_HEAD_LEN, &c);
    // The flag is removed on both sides, in the decoded attributes above and in the expected bytes
    // here, because otherwise the records could not be equal. The second version byte is set to
    // what the writer puts there.
    golden[NA_FLAGS] &= (u8)~NA_FLAG_BIT29;
    golden[NA_VERSION2] = NETATTRIB_VERSION;
    EXPECT_EQ(Bytes(again, again + sizeof again), golden) << dump(Bytes(again, again + sizeof again));
}

TEST_F(CuQryTest, SourceTwoIsReadWithTheOlderBlockExceptByTheGraphicalClient)
{
    // A version-6 record of source 2, size 1,025, with the older block.
    Bytes rec = cat({hex("06 06 14 00 1C  0C 00 02  00 00 00 00  00 00 04 01  00 09  00 00"), oldBlock()});
    // For source 2 the result depends on the client type, not just on the bytes, so the same
    // record is read once for each type.
    for (u32 type : {ctCLBackup, ctCLAPI}) {
        setClientType(type);
        attrib a{};
        ASSERT_EQ(NetToAttrib(&a, rec.data(), rec.size()), 0) << type;
        EXPECT_EQ(a.source, 2);
        EXPECT_EQ(a.size, 1025u);
        expectOldBlock(a);
        // The older block has no allocated units; they come from the size: 1,025 bytes in units of
        // 1,024, rounded up, are 2.
        EXPECT_EQ(a.allocUnits, 2u);
    }
    setClientType(ctGUIBackup);
    attrib a{};
    EXPECT_EQ(NetToAttrib(&a, rec.data(), rec.size()), CU_RC_UNKNOWN_RECORD);
    // Any other source is unknown to every client.
    setClientType(ctCLBackup);
    rec[NA_SOURCE] = 3;
    EXPECT_EQ(NetToAttrib(&a, rec.data(), rec.size()), CU_RC_UNKNOWN_RECORD);
}

TEST_F(CuQryTest, OldRecordsOfThisAndOtherPlatforms)
{
    // Version 1 of this platform, size 1,025: the older block, allocated
    // units rounded up, the old-format flag; bits 29-31 and the transfer
    // bits are cleared.
    Bytes v1 = cat({hex("01 1C 0C 05  00 00 04 01  00 09"), oldBlock()});
    attrib a{};
    // Set beforehand to show that an old record clears them. A version-6 record sets these flags
    // and the transfer bits from its own transfer byte; a version-1 record has no such byte.
    a.flags = ATTRIB_FLAG_BIT29 | ATTRIB_FLAG_BIT30 | ATTRIB_FLAG_SPARSE;
    a.transfer = 7;
    ASSERT_EQ(NetToAttrib(&a, v1.data(), v1.size()), 0);
    EXPECT_EQ(a.format, ATTRIB_FORMAT_THIS_PLATFORM);
    EXPECT_EQ(a.fsKind, 5);
    // The ten-byte old head has no source field, so the reader itself supplies 1.
    EXPECT_EQ(a.source, 1);
    EXPECT_EQ(a.size, 1025u);
    EXPECT_EQ(a.type, 9);
    EXPECT_EQ(a.flags, ATTRIB_FLAG_OLD_FORMAT);
    EXPECT_EQ(a.transfer, 0u);
    expectOldBlock(a);
    EXPECT_EQ(a.allocUnits, 2u);

    // Version 2 of another platform: the platform fields are cleared and the
    // record is read all the same.
    Bytes v2 = hex("02 04 07 00  00 00 00 10  00 01  AA BB CC DD");
    // The head gives a platform length of 4, format 7, size 16 and type 1. The four bytes behind
    // it belong to a foreign format and must not be interpreted.
    attrib b{};
    // Values left from before must disappear, since the caller would otherwise take them for the
    // other platform's.
    b.inode = 99;
    b.major = 5;
    b.allocUnits = 3;
    ASSERT_EQ(NetToAttrib(&b, v2.data(), v2.size()), 0);
    EXPECT_EQ(b.format, 7);
    EXPECT_EQ(b.size, 16u);
    EXPECT_TRUE(isZero(reinterpret_cast<u8*>(&b) + ATTRIB_PLATFORM_OFFSET, ATTRIB_PLATFORM_BYTES));

    // These lie below, between and above the known versions 1, 2, 5 and 6. They give the
    // unknown-record code rather than a protocol error, so a list reader can skip the object and
    // go on.
    for (u8 version : {0, 3, 4, 7, 255}) {
        Bytes r = recordV6();
        r[0] = version;
        EXPECT_EQ(NetToAttrib(&b, r.data(), r.size()), CU_RC_UNKNOWN_RECORD) << (int)version;
    }
}

TEST_F(CuQryTest, RecordsShorterThanTheirOwnLengthsAreRefused)
{
    auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    Bytes v6 = recordV6();
    Bytes offBeyond = v6;
    // An offset of 200 lies beyond the 97 bytes of the record (20 + 77).
    offBeyond[NA_PLATFORM_OFFSET] = 200;
    Bytes lenShort = v6; // a block of version 2 needs 77 bytes
    // All 77 bytes are still present, so a check against the record's end alone would let this
    // pass. The length must also be enough for the block's own version.
    SetTwo(lenShort.data() + NA_PLATFORM_LENGTH, 76);
    Bytes src2 = cat({hex("05 05 14 00 1C  0C 00 02  00 00 00 00  00 00 04 01  00 09  00 00"), oldBlock()});
    Bytes src2Short = src2;
    // The same idea for the older block: 28 bytes are there, but the record claims 27.
    SetTwo(src2Short.data() + NA_PLATFORM_LENGTH, 27);
    Bytes v1 = cat({hex("01 1C 0C 00  00 00 04 01  00 09"), oldBlock()});
    struct Case {
        const char* what;
        Bytes rec;
    } cases[] = {
        {"empty", {}},
        {"head of 19 bytes", cut(v6, 19)},
        {"platform part runs past the record", cut(v6, v6.size() - 1)},
        {"platform offset past the record", offBeyond},
        {"77-byte block given 76", lenShort},
        {"older block given 27", src2Short},
        {"old head of 9 bytes", cut(v1, 9)},
        {"old platform part runs past the record", cut(v1, v1.size() - 1)},
    };
    for (const Case& c : cases) {
        // Shrinking a vector keeps its old allocation, so the cut records still have spare bytes
        // behind them. The copy gets an allocation of its own, and a read past its end leaves that
        // memory.
        Bytes exact = c.rec; // exactly its size: a stray read is caught
        attrib a{};
        // The empty record is passed as a null pointer with length 0, so the length must be
        // checked before the first byte is touched.
        EXPECT_EQ(NetToAttrib(&a, exact.empty() ? nullptr : exact.data(), exact.size()), RC_PROTOCOL_ERROR) << c.what;
    }
}

TEST(CuQryMedia, MediaClassNames)
{
    // The codes are matched as whole bytes: 0x11 is unknown although its high half is that of
    // 0x10.
    struct Case {
        u8 code;
        const char* name;
    } cases[] = {{0x10, "fixed"},   {0x20, "library"},     {0x30, "network"}, {0x40, "shelf"},
                 {0x50, "offsite"}, {0xF0, "unavailable"}, {0x00, "UNKNOWN"}, {0x11, "UNKNOWN"}};
    for (const Case& c : cases)
        EXPECT_STREQ(GetMediaClassName(c.code), c.name) << (int)c.code;
}

// ---- Archive and backup replies ----

TEST_F(CuQryTest, ArchiveReplyFillsNamesAttribAndServerAttrib)
{
    reply(archQryResp(recordV6()));
    char desc[64];
    a_.boundClass = &a_; // cleared before the verb is read
    ASSERT_EQ(archive(desc, sizeof desc), 0);
    EXPECT_EQ(fsID_, 0x42u);
    EXPECT_STREQ(hl_, "/home/a"); // the separator goes back to the low-level name
    EXPECT_STREQ(ll_, "/b.txt");
    EXPECT_STREQ(desc, "yearly");
    // The object id is built from two words, the high one first: 1 and 2 give 0x100000002.
    EXPECT_EQ(sa_.objId, pkSet64(1, 2));
    EXPECT_EQ(sa_.state, SA_STATE_ACTIVE);
    EXPECT_EQ(std::memcmp(&sa_.insDate, INS_DATE, 7), 0);
    EXPECT_EQ(std::memcmp(&sa_.expDate, EXP_DATE, 7), 0);
    EXPECT_EQ(sa_.objType, 1);
    // The plain form has two order words. They go into the last two of the five places and the
    // first three are zero, so keys from both forms have the same layout.
    const u32 key[5] = {0, 0, 0, 0x37, 0x41};
    EXPECT_EQ(std::memcmp(sa_.restoreOrder.w, key, sizeof key), 0);
    EXPECT_EQ(a_.classId, 0x11u);
    EXPECT_EQ(a_.copyGroupId, 0x22u);
    EXPECT_EQ(a_.boundClass, nullptr); // the session holds no policy object
    EXPECT_EQ(std::memcmp(a_.insertDate, INS_DATE, 7), 0);
    EXPECT_EQ(a_.flags & ATTRIB_FLAG_BIND_MASK, 3);
    EXPECT_EQ(a_.flags & ATTRIB_FLAG_OLD_FORMAT, 0);
    EXPECT_EQ(a_.size, 0x123456789ULL);
    EXPECT_EQ(a_.inode, 12345u);

    // The enhanced form: five key words, an empty description; no
    // description buffer is needed.
    reply(archQryRespEnh2(recordV6()));
    ASSERT_EQ(archive(), 0);
    EXPECT_STREQ(hl_, "/d");
    EXPECT_STREQ(ll_, "/e");
    EXPECT_EQ(sa_.objType, 2);
    // The high word is 0 and the low word 9.
    EXPECT_EQ(sa_.objId, 9u);
    const u32 key5[5] = {0x100, 0x101, 0x102, 0x103, 0x104};
    EXPECT_EQ(std::memcmp(sa_.restoreOrder.w, key5, sizeof key5), 0);
}

TEST_F(CuQryTest, TheBoundClassComesFromTheSessionsPolicy)
{
    // The same name as the node of the policy set built below.
    std::snprintf(opts_->machineName, sizeof opts_->machineName, "MYNODE");
    PolicyObject* pol = new_PolicyObject(opts_);
    ASSERT_NE(pol, nullptr);
    standin::SvPolicySet ps;
    ps.node = "MYNODE";
    ps.defaultClass = "STANDARD";
    ps.defaultId = 1;
    standin::SvMgmtClass deflt;
    deflt.name = "STANDARD";
    deflt.id = 1;
    standin::SvMgmtClass mc;
    mc.name = "MC11";
    mc.id = 0x11;
    ps.classes = {deflt, mc};
    Bytes items = standin::encodePolicyItems(ps);
    // Loads the policy from encoded items without a server exchange, so the scripted replies stay
    // reserved for the queries.
    ASSERT_EQ(psqSendQueryFromItems(pol, sess_, nullptr, items.data(), (u32)items.size()), 0);
    sess_->sessSetPolicy(sess_, pol);

    // Both replies are queued first and read in this order, an archive reply and then a backup
    // reply.
    reply(archQryResp(recordV6())); // class 0x11
    reply(backQryResp(recordV6())); // class 5, which the set does not have
    ASSERT_EQ(archive(), 0);
    ASSERT_NE(a_.boundClass, nullptr);
    EXPECT_STREQ(static_cast<MgmtClass*>(a_.boundClass)->name, "MC11");
    ASSERT_EQ(backup(), 0);
    // An id the set does not have still yields a class, the policy's placeholder, and not a null
    // pointer. Callers can therefore print its name.
    EXPECT_EQ(a_.boundClass, pol->psqGetMC_N(pol, 5, 1));
    EXPECT_STREQ(static_cast<MgmtClass*>(a_.boundClass)->name, "<Unknown>");

    // The fixture's session outlives this test body, so it must let go of the policy before the
    // object is deleted. The bound class in a_ must not be followed after that either.
    sess_->sessSetPolicy(sess_, nullptr);
    delete_PolicyObject(pol);
}

TEST_F(CuQryTest, BackupRepliesOfEveryForm)
{
    reply(backQryResp(recordV6(), 2));
    ASSERT_EQ(backup(), 0);
    EXPECT_EQ(fsID_, 3u);
    EXPECT_STREQ(hl_, "/x");
    EXPECT_STREQ(ll_, "/y");
    EXPECT_EQ(sa_.state, 2); // inactive
    EXPECT_EQ(sa_.objId, pkSet64(0xA, 0xB));
    EXPECT_EQ(std::memcmp(&sa_.expDate, EXP_DATE, 7), 0) << "deactivation date";
    // The plain backup form fills the last two places, as the plain archive form does.
    const u32 key[5] = {0, 0, 0, 0x37, 0x41};
    EXPECT_EQ(std::memcmp(sa_.restoreOrder.w, key, sizeof key), 0);
    EXPECT_EQ(a_.classId, 5u);
    EXPECT_EQ(a_.copyGroupId, 4u);

    reply(backQryRespEnh2(recordV6()));
    ASSERT_EQ(backup(), 0);
    EXPECT_EQ(sa_.state, 1);
    EXPECT_EQ(sa_.objType, 2);
    const u32 key5[5] = {0x200, 0x201, 0x202, 0x203, 0x204};
    EXPECT_EQ(std::memcmp(sa_.restoreOrder.w, key5, sizeof key5), 0);

    // The active list: no file-space number and no server facts.
    fsID_ = 77;
    reply(backActiveQryResp(recordV6()));
    ASSERT_EQ(backup(), 0);
    EXPECT_EQ(fsID_, 77u);
    EXPECT_STREQ(hl_, "/act");
    EXPECT_STREQ(ll_, "/ive");
    // sa_ still held the facts of the enhanced reply read just before, so zeros mean that the
    // reader cleared it.
    EXPECT_TRUE(isZero(&sa_, sizeof sa_));
    EXPECT_EQ(std::memcmp(a_.insertDate, INS_DATE, 7), 0);
    EXPECT_EQ(a_.classId, 7u);
}

TEST_F(CuQryTest, AnUnknownRecordIsSkippedAndLogged)
{
    Bytes v3 = recordV6();
    v3[0] = 3;
    // The bad reply has state 2 and the good one state 1, so the state tells which of them the
    // single backup() call returned.
    reply(backQryResp(v3));
    reply(backQryResp(recordV6(), 1));
    unsigned long yields = testYieldCount();
    ASSERT_EQ(backup(), 0);
    EXPECT_EQ(sa_.state, 1);
    // Skipping goes on inside the reader without returning to the caller, and one skipped object
    // adds one yield.
    EXPECT_EQ(testYieldCount(), yields + 1);
    std::string log = errorLog();
    EXPECT_NE(log.find("the backup object 3 '/x/y' is skipped"), std::string::npos) << log;
}

TEST_F(CuQryTest, TheListEndsWithEndTxn)
{
    // A commit gives RC_FINISHED; an abort gives its reason as the return code. Reason 2 ends the
    // list without a log entry, while reason 7 is logged as an error.
    struct Case {
        u8 vote, reason;
        int rc;
        bool logged;
    } cases[] = {{1, 0, RC_FINISHED, false}, {2, 2, 2, false}, {2, 7, 7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vote " << (int)c.vote << " reason " << (int)c.reason);
        // The log grows over the whole test, so a new entry is recognised by the file's growth and
        // not by its content.
        size_t before = errorLog().size();
        reply(endTxn(c.vote, c.reason));
        EXPECT_EQ(backup(), c.rc);
        reply(endTxn(c.vote, c.reason));
        EXPECT_EQ(archive(), c.rc);
        EXPECT_EQ(errorLog().size() > before, c.logged);
    }
    EXPECT_NE(errorLog().find("cuGetBackQryResp: the server ended the list with reason 7"), std::string::npos);
    EXPECT_NE(errorLog().find("cuGetArchQryResp: the server ended the list with reason 7"), std::string::npos);
}

TEST_F(CuQryTest, AnotherVerbIsOutOfSequence)
{
    reply(backQryResp(recordV6())); // a backup reply where archive replies are read
    EXPECT_EQ(archive(), RC_PROTOCOL_ERROR);
    reply(archQryResp(recordV6()));
    EXPECT_EQ(backup(), RC_PROTOCOL_ERROR);
    EXPECT_NE(errorLog().find("cuGetArchQryResp: unexpected verb 14"), std::string::npos);
    EXPECT_NE(errorLog().find("cuGetBackQryResp: unexpected verb 13"), std::string::npos);
    // A lost connection is passed on; missing outputs are refused.
    EXPECT_EQ(backup(), -1);
    EXPECT_EQ(cuGetBackQryResp(sess_, &fsID_, nullptr, 0, ll_, sizeof ll_, &a_, &sa_), RC_INVALID_PARM);
}

// ---- Hostile replies ----

TEST_F(CuQryTest, HostileRepliesAreRefusedWithoutAStrayRead)
{
    const Bytes good = archQryResp(recordV6());
    // Overwrites the offset and length of one field in a copy of the verb, so each case starts
    // from the good one and has one thing wrong.
    auto pair = [](Bytes v, u32 at, u16 off, u16 len) {
        SetTwo(v.data() + at, off);
        SetTwo(v.data() + at + 2, len);
        return v;
    };
    // Offsets in the verb count from the end of the fixed part, so varLen is the first offset
    // outside. Offset varLen with length 0 stays within the verb but leaves no byte for a record
    // head.
    const u32 varLen = (u32)good.size() - ARCHQRYRESP_FIXED;
    Bytes shortVerb = good;
    shortVerb.resize(ARCHQRYRESP_FIXED - 1);
    // The header's length is reduced as well. Otherwise the case would test a claimed length that
    // exceeds the bytes present, which is covered separately further down.
    SetTwo(shortVerb.data(), (u16)shortVerb.size());
    Bytes badPlat = good; // the record's platform offset points past the verb
    badPlat[good.size() - recordV6().size() + NA_PLATFORM_OFFSET] = 0xFF;
    struct Case {
        const char* what;
        Bytes verb;
        // The last three cases give a buffer exactly as long as the text, which leaves no room for
        // the terminating zero: "/home/a" has 7 characters, "/b.txt" and "yearly" have 6. The
        // other cases keep the full sizes.
        size_t hlSize = CU_HL_SIZE, llSize = CU_LL_SIZE, descSize = 64;
    } cases[] = {
        {"high-level offset past the verb", pair(good, 9, (u16)varLen, 1)},
        {"high-level length past the verb", pair(good, 9, 0, (u16)(varLen + 1))},
        {"low-level field wraps", pair(good, 13, 0xFFFF, 0xFFFF)},
        {"owner (trace only) past the verb", pair(good, 25, 5, (u16)varLen)},
        {"description past the verb", pair(good, 60, (u16)(varLen - 1), 2)},
        {"record at the very end", pair(good, 65, (u16)varLen, 0)},
        {"record platform part past the verb", badPlat},
        {"verb shorter than its fixed part", shortVerb},
        {"high-level name longer than its buffer", good, 7},
        {"low-level name longer than its buffer", good, CU_HL_SIZE, 6},
        {"description longer than its buffer", good, CU_HL_SIZE, CU_LL_SIZE, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Decoded from heap buffers of exactly the sizes given.
        Bytes verb = c.verb;
        std::vector<char> hl(c.hlSize), ll(c.llSize), desc(c.descSize);
        u32 fs = 0;
        attrib a{};
        ServerAttrib sa{};
        EXPECT_EQ(cuDecodeObjQryResp(verb.data(), verb.size(), &fs, hl.data(), hl.size(), ll.data(), ll.size(), &a,
                                     &sa, desc.data(), desc.size()),
                  RC_PROTOCOL_ERROR);
    }
    // The claimed length beyond the bytes present.
    Bytes cutVerb = good;
    // The header still claims the full length while the last byte is missing, so the claim has to
    // be compared with the size passed in.
    cutVerb.resize(good.size() - 1);
    u32 fs = 0;
    EXPECT_EQ(cuDecodeObjQryResp(cutVerb.data(), cutVerb.size(), &fs, hl_, sizeof hl_, ll_, sizeof ll_, &a_, &sa_,
                                 nullptr, 0),
              RC_PROTOCOL_ERROR);

    // Through the session the reader answers 136 and hands out no object.
    reply(pair(good, 65, (u16)varLen, 0));
    EXPECT_EQ(archive(), RC_PROTOCOL_ERROR);
    EXPECT_TRUE(isZero(&a_, sizeof a_));
    EXPECT_TRUE(isZero(&sa_, sizeof sa_));
}

TEST_F(CuQryTest, AnEmptyHighLevelFieldIsReadWithoutUnderflow)
{
    // The separator is normally taken from the end of the high-level name. With an empty name
    // there is no last character to look at, and the low-level name already starts with its own
    // separator.
    reply(archQryResp(recordV6(), "", "/top"));
    ASSERT_EQ(archive(), 0);
    EXPECT_STREQ(hl_, "");
    EXPECT_STREQ(ll_, "/top");
}

// ---- Archive descriptions ----

TEST_F(CuQryTest, DescriptionRepliesAnswerConfirmAndConvert)
{
    // With this code set the owner bytes D4 C5 must read as "ME" and the text byte C1 as "A". The
    // byte 18 is the same control character in both code sets.
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, 22);
    char desc[64], owner[CU_NAME_SIZE], text[64];
    u32 value = 0;
    nfDate date{};
    u8 b = 0;
    // The Confirm comes before the first description. The reader has to answer it and read on
    // inside the same call, without handing it to the caller.
    reply(cutest::hex("00 04 09 A5")); // Confirm
    reply(archDescQryResp(hex("D4 C5"), hex("C1 18")));
    ASSERT_EQ(cuGetArchDescQryResp(sess_, desc, sizeof desc, owner, sizeof owner, &value, text, sizeof text, &date, &b, 1),
              0);
    ASSERT_EQ(sent().size(), 1u);
    // Length 5, code 10, the marker A5 and the value 1 for "go on". The value follows the reader's
    // last argument, which is 1 here.
    EXPECT_EQ(sent()[0], hex("00 05 0A A5 01"));
    EXPECT_STREQ(desc, "yearly");
    EXPECT_STREQ(owner, "ME");
    EXPECT_STREQ(text, "A\x18");
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(dateGetYear(&date), 2022);
    EXPECT_EQ(b, 9);

    // Outputs not given are skipped; the fields are still checked.
    reply(archDescQryResp(hex("D4 C5"), hex("C1")));
    ASSERT_EQ(cuGetArchDescQryResp(sess_, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, &date, &b, 1), 0);
    // An owner of CU_NAME_SIZE bytes fills the buffer completely and leaves no place for the
    // terminating zero, so it is refused and not shortened.
    reply(archDescQryResp(Bytes(CU_NAME_SIZE, 0xC1), hex("C1")));
    EXPECT_EQ(cuGetArchDescQryResp(sess_, desc, sizeof desc, owner, sizeof owner, &value, text, sizeof text, &date,
                                   &b, 1),
              RC_PROTOCOL_ERROR);

    reply(endTxn(1, 0));
    EXPECT_EQ(cuGetArchDescQryResp(sess_, desc, sizeof desc, nullptr, 0, nullptr, nullptr, 0, &date, &b, 1),
              RC_FINISHED);
    reply(endTxn(2, 2));
    EXPECT_EQ(cuGetArchDescQryResp(sess_, desc, sizeof desc, nullptr, 0, nullptr, nullptr, 0, &date, &b, 1), 2);
    // A verb from another kind of list is a protocol error here too.
    reply(backQryResp(recordV6()));
    EXPECT_EQ(cuGetArchDescQryResp(sess_, desc, sizeof desc, nullptr, 0, nullptr, nullptr, 0, &date, &b, 1),
              RC_PROTOCOL_ERROR);
}

TEST_F(CuQryTest, AStoppedDescriptionListEndsWith907)
{
    char desc[64];
    nfDate date{};
    u8 b = 0;
    reply(cutest::hex("00 04 09 A5"));
    reply(endTxn(1, 0));
    // The last argument 0 makes the reader answer the Confirm with 2, "stop". The server then ends
    // the list with an ordinary commit, and the special code lets the caller tell a stopped list
    // from one that was read to its end.
    EXPECT_EQ(cuGetArchDescQryResp(sess_, desc, sizeof desc, nullptr, 0, nullptr, nullptr, 0, &date, &b, 0),
              CU_RC_LIST_STOPPED);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], hex("00 05 0A A5 02"));
    // The next list starts afresh.
    reply(endTxn(1, 0));
    // The same argument and the same EndTxn, but no Confirm this time, so the list counts as
    // finished. The earlier stop must not be remembered beyond its own list.
    EXPECT_EQ(cuGetArchDescQryResp(sess_, desc, sizeof desc, nullptr, 0, nullptr, nullptr, 0, &date, &b, 0),
              RC_FINISHED);
}

} // namespace
