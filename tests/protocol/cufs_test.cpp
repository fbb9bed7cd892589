// File-space and access-rule verbs: the bytes of each verb the client
// builds (absent fields as zero, the 64-bit statistics as two words, texts
// converted or not by their role, the access-rule names with the delimiter
// moved), the readers of FSQryResp and AuthQryResp on scripted replies
// (end of list with and without replies, server reasons, information and
// types longer than the client keeps, fields outside the verb), and the
// verbs against the stand-in: file spaces added, listed, stamped, deleted
// and refused; access rules defined, listed and deleted.
// test-label: server
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesys/fmfspec.h"
#include "protocol/cufs.h"
#include "tests/filesys/fstestkit.h"
#include "testserver/svverb.h"
#include "testserver/svclock.h"
#include "tests/support/testbytes.h"

namespace {

using fstest::Bytes;
using fstest::bytesOf;
using fstest::dump;
using standin::VerbBuilder;

// With this server code set the client converts the texts meant for conversion, so 'A' goes out as
// 0xC1. The tests that set it can thus tell converted fields from those sent as they are.
constexpr u8 EBCDIC = 22;

// The defaults make a well-formed reply, so a test changes only the field it is about.
struct FsReply {
    std::string name = "/home";
    u32 fsID = 5;
    std::string type = "EXT4";
    Bytes info = Bytes(8, 0);
    u8 delimiter = '/';
    u16 reserved = 0;
    standin::SvDate start = standin::svDate(2024, 1, 2, 3, 4, 5);
    standin::SvDate complete = standin::svDate(2024, 1, 2, 6, 7, 8);
};

// FSQryResp as the server builds it.
Bytes fsQryResp(const FsReply& r)
{
    // Each var() field takes four bytes in the fixed part, an offset and a length of two bytes
    // each, and its content follows the fixed part. The fixed fields shown here end at byte 36.
    // Texts go in as given, so a test must supply them already in the server's code set.
    VerbBuilder b(VB_FSQRYRESP, CU_FSQRYRESP_LEN);
    b.var(4, r.name);
    b.u32At(8, r.fsID);
    b.var(12, r.type);
    b.var(16, r.info.data(), r.info.size());
    b.u8At(20, r.delimiter);
    b.u16At(21, r.reserved);
    b.bytesAt(23, r.start.data(), 7);
    b.bytesAt(30, r.complete.data(), 7);
    return b.finish();
}

Bytes authQryResp(u32 id, u8 type, const std::string& node, const std::string& owner, u32 fsID,
                  const std::string& hl, const std::string& ll)
{
    // The fields are packed without alignment, as in node at 9 and fsID at 17. Wildcards have to
    // be given in their encoded form, 0x18 for '*' and 0x19 for '?'.
    VerbBuilder b(VB_AUTHQRYRESP, CU_AUTHQRYRESP_LEN);
    b.u32At(4, id);
    b.u8At(8, type);
    b.var(9, node);
    b.var(13, owner);
    b.u32At(17, fsID);
    b.var(21, hl);
    b.var(25, ll);
    return b.finish();
}

// Compares the 7 raw bytes of the two date types, so both must keep the same layout from the first
// byte.
bool sameDate(const nfDate& d, const standin::SvDate& s) { return std::memcmp(&d, s.data(), 7) == 0; }

// ---- Verbs as the client builds them ----

class CuFsVerbs : public fstest::ScriptedFixture {};

TEST_F(CuFsVerbs, FSUpdWithOnlyTheStartFlagSendsEveryFieldAsZero)
{
    replies().push_back(endTxn(1, 0));
    ASSERT_EQ(cuFSUpd(sess_, 7, CU_FSUPD_F_BACKSTART, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
    // The transaction is framed by BeginTxn and EndTxn, which verbsSent() leaves out; index 0
    // below is therefore the FSUpd itself.
    EXPECT_EQ(codesSent(), (std::vector<u8>{VB_BEGINTXN, VB_FSUPD, VB_ENDTXN}));
    // The length 0x27 is 39, the 10 bytes written out and 29 zeros: three absent texts of 4 bytes,
    // the delimiter and 16 bytes of statistics. The file space ID and the flags come straight
    // after the header.
    Bytes want = cat({{0x00, 0x27, VB_FSUPD, 0xA5, 0, 0, 0, 7, 0, 8}, Bytes(29, 0)});
    EXPECT_EQ(dump(verbsSent().at(0)), dump(want));
}

TEST_F(CuFsVerbs, FSUpdSendsTheGivenFieldsWhateverTheFlags)
{
    replies().push_back(endTxn(1, 0));
    const u8 info[2] = {0xAB, 0xCD};
    // The four 32-bit halves are all different, so a swap of high and low words or of the two
    // statistics shows up in the bytes.
    u64 cap = 0x100000002ull, occ = 0x300000004ull;
    u8 delim = '/';
    ASSERT_EQ(cuFSUpd(sess_, 9, CU_FSUPD_F_STATS, "/n", "T", info, 2, &cap, &occ, &delim), 0);
    // Only the statistics flag is set, yet name, type and information are sent too. The
    // descriptors hold offset and length, with offsets counted from the end of the fixed part:
    // 0/2, 2/1 and 3/2. Occupancy precedes capacity, the reverse of the argument order, and the
    // total of 44 is 39 fixed bytes and 5 of content.
    Bytes want = cat({{0x00, 0x2C, VB_FSUPD, 0xA5, 0, 0, 0, 9, 0, 224},
                      {0, 0, 0, 2, 0, 2, 0, 1, 0, 3, 0, 2},
                      {'/', 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2},
                      {'/', 'n', 'T', 0xAB, 0xCD}});
    EXPECT_EQ(dump(verbsSent().at(0)), dump(want));
}

TEST_F(CuFsVerbs, FSQryWithoutNodeSendsAnAbsentNodeAndTheEncodedPattern)
{
    ASSERT_EQ(cuFSQry(sess_, nullptr, "/ho*e?"), 0);
    // No EndTxn follows the query: the transaction stays open while the caller reads the replies,
    // and the reader reports its end.
    EXPECT_EQ(codesSent(), (std::vector<u8>{VB_BEGINTXN, VB_FSQRY}));
    // The absent node has offset 0 and length 0. In the pattern '*' becomes 0x18 and '?' becomes
    // 0x19, so the server can tell a wildcard from an ordinary character.
    Bytes want = {0x00, 0x12, VB_FSQRY, 0xA5, 0, 0, 0, 0, 0, 0, 0, 6, '/', 'h', 'o', 0x18, 'e', 0x19};
    EXPECT_EQ(dump(verbsSent().at(0)), dump(want));
}

TEST_F(CuFsVerbs, FSQryUpperCasesTheNodeAndConvertsBothTextsForEbcdic)
{
    // The code set must be in place before the query, because the texts are converted while the
    // verb is built.
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, EBCDIC);
    ASSERT_EQ(cuFSQry(sess_, "ab", "/*"), 0);
    // "AB" is C1 C2, '/' 61; the wildcard byte is never converted.
    Bytes want = {0x00, 0x10, VB_FSQRY, 0xA5, 0, 0, 0, 2, 0, 2, 0, 2, 0xC1, 0xC2, 0x61, 0x18};
    EXPECT_EQ(dump(verbsSent().at(0)), dump(want));
}

TEST_F(CuFsVerbs, FSAddConvertsNameAndTypeAndSendsTheStatisticsHighWordFirst)
{
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, EBCDIC);
    replies().push_back(endTxn(1, 0));
    const u8 info[8] = {0, 0, 0, 0, 0, 0, 0, 3};
    ASSERT_EQ(cuFSAdd(sess_, "/a", "EXT4", info, 8, '/', 0x0102, 0x100000002ull, 0x300000004ull), 0);
    // 35 fixed bytes and 14 of content make 0x31. The name and the type are converted, but the
    // information is binary and goes out unchanged. As in FSUpd, occupancy comes before capacity.
    Bytes want = cat({{0x00, 0x31, VB_FSADD, 0xA5},
                      {0, 0, 0, 2, 0, 2, 0, 4, 0, 6, 0, 8},
                      {'/', 0x01, 0x02},
                      {0, 0, 0, 3, 0, 0, 0, 4},
                      {0, 0, 0, 1, 0, 0, 0, 2},
                      {0x61, 0x81, 0xC5, 0xE7, 0xE3, 0xF4},
                      {0, 0, 0, 0, 0, 0, 0, 3}});
    EXPECT_EQ(dump(verbsSent().at(0)), dump(want));
}

TEST_F(CuFsVerbs, AuthDefMovesTheDelimiterAndConvertsOnlyNodeAndOwner)
{
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, EBCDIC);
    replies().push_back(endTxn(1, 0));
    FileSpec* spec = fmNewFileSpec("/home", "/home", "/*");
    spec->fsID = 5;
    ASSERT_EQ(cuAuthDef(sess_, CU_ACCESS_BACKUP, "oth*", "", spec), 0);
    fmDeleteFileSpec(spec);
    // Node upper-cased, encoded, converted ("OTH" is D6 E3 C8); the empty
    // owner goes as "*"; hl '/home/' and ll '*' are never converted.
    Bytes want = cat({{0x00, 0x25, VB_AUTHDEF, 0xA5, CU_ACCESS_BACKUP},
                      {0, 0, 0, 4, 0, 4, 0, 1, 0, 0, 0, 5, 0, 5, 0, 6, 0, 11, 0, 1},
                      {0xD6, 0xE3, 0xC8, 0x18, 0x18},
                      bytesOf("/home/"),
                      {0x18}});
    EXPECT_EQ(dump(verbsSent().at(0)), dump(want));
}

TEST_F(CuFsVerbs, AuthDefLeavesTheOwnerPatternsCaseAndRefusesAnEmptyLowLevelName)
{
    replies().push_back(endTxn(1, 0));
    FileSpec* spec = fmNewFileSpec("/", "/x", "/?");
    ASSERT_EQ(cuAuthDef(sess_, CU_ACCESS_ARCHIVE, "n", "bob", spec), 0);
    Bytes v = verbsSent().at(0);
    // The texts start at byte 25, after the header, the type byte and 20 bytes of descriptors and
    // file space ID. The node is upper-cased while the owner keeps its case, as owner names may
    // differ only by it.
    EXPECT_EQ(std::string(v.begin() + 25, v.end()), std::string("Nbob/x/") + "\x19");
    // Drops the bytes of the first call, so that the check for an empty buffer speaks of the
    // refused call alone.
    sent().clear();
    // Without a low-level name there is no delimiter to move and no pattern to send, so the call
    // is refused before it writes to the session.
    fmSetFileName(spec, "");
    EXPECT_EQ(cuAuthDef(sess_, CU_ACCESS_ARCHIVE, "n", "bob", spec), RC_INVALID_PARM);
    EXPECT_TRUE(sent().empty()) << "no transaction is opened";
    fmDeleteFileSpec(spec);
}

TEST_F(CuFsVerbs, UpdateResults)
{
    // In endTxn() the first number is the vote, 1 for commit and 2 for abort, and the second is
    // the reason. An abort with reason 0 must not pass its zero on, because the caller would take
    // it for success.
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        int rc;
    } cases[] = {
        {"commit", {endTxn(1, 0)}, 0},
        {"the server's reason", {endTxn(2, 12)}, 12},
        {"an abort without a reason is no success", {endTxn(2, 0)}, RC_PROTOCOL_ERROR},
        {"a reply that is not EndTxn", {standin::headerOnlyVerb(fstest::PING)}, RC_PROTOCOL_ERROR},
        {"the connection lost", {}, -50},
    };
    for (const Case& c : cases) {
        sent().clear();
        // Replaces the whole script, so a reply left unread by one case cannot answer the next.
        // The last case has no reply at all, and the read then fails with -50.
        replies().assign(c.replies.begin(), c.replies.end());
        EXPECT_EQ(cuFSDel(sess_, 3, CU_REPOS_BACKUP), c.rc) << c.what;
        // The three verbs are sent in each case, whatever the outcome, because the result is known
        // only from the answer to EndTxn.
        EXPECT_EQ(codesSent(), (std::vector<u8>{VB_BEGINTXN, VB_FSDEL, VB_ENDTXN})) << c.what;
    }
    EXPECT_EQ(dump(verbsSent().at(0)), dump({0, 9, VB_FSDEL, 0xA5, 0, 0, 0, 3, CU_REPOS_BACKUP}));
    EXPECT_NE(errorLog().find("cuFSDel(): EndTxn failed, rc = -50"), std::string::npos) << errorLog();
}

TEST_F(CuFsVerbs, AVerbTooLongIsRefusedBeforeTheTransactionOpens)
{
    // The verb's length field has two bytes and ends at 65,535, so 70,000 characters cannot be
    // described. The check must come before BeginTxn, or the server would be left with an open
    // transaction.
    std::string name(70000, 'x');
    EXPECT_EQ(cuFSAdd(sess_, name.c_str(), "T", nullptr, 0, '/', 0, 0, 0), RC_TEXT_TOO_LONG);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CuFsVerbs, AuthDelAndAuthQryLayouts)
{
    replies().push_back(endTxn(1, 0));
    ASSERT_EQ(cuAuthDel(sess_, 0x01020304), 0);
    ASSERT_EQ(cuAuthQry(sess_), 0);
    // The deletion is a complete transaction, while the query leaves its own open for the replies.
    // Only the deletion needs a scripted answer here.
    EXPECT_EQ(codesSent(), (std::vector<u8>{VB_BEGINTXN, VB_AUTHDEL, VB_ENDTXN, VB_BEGINTXN, VB_AUTHQRY}));
    EXPECT_EQ(dump(verbsSent().at(0)), dump({0, 8, VB_AUTHDEL, 0xA5, 1, 2, 3, 4}));
    EXPECT_EQ(dump(verbsSent().at(1)), dump({0, 4, VB_AUTHQRY, 0xA5}));
}

// ---- Readers on scripted replies ----

class CuFsReaders : public fstest::ScriptedFixture {
protected:
    void SetUp() override
    {
        // The base class must be set up first, since the query needs its session. Each test then
        // starts with a list open and can go straight to the replies.
        ScriptedFixture::SetUp();
        ASSERT_EQ(cuFSQry(sess_, nullptr, "*"), 0);
    }
    int next()
    {
        // Fills the outputs with a recognisable value before each read, so a test can tell a field
        // that was written from one left alone. The length, the delimiter, the reserved field and
        // the dates are not refilled and keep what the previous read gave.
        std::memset(name_, 0x55, sizeof name_);
        std::memset(type_, 0x55, sizeof type_);
        std::memset(info_, 0x55, sizeof info_);
        fsID_ = 0xFFFF;
        return cuGetFSQryResp(sess_, name_, &fsID_, type_, info_, &infoLength_, &delim_, &reserved_, &start_,
                              &complete_);
    }
    // The 8 bytes beyond each client size stay at the filler value unless the reader writes past
    // the size it is allowed.
    char name_[CU_FS_NAME_SIZE + 8];
    char type_[CU_FS_TYPE_SIZE + 8];
    u8 info_[CU_FS_INFO_SIZE + 8];
    u32 fsID_ = 0;
    u16 infoLength_ = 0, reserved_ = 0;
    u8 delim_ = 0;
    nfDate start_{}, complete_{};
};

TEST_F(CuFsReaders, AListEndedAtOnceIsNothingMatchedAndAfterARecordTheEnd)
{
    replies().push_back(endTxn(1, 0));
    // A commit with no reply before it is reported as nothing matched, but after one reply as the
    // end of the list. The reader has to remember whether a reply came, and a new query must reset
    // that.
    EXPECT_EQ(next(), RC_ABORT_NO_MATCH);
    ASSERT_EQ(cuFSQry(sess_, nullptr, "*"), 0);
    FsReply r;
    // Two different bytes, so a wrong byte order would be noticed.
    r.reserved = 0x0203;
    replies().push_back(fsQryResp(r));
    replies().push_back(endTxn(1, 0));
    ASSERT_EQ(next(), 0);
    EXPECT_STREQ(name_, "/home");
    EXPECT_EQ(fsID_, 5u);
    EXPECT_STREQ(type_, "EXT4");
    EXPECT_EQ(delim_, '/');
    EXPECT_EQ(reserved_, 0x0203);
    EXPECT_TRUE(sameDate(start_, r.start));
    EXPECT_TRUE(sameDate(complete_, r.complete));
    EXPECT_EQ(next(), RC_FINISHED);
    EXPECT_EQ(fsID_, 0xFFFFu) << "the end of the list changes no output";
}

TEST_F(CuFsReaders, TheServersReasonIsLoggedUnlessItIsNothingMatched)
{
    replies().push_back(endTxn(2, 2));
    // Nothing matched is an ordinary answer to a query, so the caller gets the reason and the log
    // stays quiet. Other reasons, such as the 7 below, are both returned and logged.
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(errorLog().find("reason"), std::string::npos);
    ASSERT_EQ(cuFSQry(sess_, nullptr, "*"), 0);
    replies().push_back(endTxn(2, 7));
    EXPECT_EQ(next(), 7);
    EXPECT_NE(errorLog().find("ended the list of replies with reason 7"), std::string::npos) << errorLog();
}

TEST_F(CuFsReaders, InformationAndTypeAreKeptToTheClientsSizes)
{
    FsReply r;
    r.info.resize(20);
    for (size_t i = 0; i < r.info.size(); ++i)
        r.info[i] = (u8)(i + 1);
    r.type = std::string(40, 'T');
    replies().push_back(fsQryResp(r));
    ASSERT_EQ(next(), 0);
    // The length is what the server sent, not what was stored. A caller must limit it to the
    // client's size before using it to read the buffer.
    EXPECT_EQ(infoLength_, 20u) << "the whole length is reported";
    // Eight bytes are kept, and the ninth still holds the filler.
    EXPECT_EQ(dump(Bytes(info_, info_ + 9)), dump({1, 2, 3, 4, 5, 6, 7, 8, 0x55}));
    // 40 characters are cut to 31 to leave room for the terminator.
    EXPECT_EQ(std::string(type_), std::string(31, 'T'));
}

TEST_F(CuFsReaders, EbcdicNamesAndTypesComeBackInTheClientsCodeSet)
{
    // The query has already gone out in SetUp(); the code set matters again when the reply is
    // read.
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, EBCDIC);
    FsReply r;
    r.name = "\x61\x81";      // "/a"
    r.type = "\xC5\xE7\xE3\xF4"; // "EXT4"
    replies().push_back(fsQryResp(r));
    ASSERT_EQ(next(), 0);
    EXPECT_STREQ(name_, "/a");
    EXPECT_STREQ(type_, "EXT4");
}

TEST_F(CuFsReaders, MalformedRepliesAreRefusedWithoutTouchingTheOutputs)
{
    FsReply longest;
    // One delimiter and CU_FS_NAME_SIZE - 2 letters make the longest name that still leaves room
    // for the terminator. One more character, as in tooLong, must be refused and not cut.
    longest.name = "/" + std::string(CU_FS_NAME_SIZE - 2, 'n');
    replies().push_back(fsQryResp(longest));
    ASSERT_EQ(next(), 0) << "a name of 1,027 bytes fits";
    EXPECT_EQ(std::strlen(name_), CU_FS_NAME_SIZE - 1);

    FsReply tooLong;
    tooLong.name = longest.name + "x";
    Bytes outside = fsQryResp(FsReply{});
    SetTwo(outside.data() + 12, 0x0100); // the type's offset beyond the verb
    Bytes shortVerb = fsQryResp(FsReply{});
    shortVerb.resize(40);
    // The length field is corrected along with the size, so the verb is framed properly and only
    // its descriptors reach beyond it: at most 3 bytes remain after the fixed part, and the name
    // alone needs 5.
    SetTwo(shortVerb.data(), 40);
    for (const Bytes& bad : {fsQryResp(tooLong), outside, shortVerb}) {
        replies().push_back(bad);
        EXPECT_EQ(next(), RC_PROTOCOL_ERROR);
        // The bad type field lies behind a good name and ID, yet neither output has changed. The
        // reader must therefore check the whole verb before it stores the first value.
        EXPECT_EQ(fsID_, 0xFFFFu);
        EXPECT_EQ((u8)name_[0], 0x55);
    }
    EXPECT_NE(errorLog().find("cuGetFSQryResp(): malformed verb"), std::string::npos) << errorLog();
    // A verb of another type is refused with its own message, which gives the type found and the
    // one expected.
    replies().push_back(standin::headerOnlyVerb(fstest::PING));
    EXPECT_EQ(next(), RC_PROTOCOL_ERROR);
    EXPECT_NE(errorLog().find("verb type 24 where FSQryResp"), std::string::npos) << errorLog();
}

TEST_F(CuFsReaders, AuthQryRespGivesTheNamesBackWithTheDelimiterInTheLowLevelName)
{
    sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, EBCDIC);
    ASSERT_EQ(cuAuthQry(sess_), 0);
    // The first reply is the reverse of the AuthDef layout: the delimiter at the end of "/home/"
    // returns to the front of the low-level name, and 0x18 becomes '*' again.
    replies().push_back(authQryResp(9, CU_ACCESS_BACKUP, "\xD6\xE3\xC8\x18", "\x18", 5, "/home/", "\x18"));
    replies().push_back(authQryResp(10, CU_ACCESS_ARCHIVE, "N", "bob", 6, "/", "a\x19"));
    replies().push_back(authQryResp(11, CU_ACCESS_ARCHIVE, "N", "bob", 7, "", ""));
    replies().push_back(endTxn(1, 0));
    // One spec is used for the three replies, so each read must replace both names; a name left
    // from the previous rule would fail the checks below.
    FileSpec* spec = fmNewFileSpec("", "", "");
    u32 id = 0;
    u8 type = 0;
    char node[CU_AUTH_NAME_SIZE], owner[CU_AUTH_NAME_SIZE];
    ASSERT_EQ(cuGetAuthQryResp(sess_, &id, &type, node, owner, spec), 0);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(type, CU_ACCESS_BACKUP);
    EXPECT_STREQ(node, "OTH*");
    EXPECT_STREQ(owner, "*");
    EXPECT_EQ(spec->fsID, 5u);
    EXPECT_STREQ(spec->hl, "/home");
    EXPECT_STREQ(spec->ll, "/*");
    ASSERT_EQ(cuGetAuthQryResp(sess_, &id, &type, node, owner, spec), 0);
    EXPECT_STREQ(spec->hl, "") << "a field of only the delimiter";
    EXPECT_STREQ(spec->ll, "/a?");
    ASSERT_EQ(cuGetAuthQryResp(sess_, &id, &type, node, owner, spec), 0);
    // With both fields empty there is no delimiter to move, and none is added to the low-level
    // name.
    EXPECT_STREQ(spec->hl, "");
    EXPECT_STREQ(spec->ll, "");
    EXPECT_EQ(cuGetAuthQryResp(sess_, &id, &type, node, owner, spec), RC_FINISHED);
    fmDeleteFileSpec(spec);
}

TEST_F(CuFsReaders, AuthQryRespWithANodeLongerThanTheBufferIsRefused)
{
    ASSERT_EQ(cuAuthQry(sess_), 0);
    replies().push_back(authQryResp(9, CU_ACCESS_BACKUP, std::string(65, 'N'), "o", 5, "/h/", "x"));
    replies().push_back(endTxn(2, 9));
    char node[CU_AUTH_NAME_SIZE] = "untouched", owner[CU_AUTH_NAME_SIZE];
    // Null is accepted for outputs the caller does not want. The node does not fit with its
    // terminator, and it is refused because a shortened name would denote a different node.
    EXPECT_EQ(cuGetAuthQryResp(sess_, nullptr, nullptr, node, owner, nullptr), RC_PROTOCOL_ERROR);
    EXPECT_STREQ(node, "untouched");
    // The refusal consumed only the bad reply, so the next read finds the abort and returns its
    // reason.
    EXPECT_EQ(cuGetAuthQryResp(sess_, nullptr, nullptr, node, owner, nullptr), 9);
}

// ---- Against the stand-in ----

class CuFsStandIn : public fstest::StandInFixture {
protected:
    // The file spaces a query lists, by name.
    std::vector<std::string> list(const char* pattern, int* endRc = nullptr)
    {
        std::vector<std::string> names;
        EXPECT_EQ(cuFSQry(sess_, nullptr, pattern), 0);
        char name[CU_FS_NAME_SIZE];
        int rc;
        // Reads until the first nonzero result, which also takes the end of the transaction off
        // the session. Stopping earlier would leave replies for the next verb to trip over.
        while ((rc = cuGetFSQryResp(sess_, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr)) == 0)
            names.push_back(name);
        if (endRc != nullptr)
            *endRc = rc;
        return names;
    }
};

TEST_F(CuFsStandIn, FileSpacesAreAddedListedStampedAndDeleted)
{
    int end = 0;
    EXPECT_TRUE(list("*", &end).empty());
    EXPECT_EQ(end, RC_ABORT_NO_MATCH);
    const u8 info[8] = {0, 0, 0, 0, 0, 0, 0, 2};
    ASSERT_EQ(cuFSAdd(sess_, "/home", "EXT4", info, 8, '/', 0, 1000, 400), 0);
    ASSERT_EQ(cuFSAdd(sess_, "/data", "XFS", info, 8, '/', 0, 2000, 100), 0);
    // The same name again is answered with the server's reason, and the list keeps one entry for
    // it.
    EXPECT_EQ(cuFSAdd(sess_, "/data", "XFS", info, 8, '/', 0, 2000, 100), standin::SV_REASON_FS_EXISTS);
    EXPECT_EQ(list("/h*", &end), (std::vector<std::string>{"/home"}));
    EXPECT_EQ(end, RC_FINISHED);
    EXPECT_EQ(list("/?ata"), (std::vector<std::string>{"/data"}));

    // Looks into the server's store directly, so the statistics are checked without relying on the
    // client's own reader.
    auto home = store().fileSpace(fstest::NODE, "/home");
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->capacity, 1000u);
    EXPECT_EQ(home->occupancy, 400u);
    standin::SvDate clock = standin::svDate(2025, 6, 7, 8, 9, 10);
    // The client sends only a flag and no date, so the stamp is the server's time. Fixing the
    // clock makes that time known.
    standin::svClock(*srv_).set(clock);
    ASSERT_EQ(cuFSUpd(sess_, home->fsID, CU_FSUPD_F_BACKCOMPLETE, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                      nullptr),
              0);
    ASSERT_EQ(cuFSQry(sess_, fstest::NODE, "/home"), 0);
    nfDate start{}, complete{};
    u32 fsID = 0;
    ASSERT_EQ(cuGetFSQryResp(sess_, nullptr, &fsID, nullptr, nullptr, nullptr, nullptr, nullptr, &start, &complete),
              0);
    EXPECT_EQ(fsID, home->fsID);
    EXPECT_TRUE(sameDate(complete, clock));
    EXPECT_TRUE(sameDate(start, standin::SvDate{})) << "only the completion was stamped";
    // Confirms that exactly one file space matched, and finishes the list before the next
    // transaction begins.
    EXPECT_EQ(cuGetFSQryResp(sess_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              RC_FINISHED);

    ASSERT_EQ(cuFSDel(sess_, home->fsID, CU_REPOS_ALL), 0);
    EXPECT_EQ(cuFSDel(sess_, home->fsID, CU_REPOS_ALL), standin::SV_REASON_NO_MATCH);
    EXPECT_EQ(list("*"), (std::vector<std::string>{"/data"}));
    // Makes the server abort the deletion with a chosen reason. The client must pass the 12 on,
    // and the file space must still be there afterwards.
    store().setAbort(VB_FSDEL, 12);
    EXPECT_EQ(cuFSDel(sess_, store().fileSpace(fstest::NODE, "/data")->fsID, CU_REPOS_BACKUP), 12);
    EXPECT_EQ(store().fileSpaces(fstest::NODE).size(), 1u);
    // An exchange after the refusals shows that no unread reply is left and the session can still
    // be used.
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CuFsStandIn, AQueryOfAnotherNodeListsThatNodesFileSpaces)
{
    store().addFileSpace("OTHER", standin::SvFileSpace{0, "/o", "EXT4", {}, '/', 0, 0, 0, {}, {}});
    store().addFileSpace(fstest::NODE, standin::SvFileSpace{0, "/mine", "EXT4", {}, '/', 0, 0, 0, {}, {}});
    grantAll("OTHER");
    // The node is given in small letters and found as "OTHER". The session's own node has a file
    // space too, so a query that ignored the node would return "/mine".
    ASSERT_EQ(cuFSQry(sess_, "other", "*"), 0);
    char name[CU_FS_NAME_SIZE];
    ASSERT_EQ(cuGetFSQryResp(sess_, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "/o");
    EXPECT_EQ(cuGetFSQryResp(sess_, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              RC_FINISHED);
    store().setAbort(VB_FSQRY, 9);
    // The query itself succeeds, because it only sends. The server's refusal reaches the caller at
    // the first read.
    ASSERT_EQ(cuFSQry(sess_, nullptr, "*"), 0);
    EXPECT_EQ(cuGetFSQryResp(sess_, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 9);
    EXPECT_TRUE(pingRoundTrip());
}

TEST_F(CuFsStandIn, AccessRulesAreDefinedListedAndDeleted)
{
    // A rule names a file space of the node's own.
    store().addFileSpace(fstest::NODE, standin::SvFileSpace{4, "/home", "EXT4", {}, '/', 0, 0, 0, {}, {}});
    FileSpec* spec = fmNewFileSpec("/home", "/home/user", "/*");
    spec->fsID = 4;
    ASSERT_EQ(cuAuthDef(sess_, CU_ACCESS_BACKUP, "other", "", spec), 0);
    // The same spec is changed for the second rule. That cannot affect the first, which was
    // already sent when cuAuthDef() returned.
    fmSetPathName(spec, "/home");
    fmSetFileName(spec, "/a?c");
    ASSERT_EQ(cuAuthDef(sess_, CU_ACCESS_ARCHIVE, "n2", "bob", spec), 0);
    fmDeleteFileSpec(spec);
    // This is the rule as the server received it: node upper-cased, empty owner turned into '*',
    // and the delimiter at the end of the high-level name.
    EXPECT_EQ(summaries(VB_AUTHDEF).at(0), "type 11 node 'OTHER' owner '*' fsID 4 hl '/home/user/' ll '*'");

    struct Rule {
        u32 id;
        u8 type;
        std::string node, owner, hl, ll;
        u32 fsID;
    };
    auto rules = [&]() {
        std::vector<Rule> out;
        EXPECT_EQ(cuAuthQry(sess_), 0);
        FileSpec* got = fmNewFileSpec("", "", "");
        // One Rule is filled again for each reply and copied into the result, so each of its
        // fields has to be set in the loop.
        Rule r;
        char node[CU_AUTH_NAME_SIZE], owner[CU_AUTH_NAME_SIZE];
        int rc;
        while ((rc = cuGetAuthQryResp(sess_, &r.id, &r.type, node, owner, got)) == 0) {
            r.node = node;
            r.owner = owner;
            r.hl = got->hl;
            r.ll = got->ll;
            r.fsID = got->fsID;
            out.push_back(r);
        }
        // Both codes are proper ends: the first after at least one rule, the second when no rule
        // is left, as in the last check of this test.
        EXPECT_TRUE(rc == RC_FINISHED || rc == RC_ABORT_NO_MATCH) << rc;
        fmDeleteFileSpec(got);
        return out;
    };
    std::vector<Rule> got = rules();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, CU_ACCESS_BACKUP);
    EXPECT_EQ(got[0].node, "OTHER");
    EXPECT_EQ(got[0].owner, "*");
    EXPECT_EQ(got[0].hl, "/home/user");
    EXPECT_EQ(got[0].ll, "/*");
    EXPECT_EQ(got[0].fsID, 4u);
    EXPECT_EQ(got[1].node, "N2");
    EXPECT_EQ(got[1].owner, "bob");
    EXPECT_EQ(got[1].ll, "/a?c");

    // The ID comes from the listing, since cuAuthDef() does not return one. Deleting it twice
    // shows that the rule is gone, and the next listing shows that the other one was kept.
    ASSERT_EQ(cuAuthDel(sess_, got[0].id), 0);
    EXPECT_EQ(cuAuthDel(sess_, got[0].id), standin::SV_REASON_NO_MATCH);
    got = rules();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].node, "N2");
    ASSERT_EQ(cuAuthDel(sess_, got[0].id), 0);
    EXPECT_TRUE(rules().empty());
    EXPECT_TRUE(pingRoundTrip());
}

} // namespace
