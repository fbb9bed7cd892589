// The archive and backup object verbs byte for byte: each verb against
// golden bytes laid out by hand from the verb layouts (the separator moved to
// the end of the high-level name, owners converted, node names upper-cased,
// patterns encoded, empty owners matching everyone, sizes of 4 GiB and more
// in two words), the server-level check of ArchUpd, the no-op rename, the
// refused preconditions, verbs too long for the buffer and failed sends.
#include <gtest/gtest.h>

#include <string>

#include "filesys/fmfspec.h"
#include "protocol/cuobj.h"
#include "tests/protocol/cuscript.h"

namespace {

using cutest::Bytes;
using cutest::cat;
using cutest::dump;
using cutest::hex;
using cutest::str;

// A FileSpec that is freed with the test.
struct Spec {
    // The "/home" passed as the file space name is filler: the verbs identify the file space by
    // the number fsID. Spec("/d", "/f", 9) goes out as "/d/" and "f" under number 9, with no
    // "/home" in the bytes.
    Spec(const char* hl, const char* ll, u32 fsID, char delimiter = '/')
    {
        spec = fmNewFileSpec("/home", hl, ll);
        fmSetfsID(spec, fsID);
        fmSetDirDelimiter(spec, delimiter);
    }
    ~Spec() { fmDeleteFileSpec(spec); }
    FileSpec* spec;
};

// The session sess_, the recorded verbs in sent() and errorLog() come from the base fixture. A
// test calls a verb function, checks its return code and then compares the recorded bytes; no
// reply is scripted.
class CuObjTest : public cutest::ScriptedSessionTest {
protected:
    // The one verb sent, compared with the golden bytes.
    void expectSent(const Bytes& golden)
    {
        // A failed size check returns from this helper but not from the calling test, and it skips
        // the clear below, so leftover verbs are still counted by the next expectSent.
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], golden) << "sent:\n" << dump(sent()[0]) << "\nexpected:\n" << dump(golden);
        // Several tests send more than one verb, and the size check above holds for the later ones
        // because the list is emptied here.
        sent().clear();
    }
};

// Stands for the attribute record, which the insert verbs carry as opaque bytes: it comes out
// unchanged at the end of the data.
const u8 OBJINFO[] = {0xAA, 0xBB};

// ---- Inserts ----

TEST_F(CuObjTest, ArchInsMovesTheSeparatorAndSendsTheFullSize)
{
    Spec s("/home/a", "/b.txt", 0x01020304);
    // The size is above 4 GiB: both words travel.
    ASSERT_EQ(cuArchIns(sess_, s.spec, CU_OBJ_FILE, 0x11, 0x22, "me", "d1", OBJINFO, 2, 0x123456789ULL, 2), 0);
    // 0x42 is 66 bytes, 47 fixed and 19 of data. Texts are described by 16-bit (offset, length)
    // pairs counted from the start of the data: "/home/a/" is (0, 8), "b.txt" (8, 5), the owner
    // (13, 2), the description (15, 2) and the record (17, 2). Group 0x22 goes out before class
    // 0x11, the reverse of the argument order.
    expectSent(cat({hex("00 42 89 A5  01 02 03 04  01  00 00 00 08  00 08 00 05  00 00 00 22  00 00 00 11"
                        "00 0D 00 02  00 0F 00 02  00 11 00 02  00 00 00 01  23 45 67 89  00  02"),
                    str("/home/a/b.txt"), str("me"), str("d1"), hex("AA BB")}));

    // A null owner and description go out empty: the pair points at the
    // next free byte with length 0.
    ASSERT_EQ(cuArchIns(sess_, s.spec, CU_OBJ_FILE, 0x11, 0x22, nullptr, nullptr, OBJINFO, 2, 5, 0), 0);
    // The names fill 13 bytes, so the two empty pairs and the record all hold offset 13. Four data
    // bytes fewer bring the length from 0x42 down to 0x3E.
    expectSent(cat({hex("00 3E 89 A5  01 02 03 04  01  00 00 00 08  00 08 00 05  00 00 00 22  00 00 00 11"
                        "00 0D 00 00  00 0D 00 00  00 0D 00 02  00 00 00 00  00 00 00 05  00  00"),
                    str("/home/a/b.txt"), hex("AA BB")}));
}

TEST_F(CuObjTest, BackInsConvertsTheOwnerButNotTheNames)
{
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, 22);
    Spec s("/home/a", "/b.txt", 7);
    const u8 info[] = {1, 2, 3};
    ASSERT_EQ(cuBackIns(sess_, s.spec, CU_OBJ_FILE, 3, 4, "ME", info, 3, 5, 0), 0);
    // "ME" becomes the EBCDIC bytes D4 C5, while the path stays ASCII and the record bytes are
    // copied as they are. The layout is that of the archive insert without the description pair,
    // hence 43 fixed bytes plus 18 of data, 0x3D.
    expectSent(cat({hex("00 3D 8D A5  00 00 00 07  01  00 00 00 08  00 08 00 05  00 00 00 04  00 00 00 03"
                        "00 0D 00 02  00 0F 00 03  00 00 00 00  00 00 00 05  00  00"),
                    str("/home/a/b.txt"), hex("D4 C5"), hex("01 02 03")}));
}

// ---- Updates ----

TEST_F(CuObjTest, ArchUpdNeedsServerLevel3121)
{
    // One step below the required level in the last component, so the check has to compare all
    // four numbers.
    sess_->sessSetServerLevel(sess_, 3, 1, 2, 0);
    EXPECT_EQ(cuArchUpd(sess_, pkSet64(1, 2), CU_OBJ_FILE, nullptr, nullptr, 0, "a*b", 4), CU_RC_SERVER_TOO_OLD);
    EXPECT_TRUE(sent().empty());

    // Only the description: two (0, 0) pairs, the description encoded.
    sess_->sessSetServerLevel(sess_, 3, 1, 2, 1);
    ASSERT_EQ(cuArchUpd(sess_, pkSet64(1, 2), CU_OBJ_FILE, nullptr, nullptr, 0, "a*b", 4), 0);
    // The wildcard '*' goes out as 0x18, so "a*b" is 61 18 62. The object type given to the call
    // has no place in this verb, which names the archive by its 64-bit id alone.
    expectSent(hex("00 1D 8A A5  00 00 00 01  00 00 00 02  00 04  00 00 00 00  00 00 00 00  00 00 00 03  61 18 62"));

    const u8 info[] = {0x09};
    ASSERT_EQ(cuArchUpd(sess_, pkSet64(1, 2), CU_OBJ_FILE, "me", info, 1, "x", 6), 0);
    // The flags 6 are passed through as given. The data is packed in the order owner, record,
    // description, at offsets 0, 2 and 3.
    expectSent(hex("00 1E 8A A5  00 00 00 01  00 00 00 02  00 06  00 00 00 02  00 02 00 01  00 03 00 01"
                   "6D 65 09 78"));
}

TEST_F(CuObjTest, BackUpdSendsOnlyTheFieldsGiven)
{
    Spec s("/d", "/f", 9);
    const u8 info[] = {0xEE};
    ASSERT_EQ(cuBackUpd(sess_, s.spec, CU_OBJ_FILE, 5, "o", info, 1, CU_UPD_ATTRIBUTES), 0);
    // The separator moves from "/f" to "/d", giving "/d/" (0, 3) and "f" (3, 1); the owner and the
    // record follow at 4 and 5. The joined name bytes still read "/d/f", so the move shows in the
    // pairs alone.
    expectSent(hex("00 25 91 A5  00 00 00 09  01  00 00 00 03  00 03 00 01  00 00 00 05  00 02"
                   "00 04 00 01  00 05 00 01  2F 64 2F 66 6F EE"));

    ASSERT_EQ(cuBackUpd(sess_, s.spec, CU_OBJ_FILE, 5, nullptr, nullptr, 0, 0x30), 0);
    // Fields not given are sent as (0, 0) here, unlike the inserts, where an empty field points at
    // the next free byte. The flag value 0x30 is sent without being checked against the null
    // arguments.
    expectSent(hex("00 23 91 A5  00 00 00 09  01  00 00 00 03  00 03 00 01  00 00 00 05  00 30"
                   "00 00 00 00  00 00 00 00  2F 64 2F 66"));
}

TEST_F(CuObjTest, BackRebindAndBackDel)
{
    Spec s("/d", "/f", 9);
    ASSERT_EQ(cuBackRebind(sess_, s.spec, CU_OBJ_DIR, 5, 6), 0);
    // The group, 5, comes first in both the call and the verb, followed by the new class, 6. This
    // differs from the inserts, whose call takes the class first.
    expectSent(hex("00 1D 90 A5  00 00 00 09  02  00 00 00 03  00 03 00 01  00 00 00 05  00 00 00 06"
                   "2F 64 2F 66"));

    ASSERT_EQ(cuBackDel(sess_, s.spec, CU_OBJ_FILE, 5), 0);
    expectSent(hex("00 19 8C A5  00 00 00 09  01  00 00 00 03  00 03 00 01  00 00 00 05  2F 64 2F 66"));

    // Another object type keeps the names as they are.
    ASSERT_EQ(cuBackDel(sess_, s.spec, 3, 5), 0);
    // The data bytes match those of the file delete above; the difference lies in the pairs, now
    // (0, 2) for "/d" and (2, 2) for "/f".
    expectSent(hex("00 19 8C A5  00 00 00 09  03  00 00 00 02  00 02 00 02  00 00 00 05  2F 64 2F 66"));
}

TEST_F(CuObjTest, BackRenameSplitsBothPairsAndSkipsANoOp)
{
    ASSERT_EQ(cuBackRename(sess_, 3, CU_OBJ_FILE, "/a", "/x", "/b", "/y"), 0);
    // Both names are split in the same way and packed one after the other: "/a/" (0, 3), "x" (3,
    // 1), "/b/" (4, 3) and "y" (7, 1).
    expectSent(hex("00 21 96 A5  00 00 00 03  01  00 00 00 03  00 03 00 01  00 04 00 03  00 07 00 01"
                   "2F 61 2F 78 2F 62 2F 79"));

    // Identical names: nothing is sent, whatever the session.
    EXPECT_EQ(cuBackRename(sess_, 3, CU_OBJ_FILE, "/a", "/x", "/a", "/x"), 0);
    // The comparison of names must come before the session is checked or used, otherwise the null
    // session would not give 0.
    EXPECT_EQ(cuBackRename(nullptr, 3, CU_OBJ_FILE, "/a", "/x", "/a", "/x"), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CuObjTest, ArchDelAndBackActiveQryAreFixedLength)
{
    ASSERT_EQ(cuArchDel(sess_, pkSet64(1, 2)), 0);
    expectSent(hex("00 0C 88 A5  00 00 00 01  00 00 00 02"));
    ASSERT_EQ(cuBackActiveQry(sess_, 0x0A0B0C0D, CU_OBJ_DIR), 0);
    expectSent(hex("00 09 60 A5  0A 0B 0C 0D  02"));
}

// ---- Queries ----

TEST_F(CuObjTest, BackQryPatternsEncodeAndAnEmptyOwnerMatchesEveryone)
{
    const u8 pit[] = {0x07, 0xD0, 1, 2, 3, 4, 5};
    // A low-level pattern with or without its leading separator gives the
    // same verb: "/home/" and 0x18.
    for (const char* ll : {"*", "/*"}) {
        SCOPED_TRACE(ll);
        Spec s("/home", ll, 4);
        ASSERT_EQ(cuBackQry(sess_, "node1", s.spec, CU_OBJ_ANY, 0xA1, 0xB2, "", CU_STATE_INACTIVE, 1,
                            reinterpret_cast<const nfDate*>(pit)),
                  0);
        // The node name "node1" is upper-cased and placed before the object names, which shifts
        // "/home/" to offset 5. The last argument goes out as its seven raw bytes.
        expectSent(cat({hex("00 38 47 A5  00 00 00 05  00 00 00 04  FF  00 05 00 06  00 0B 00 01"
                            "00 00 00 B2  00 00 00 A1  00 0C 00 01  02  00  01  07 D0 01 02 03 04 05"),
                        str("NODE1/home/"), hex("18 18")}));
    }
    // With the EBCDIC server the node and owner are converted; the wildcard
    // byte and the object names are not.
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, 22);
    Spec s("/home", "/*", 4);
    ASSERT_EQ(cuBackQry(sess_, "me1", s.spec, CU_OBJ_ANY, 0, 0, "o*", CU_STATE_ANY, 2, nullptr), 0);
    // "me1" is upper-cased and then converted to D4 C5 F1, and the 'o' of the owner becomes 96.
    // The byte 0x18 is put in place of '*' and must escape the conversion. A null date goes out as
    // seven zero bytes.
    expectSent(cat({hex("00 37 47 A5  00 00 00 03  00 00 00 04  FF  00 03 00 06  00 09 00 01"
                        "00 00 00 00  00 00 00 00  00 0A 00 02  FF  00  02  00 00 00 00 00 00 00"),
                    hex("D4 C5 F1"), str("/home/"), hex("18 96 18")}));
}

TEST_F(CuObjTest, ArchQryLaysOutDatesFiltersAndDescription)
{
    Spec s("/h", "/f?", 1);
    const u8 insHigh[] = {0xFF, 0xFF, 0, 0, 0, 0, 0};
    const u8 expLow[] = {0x07, 0xD0, 0x0C, 0x1F, 0x17, 0x3B, 0x3B};
    nfDate insLow{};
    ASSERT_EQ(cuArchQry(sess_, "n", s.spec, CU_OBJ_FILE, 0x0A, 0x0B, "me", 2, &insLow,
                        reinterpret_cast<const nfDate*>(insHigh), reinterpret_cast<const nfDate*>(expLow), nullptr,
                        "d*"),
              0);
    // The four dates follow each other as insert low, insert high, expiry low, expiry high, and
    // the null one is all zero. Seven bytes hold a date: 07 D0 0C 1F 17 3B 3B is 2000-12-31
    // 23:59:59. The '?' of the name becomes 0x19.
    expectSent(cat({hex("00 4D 46 A5  00 00 00 01  00 00 00 01  01  00 01 00 03  00 04 00 02"
                        "00 00 00 0B  00 00 00 0A  00 06 00 02  02"
                        "00 00 00 00 00 00 00  FF FF 00 00 00 00 00  07 D0 0C 1F 17 3B 3B  00 00 00 00 00 00 00"
                        "00 08 00 02  00"),
                    str("N/h/f"), hex("19"), str("me"), str("d"), hex("18")}));
}

TEST_F(CuObjTest, ArchDescQryOrdersNodeDescriptionOwner)
{
    const u8 low[] = {0x07, 0xD0, 1, 1, 0, 0, 0};
    const u8 high[] = {0xFF, 0xFF, 0, 0, 0, 0, 0};
    ASSERT_EQ(cuArchDescQry(sess_, "n", nullptr, reinterpret_cast<const nfDate*>(low),
                            reinterpret_cast<const nfDate*>(high), nullptr),
              0);
    // With both filters null, the description is the empty pair (1, 0), while the owner is (1, 1)
    // and points at the match-all byte 0x18 after the node name "N".
    expectSent(cat({hex("00 30 45 A5  00 00 00 01  00 01 00 00  00 01 00 01"
                        "07 D0 01 01 00 00 00  FF FF 00 00 00 00 00"),
                    Bytes(16, 0), hex("4E 18")}));
}

// ---- Refusals and failures ----

TEST_F(CuObjTest, BrokenPreconditionsSendNothing)
{
    Spec good("/d", "/f", 9);
    Spec noFs("/d", "/f", 0);
    FileSpec* g = good.spec;
    FileSpec* z = noFs.spec;
    // The calls run while this table is being built, so all of them have returned before the first
    // comparison, and the check after the loop covers the whole set.
    struct Case {
        const char* what;
        int rc;
    } cases[] = {
        {"ArchIns fsID 0", cuArchIns(sess_, z, 1, 1, 1, "", "", OBJINFO, 2, 0, 0)},
        {"ArchIns class 0", cuArchIns(sess_, g, 1, 0, 1, "", "", OBJINFO, 2, 0, 0)},
        {"ArchIns group 0", cuArchIns(sess_, g, 1, 1, 0, "", "", OBJINFO, 2, 0, 0)},
        {"ArchIns no record bytes", cuArchIns(sess_, g, 1, 1, 1, "", "", nullptr, 2, 0, 0)},
        {"BackIns class 0", cuBackIns(sess_, g, 1, 0, 1, "", OBJINFO, 2, 0, 0)},
        {"BackIns group 0", cuBackIns(sess_, g, 1, 1, 0, "", OBJINFO, 2, 0, 0)},
        {"BackIns no spec", cuBackIns(sess_, nullptr, 1, 1, 1, "", OBJINFO, 2, 0, 0)},
        {"BackUpd group 0", cuBackUpd(sess_, g, 1, 0, nullptr, nullptr, 0, 2)},
        {"BackRebind class 0", cuBackRebind(sess_, g, 1, 1, 0)},
        {"BackRebind group 0", cuBackRebind(sess_, g, 1, 0, 1)},
        {"BackDel group 0", cuBackDel(sess_, g, 1, 0)},
        {"BackDel fsID 0", cuBackDel(sess_, z, 1, 1)},
        {"BackRename fsID 0", cuBackRename(sess_, 0, 1, "/a", "/b", "/a", "/c")},
        {"BackActiveQry fsID 0", cuBackActiveQry(sess_, 0, 1)},
        {"BackQry fsID 0", cuBackQry(sess_, "n", z, 1, 0, 0, "", 1, 1, nullptr)},
        {"ArchQry fsID 0", cuArchQry(sess_, "n", z, 1, 0, 0, "", 1, nullptr, nullptr, nullptr, nullptr, nullptr)},
        {"ArchDel no session", cuArchDel(nullptr, 1)},
    };
    // The label is printed on a mismatch, since the two codes alone would not tell which call went
    // wrong.
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, RC_INVALID_PARM) << c.what;
    EXPECT_TRUE(sent().empty());
}

TEST_F(CuObjTest, AVerbLongerThanTheBufferIsNotSent)
{
    Spec s("/d", "/f", 9);
    // 40000 still fits a 16-bit length, so this case reaches the buffer limit of 32768 rather than
    // the length limit.
    std::string longDesc(40000, 'x'); // the verb buffer holds 32 KiB
    EXPECT_EQ(cuArchIns(sess_, s.spec, 1, 1, 1, "", longDesc.c_str(), OBJINFO, 2, 0, 0), RC_TEXT_TOO_LONG);
    // Cut to 16 bits, 70000 would turn into 4464, which looks like a valid length, so the limit
    // has to be tested on the full value.
    std::string longName(70000, 'y'); // and no verb passes the 16-bit length
    Spec big(longName.c_str(), "/f", 9);
    EXPECT_EQ(cuBackDel(sess_, big.spec, 1, 1), RC_TEXT_TOO_LONG);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CuObjTest, AFailedSendIsLoggedAndReturned)
{
    Spec s("/d", "/f", 9);
    cutest::g_script.sendRc = -5;
    EXPECT_EQ(cuBackDel(sess_, s.spec, 1, 1), -5);
    // The old and new names must differ, because a no-op rename returns 0 without reaching the
    // failing send.
    EXPECT_EQ(cuBackRename(sess_, 9, 1, "/a", "/b", "/a", "/c"), -5);
    EXPECT_EQ(cuArchDescQry(sess_, "n", "", nullptr, nullptr, nullptr), -5);
    std::string log = errorLog();
    EXPECT_NE(log.find("cuBackDel: Received rc: -5 trying to send BackDel verb"), std::string::npos) << log;
    EXPECT_NE(log.find("cuBackRename: Received rc: -5 trying to send BackRename verb"), std::string::npos) << log;
    EXPECT_NE(log.find("cuArchDescQry: Received rc: -5 trying to send ArchQry verb"), std::string::npos) << log;
}

} // namespace
