// What the engines hand to the verbs: the NetAttrib head and the platform
// attribute block byte for byte, the transfer flags, the no-query restore's
// option record, and the restart options block built and parsed back,
// including blocks that end early or carry names too long for the entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filesys/fioattr.h"
#include "protocol/attrnet.h"
#include "runtime/optblock.h"

namespace {

using Bytes = std::vector<u8>;

attrib sampleAttrib()
{
    attrib a{};
    a.format = ATTRIB_FORMAT_THIS_PLATFORM;
    a.fsKind = 3;
    a.source = ATTRIB_SOURCE_LOCAL;
    a.size = 0x0000000123456789ull;
    a.type = 0x0249;
    a.classId = 0x11111111; // not on the wire
    a.flags = ATTRIB_FLAG_BIT30 | ATTRIB_FLAG_SPARSE | ATTRIB_FLAG_BIT29 | 0x03;
    a.transfer = 7;
    a.version = ATTRIB_PLATFORM_VERSION;
    a.inode = 0x01020304;
    a.mode = 0x000081A4;
    a.uid = 1000;
    a.gid = 100;
    a.mtime = 0x5F5E1000;
    a.ctime = 0x5F5E1001;
    a.aclSize = 24;
    a.reserved = 0x99999999; // not on the wire
    a.atime = 0x5F5E1002;
    a.allocUnits = 0x0000000100000005ull;
    for (int i = 0; i < ATTRIB_RESERVED_WORDS; ++i)
        a.reservedWords[i] = 0x01000000u * (u32)(i + 1) + (u32)(i + 1);
    a.aclChecksum = 0xDEADBEEF;
    a.major = 8;
    a.minor = 1;
    return a;
}

TEST(AttribToNet, HeadAndPlatformBlockByteForByte)
{
    attrib a = sampleAttrib();
    u8 out[NETATTRIB_LEN + 1];
    std::memset(out, 0xEE, sizeof out);
    AttribToNet(out, &a);
    EXPECT_EQ(AttribDepToNetDep(out + NETATTRIB_HEAD_LEN, &a), 77u);
    const Bytes head = {0x06, 0x06, 0x14, 0x00, 0x4D,                // versions, offset 20, length 77
                        0x0C, 0x03, 0x01,                            // format, file-system kind, source
                        0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, // size: high word, low word
                        0x02, 0x49,                                  // type word
                        0x3E,                                        // bits 1, 2, 3-4 and 5; never bit 0
                        0x00};
    const Bytes platform = {
        0x02,                   // 0 block version
        0x01, 0x02, 0x03, 0x04, // 1 inode
        0x00, 0x00, 0x81, 0xA4, // 5 mode
        0x00, 0x00, 0x03, 0xE8, // 9 uid
        0x00, 0x00, 0x00, 0x64, // 13 gid
        0x5F, 0x5E, 0x10, 0x00, // 17 mtime
        0x5F, 0x5E, 0x10, 0x01, // 21 ctime
        0x00, 0x00, 0x00, 0x18, // 25 ACL size
        0x5F, 0x5E, 0x10, 0x02, // 29 atime
        0x00, 0x00, 0x00, 0x05, // 33 allocated units, low word only
        // 37 the seven reserved words as the host keeps them (little-endian here)
        0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x04,
        0x05, 0x00, 0x00, 0x05, 0x06, 0x00, 0x00, 0x06, 0x07, 0x00, 0x00, 0x07,
        0xDE, 0xAD, 0xBE, 0xEF, // 65 ACL checksum
        0x00, 0x00, 0x00, 0x08, // 69 major
        0x00, 0x00, 0x00, 0x01, // 73 minor
    };
    ASSERT_EQ(platform.size(), 77u);
    EXPECT_EQ(Bytes(out, out + 20), head);
    EXPECT_EQ(Bytes(out + 20, out + 97), platform);
    EXPECT_EQ(out[97], 0xEE);
}

TEST(AttribToNet, TransferFlagsByte)
{
    struct Case {
        u8 flags;
        u32 transfer;
        u8 wire;
    } cases[] = {
        {0, 0, 0x00},
        {ATTRIB_FLAG_BIT29, 0, 0x00}, // bit 29 is never sent
        {ATTRIB_FLAG_BIT30, 0, 0x02},
        {ATTRIB_FLAG_SPARSE, 0, 0x04},
        {0, 1, 0x08},
        {0, 2, 0x10},
        {0, 4, 0x20},
        {0, 5, 0x28},
        {0x07, 0xFFFFFFF8u, 0x00}, // bind state and higher transfer bits stay home
    };
    for (const Case& c : cases) {
        attrib a{};
        a.flags = c.flags;
        a.transfer = c.transfer;
        u8 out[NETATTRIB_HEAD_LEN];
        std::memset(out, 0xEE, sizeof out);
        AttribToNet(out, &a);
        EXPECT_EQ(out[NA_FLAGS], c.wire) << "flags " << (int)c.flags << " transfer " << c.transfer;
        EXPECT_EQ(out[NA_RESERVED], 0);
    }
}

TEST(OptionsInfo, FilledFromTheSelectionAndTheOptionBlock)
{
    auto* opts = static_cast<optionBlock*>(std::calloc(1, sizeof(optionBlock)));
    opts->maxTxnByteLimit = 25600ull * 1024;
    opts->comfirmFileSize = 0x1FFFFFFFFull; // beyond 32 bits: capped
    nfDate pit{{0x07, 0xE4}, 6, 30, 12, 0, 0};
    struct Case {
        u8 selector, sent;
    } cases[] = {{255, 5}, {1, 1}, {2, 2}, {5, 5}};
    for (const Case& c : cases) {
        OptionsInfo oi;
        std::memset(&oi, 0xEE, sizeof oi);
        OptionsInfoFill(&oi, c.selector, OI_MOUNT_WAIT_NONE, 1, &pit, opts);
        EXPECT_EQ(oi.objectSelector, c.sent);
        EXPECT_EQ(oi.mountWait, 2);
        EXPECT_EQ(oi.restoreOption1, 2);
        EXPECT_EQ(oi.restoreOption2, 1);
        EXPECT_EQ(oi.restoreOption3, 0);
        EXPECT_EQ(oi.restoreOption4, 0);
        EXPECT_EQ(oi.txnByteLimit, 25600u * 1024);
        EXPECT_EQ(oi.confirmFileSize, 0xFFFFFFFFu);
        EXPECT_EQ(std::memcmp(&oi.pointInTime, &pit, sizeof pit), 0);
        EXPECT_EQ(Bytes(oi.restoreDate.year, oi.restoreDate.year + 7), Bytes(7, 0));
    }
    OptionsInfo none;
    OptionsInfoFill(&none, 1, OI_MOUNT_WAIT_ANSWER, 0, nullptr, opts);
    EXPECT_EQ(Bytes(none.pointInTime.year, none.pointInTime.year + 7), Bytes(7, 0)); // minus infinity
    std::free(opts);
}

TEST(RestartOptionsBlock, BuiltByteForByteAndParsedBack)
{
    RestartOptionsBlock b;
    ASSERT_EQ(RestartOptionsBlockBuild(&b, 1, 4, 1, "/h/a", "/x/", 1), 0);
    const Bytes golden = {1, 4, 1, 0x00, 0x05, '/', 'h', '/', 'a', 0, 0x00, 0x04, '/', 'x', '/', 0, 1};
    ASSERT_EQ(b.length, golden.size());
    EXPECT_EQ(Bytes(b.bytes, b.bytes + b.length), golden);

    RestartEntry e{};
    ASSERT_EQ(RestartOptionsBlockParse(b.bytes, b.length, &e), 0);
    EXPECT_EQ(e.mappingType, 1);
    EXPECT_EQ(e.replaceOption, 4);
    EXPECT_EQ(e.subdirs, 1);
    EXPECT_EQ(e.ifNewer, 1);
    EXPECT_STREQ(e.sourceName, "/h/a");
    EXPECT_STREQ(e.destName, "/x/");

    // No destination: L2 = 0, and the entry's destination is empty.
    ASSERT_EQ(RestartOptionsBlockBuild(&b, 0, 2, 0, "/s", nullptr, 0), 0);
    EXPECT_EQ(Bytes(b.bytes, b.bytes + b.length), (Bytes{0, 2, 0, 0, 3, '/', 's', 0, 0, 0, 0}));
    std::strcpy(e.destName, "old");
    ASSERT_EQ(RestartOptionsBlockParse(b.bytes, b.length, &e), 0);
    EXPECT_STREQ(e.destName, "");
    EXPECT_EQ(RestartOptionsBlockBuild(&b, 0, 2, 0, "/s", "", 0), 0);
    EXPECT_EQ(b.length, 11);
}

TEST(RestartOptionsBlock, LimitsOnBothSides)
{
    RestartOptionsBlock b;
    std::string longest(RESTART_NAME_SIZE - 1, 'n');
    std::string tooLong(RESTART_NAME_SIZE, 'n');
    EXPECT_EQ(RestartOptionsBlockBuild(&b, 0, 2, 0, longest.c_str(), "/d", 0), 0);
    EXPECT_EQ(b.length, RB_FIXED_LEN + RESTART_NAME_SIZE + 3);
    EXPECT_EQ(RestartOptionsBlockBuild(&b, 0, 2, 0, tooLong.c_str(), nullptr, 0), RC_TEXT_TOO_LONG);
    EXPECT_EQ(b.length, 0);
    // Two longest names do not fit the block's 2,056 bytes.
    EXPECT_EQ(RestartOptionsBlockBuild(&b, 0, 2, 0, longest.c_str(), longest.c_str(), 0), RC_TEXT_TOO_LONG);

    // A block from the server that ends early anywhere, or whose name does
    // not fit the entry, is refused and leaves the entry as it was.
    ASSERT_EQ(RestartOptionsBlockBuild(&b, 3, 1, 1, "/src", "/dst", 1), 0);
    const Bytes good(b.bytes, b.bytes + b.length);
    RestartEntry e{};
    std::strcpy(e.sourceName, "keep");
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_EQ(RestartOptionsBlockParse(good.data(), (u32)cut, &e), RC_PROTOCOL_ERROR) << "cut at " << cut;
    Bytes lying = good;
    lying[4] = 0xFF; // L1 claims more than the block holds
    EXPECT_EQ(RestartOptionsBlockParse(lying.data(), (u32)lying.size(), &e), RC_PROTOCOL_ERROR);
    Bytes huge(RB_FIXED_LEN + RESTART_NAME_SIZE, 'x'); // a source name of 1,025 bytes without its NUL
    huge[3] = (u8)(RESTART_NAME_SIZE >> 8);
    huge[4] = (u8)RESTART_NAME_SIZE;
    huge[5 + RESTART_NAME_SIZE] = 0;
    huge[6 + RESTART_NAME_SIZE] = 0;
    EXPECT_EQ(RestartOptionsBlockParse(huge.data(), (u32)huge.size(), &e), RC_PROTOCOL_ERROR);
    EXPECT_STREQ(e.sourceName, "keep");
    EXPECT_EQ(RestartOptionsBlockParse(nullptr, 0, &e), RC_PROTOCOL_ERROR);
    // Bytes behind the if-newer byte are ignored.
    Bytes longer = good;
    longer.push_back(0x77);
    EXPECT_EQ(RestartOptionsBlockParse(longer.data(), (u32)longer.size(), &e), 0);
    EXPECT_STREQ(e.sourceName, "/src");
    EXPECT_EQ(e.ifNewer, 1);
}

} // namespace
