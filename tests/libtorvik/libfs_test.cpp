// File spaces and access rules through libtorvik.so against the stand-in:
// registration with its read-back and the type and information as the
// server keeps them and as the file-space query lists them, the limits of
// information and type, updates, deletion (also by a process that may not
// use the password file), and access rules defined, listed and deleted.
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/libtorvik/libfixture.h"

namespace {

using libtest::LibTest;

constexpr u32 VB_FSADD = 176;
constexpr u32 VB_FSUPD = 177;
constexpr u32 VB_FSDEL = 178;
constexpr u32 VB_FSQRY = 179;
constexpr u32 VB_AUTHDEF = 193;

// The helpers look at a file space from both sides: held() reads what the server keeps, listed()
// what the library's query hands back. A test that compares the two can tell a change made on the
// wire from one made in the reply.
class FsTest : public LibTest {
protected:
    // The record keeps the caller's pointers, so name and type must outlive it. The const_cast is
    // there because the interface's fields are plain char pointers.
    static FileSpaceRegistration reg(const char* name, const char* type, size_t infoLen)
    {
        FileSpaceRegistration r{};
        r.version = 1;
        r.fsName = const_cast<char*>(name);
        r.fsType = const_cast<char*>(type);
        // The capacity is split into halves, here (1 << 32) + 9 = 4294967305, so a lost or swapped
        // high half shows up.
        r.occupancyLo = 7;
        r.capacityHi = 1;
        r.capacityLo = 9;
        r.fsInfoLength = static_cast<u16>(infoLen);
        // The whole array is filled whatever infoLen says, so a length over the limit is only a
        // claim in fsInfoLength. The pattern starts "abc", which is what a length of 3 should
        // list.
        for (size_t i = 0; i < sizeof r.fsInfo; ++i)
            r.fsInfo[i] = static_cast<char>('a' + i % 26);
        return r;
    }
    // The server keeps the node in upper case, though the tests sign on as "node1". The result is
    // empty when there is no such file space, so a caller that dereferences it at once relies on
    // an earlier successful registration.
    std::optional<standin::SvFileSpace> held(const char* name)
    {
        return standin::fsScript(*srv_).fileSpace("NODE1", name);
    }
    // The file-space query's records of version v for the pattern.
    std::vector<FileSpaceQueryReply> listed(const char* pattern, u16 v)
    {
        FileSpaceQuery q{1, const_cast<char*>(pattern)};
        EXPECT_EQ(bvtBeginQuery(handle_, BVT_QUERY_FILESPACE, &q), 0);
        std::vector<FileSpaceQueryReply> out;
        for (;;) {
            FileSpaceQueryReply r{};
            // A fresh zeroed record for each call keeps fields of the previous reply from passing
            // for new ones. The version in the record and the size in the DataBlk have to agree,
            // so both follow v.
            r.version = v;
            DataBlk d = block(&r, v == 1 ? BVT_FS_REPLY_V1_SIZE : BVT_FS_REPLY_V2_SIZE);
            int rc = bvtGetNextQObj(handle_, &d);
            // A record counts only when the call returns BVT_RC_MORE_DATA; any other code ends the
            // loop and adds nothing.
            if (rc != BVT_RC_MORE_DATA)
                break;
            EXPECT_EQ(d.numBytes, v == 1 ? BVT_FS_REPLY_V1_SIZE : BVT_FS_REPLY_V2_SIZE);
            out.push_back(r);
        }
        // The query is closed before returning, so a test can list again on the same handle.
        EXPECT_EQ(bvtEndQuery(handle_), 0);
        return out;
    }
};

TEST_F(FsTest, RegisteredTypeAndInformationListAsTheCallerGaveThem)
{
    start();
    FileSpaceRegistration r = reg("/api", "abc", 3);
    ASSERT_EQ(bvtRegisterFS(handle_, &r), 0);
    auto fs = held("/api");
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->type, "API:abc");
    // The server holds 15 bytes for 3 of information: the library puts a header of 12 in front,
    // whose first and last bytes are checked next.
    ASSERT_EQ(fs->info.size(), 15u);
    EXPECT_EQ(fs->info[0], 0x33);
    EXPECT_EQ(fs->info[11], 0x02);
    EXPECT_EQ(fs->occupancy, 7u);
    EXPECT_EQ(fs->capacity, (u64(1) << 32) + 9);
    // Version 1 gives the type without the "API:" the library added, version 2 gives it as the
    // server holds it. In both the header is taken off again, so the length is 3, not 15.
    for (u16 v : {1, 2}) {
        auto recs = listed("/api", v);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_STREQ(recs[0].fsName, "/api");
        EXPECT_STREQ(recs[0].fsType, v == 1 ? "abc" : "API:abc");
        EXPECT_EQ(recs[0].fsInfoLength, 3);
        EXPECT_EQ(std::string(recs[0].fsInfo, 3), "abc");
        EXPECT_EQ(recs[0].occupancyLo, 7u);
        EXPECT_EQ(recs[0].capacityHi, 1u);
    }

    // Registered already: no registration goes out, and an update of it works.
    const size_t adds = sent(VB_FSADD).size();
    EXPECT_EQ(bvtRegisterFS(handle_, &r), BVT_RC_FS_REGISTERED);
    EXPECT_EQ(sent(VB_FSADD).size(), adds);
    FileSpaceUpdate u{};
    u.version = 1;
    u.fsType = const_cast<char*>("new");
    // Only the type bit is set. The zero fsInfoLength in u must therefore not shorten what the
    // server holds.
    ASSERT_EQ(bvtUpdateFS(handle_, "/api", &u, BVT_FSUPD_TYPE), 0);
    fs = held("/api");
    EXPECT_EQ(fs->type, "API:new");
    EXPECT_EQ(fs->info.size(), 15u) << "the information is not updated without its bit";
}

TEST_F(FsTest, LimitsOfInformationTypeAndName)
{
    start();
    FileSpaceRegistration r = reg("/full", "t", BVT_FSINFO_REG_MAX);
    ASSERT_EQ(bvtRegisterFS(handle_, &r), 0);
    // The 12 header bytes count here too: 492 - 12 leaves 480 for the caller's own information at
    // registration.
    EXPECT_EQ(held("/full")->info.size(), 492u);
    const size_t adds = sent(VB_FSADD).size();
    // A row with rc 0 is one the library must accept and send. The two long types stand on either
    // side of the limit: 27 characters pass, 28 are refused, and the accepted one is stored with
    // "API:" in front as 31.
    struct Case {
        const char* name;
        const char* type;
        size_t info;
        int rc;
    } cases[] = {
        {"/over", "t", BVT_FSINFO_REG_MAX + 1, 2106},
        {"/wild*", "t", 1, 2050},
        {"/wild?", "t", 1, 2050},
        {"/type", "123456789012345678901234567", 0, 0},
        {"/typelong", "1234567890123456789012345678", 0, BVT_RC_FSTYPE_TOO_LONG},
        {"", "t", 0, 2027},
        {"noslash", "t", 0, 2016},
    };
    size_t expectedAdds = adds;
    for (const Case& c : cases) {
        FileSpaceRegistration x = reg(c.name, c.type, c.info);
        EXPECT_EQ(bvtRegisterFS(handle_, &x), c.rc) << c.name;
        // Only the "/type" row has rc 0, so exactly one more registration verb than before the
        // loop is expected.
        expectedAdds += c.rc == 0 ? 1 : 0;
    }
    EXPECT_EQ(sent(VB_FSADD).size(), expectedAdds) << "a refused registration sends nothing";
    EXPECT_EQ(held("/type")->type, "API:123456789012345678901234567");

    FileSpaceUpdate u{};
    u.version = 1;
    u.fsType = const_cast<char*>("t");
    u.fsInfoLength = BVT_FSINFO_UPD_MAX;
    ASSERT_EQ(bvtUpdateFS(handle_, "/full", &u, BVT_FSUPD_INFO), 0);
    // An update may carry more than a registration: 512 less the 12 header bytes is 500.
    EXPECT_EQ(held("/full")->info.size(), 512u);
    // The length stays too long for the calls below. They leave out the information bit, so it
    // must not be judged there.
    u.fsInfoLength = BVT_FSINFO_UPD_MAX + 1;
    EXPECT_EQ(bvtUpdateFS(handle_, "/full", &u, BVT_FSUPD_INFO), 2106);
    EXPECT_EQ(bvtUpdateFS(handle_, "/full", &u, 1), 2012) << "the name bit alone";
    // Updating a file space that is not registered has its own code, 2061; deleting one gives
    // 2060.
    EXPECT_EQ(bvtUpdateFS(handle_, "/none", &u, BVT_FSUPD_TYPE), 2061);
    // The same update with this type bit passes the library's own checks, so the 7 can only have
    // come back from the server.
    standin::fsScript(*srv_).setAbort(VB_FSUPD, 7);
    EXPECT_EQ(bvtUpdateFS(handle_, "/full", &u, BVT_FSUPD_TYPE), 7) << "the server's refusal";
    standin::fsScript(*srv_).setAbort(VB_FSUPD, 0);
}

TEST_F(FsTest, AReadBackMatchingTwoFileSpacesKeepsTheSessionInStep)
{
    start();
    standin::FsScript& script = standin::fsScript(*srv_);
    // Between the registration and its read-back another file space of the
    // same name appears (a second registration the server let through).
    srv_->setVerbHooks(
        [&script](standin::Session&, standin::Verb& v) {
            // The count limits the hook to one addition. With "/fs" and the new "/twin" there are
            // two file spaces; once the twin is added there are three, so later queries, such as
            // the one listed() makes, add nothing. Before the registration "/twin" is absent and
            // the hook stays idle too.
            if (v.code == VB_FSQRY && script.fileSpace("NODE1", "/twin").has_value() &&
                script.fileSpaces("NODE1").size() == 2) {
                standin::SvFileSpace twin;
                twin.name = "/twin";
                script.addFileSpace("NODE1", twin);
            }
            return standin::VerbHookResult::Go;
        },
        nullptr);
    FileSpaceRegistration r = reg("/twin", "t", 0);
    // The registration succeeds although its read-back matches two records. If the surplus reply
    // were left unread, the next call would take it for its own.
    EXPECT_EQ(bvtRegisterFS(handle_, &r), 0);
    EXPECT_EQ(listed("/twin", 1).size(), 2u) << "the next call reads its own replies";
}

TEST_F(FsTest, DeletionOfARegisteredFileSpace)
{
    start();
    FileSpaceRegistration r = reg("/gone", "t", 0);
    ASSERT_EQ(bvtRegisterFS(handle_, &r), 0);
    // The repository is checked as well as the name: 2 is refused with 2015 and leaves "/gone" in
    // place for the deletion below.
    EXPECT_EQ(bvtDeleteFS(handle_, "/gone", 2), 2015);
    EXPECT_EQ(bvtDeleteFS(handle_, "/never", BVT_REPOS_ALL), 2060);
    ASSERT_EQ(bvtDeleteFS(handle_, "/gone", BVT_REPOS_ALL), 0);
    EXPECT_FALSE(held("/gone"));
    EXPECT_EQ(bvtDeleteFS(handle_, "/gone", BVT_REPOS_ALL), 2060) << "the table was reloaded";
}

TEST_F(FsTest, DeletionByAProcessThatMayNotUseThePasswordFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the child as another user";
    start();
    // The session is ended before the fork, so that parent and child do not share one connection.
    // Zeroing handle_ marks that there is no session left to end.
    ASSERT_EQ(bvtTerminate(handle_), 0);
    handle_ = 0;
    // The child runs as user 65534 and has to work in the test's directory, which root created.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const size_t before = sent(VB_FSDEL).size();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to go first: after setuid has given up root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        u32 h = 0;
        VerRelLev ver{3, 1, 8};
        // Signing on must work for this user; only the deletion is refused. The exit codes 90, 91
        // and 92 tell the parent whether the switch of user, the sign-on or the deletion went
        // wrong.
        if (bvtInit(&h, &ver, "node1", nullptr, "secret", "TESTAPP", nullptr, nullptr) != 0)
            _exit(91);
        int rc = bvtDeleteFS(h, "/fs", BVT_REPOS_ALL);
        bvtTerminate(h);
        // _exit leaves without running the test framework's teardown or flushing stdio buffers
        // copied from the parent.
        _exit(rc == BVT_RC_NOT_PWFILE_USER ? 0 : 92);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // No deletion verb reached the server, so the refusal is the library's own and "/fs" is still
    // there.
    EXPECT_EQ(sent(VB_FSDEL).size(), before);
    EXPECT_TRUE(held("/fs"));
}

TEST_F(FsTest, AccessRulesDefinedListedAndDeleted)
{
    start();
    storeObject("/f", libtest::pattern(4));
    ObjectName all{};
    // The long node and owner have 65 characters, one more than 64. The backup and archive rows
    // for "/fs" show that objects are looked up by kind: the name refused for archive with 2113 is
    // accepted for backup further down.
    struct Refusal {
        u32 type;
        ObjectName n;
        const char* node;
        const char* owner;
        int rc;
    } refusals[] = {
        {BVT_ACCESS_BACKUP, all, "", nullptr, 2114},
        {BVT_ACCESS_BACKUP, all, "1234567890123456789012345678901234567890123456789012345678901234X", nullptr, 2114},
        {2, all, "NODE2", nullptr, 2110},
        {BVT_ACCESS_BACKUP, all, "NODE2", "1234567890123456789012345678901234567890123456789012345678901234X",
         BVT_RC_OWNER_TOO_LONG},
        {BVT_ACCESS_BACKUP, name("/fs", "/none", "/*"), "NODE2", nullptr, 2112},
        {BVT_ACCESS_ARCHIVE, name("/fs", "/dir", "/*"), "NODE2", nullptr, 2113},
        {BVT_ACCESS_BACKUP, name("/other", "/dir", "/*"), "NODE2", nullptr, 124},
    };
    for (Refusal& r : refusals)
        EXPECT_EQ(bvtSetAccess(handle_, r.type, &r.n, r.node, r.owner), r.rc) << r.node << " " << r.n.fs;
    EXPECT_TRUE(sent(VB_AUTHDEF).empty());

    ObjectName dir = name("/fs", "/dir", "/*");
    ASSERT_EQ(bvtSetAccess(handle_, BVT_ACCESS_BACKUP, &dir, "NODE2", "root"), 0) << "a string literal is not written";
    ASSERT_EQ(bvtSetAccess(handle_, BVT_ACCESS_BACKUP, &all, "NODE3", "ann"), 0);
    // Ten rules on top of the two above make 12, and they are listed in the order they were
    // defined, so N9 is at index 11.
    for (int i = 0; i < 10; ++i) {
        std::string node = "N" + std::to_string(i);
        ASSERT_EQ(bvtSetAccess(handle_, BVT_ACCESS_BACKUP, &dir, node.c_str(), nullptr), 0);
    }
    AccessRule* rules = nullptr;
    u16 count = 0;
    ASSERT_EQ(bvtQueryAccess(handle_, &rules, &count), 0);
    ASSERT_EQ(count, 12) << "the array grew past its first ten";
    EXPECT_STREQ(rules[0].node, "NODE2");
    EXPECT_STREQ(rules[0].owner, "root") << "a rule without owner";
    EXPECT_STREQ(rules[0].objName.fs, "/fs");
    EXPECT_STREQ(rules[0].objName.hl, "/dir");
    EXPECT_STREQ(rules[0].objName.ll, "/*");
    EXPECT_EQ(rules[0].accessType, u32(BVT_ACCESS_BACKUP));
    EXPECT_STREQ(rules[1].owner, "ann");
    EXPECT_STREQ(rules[1].objName.fs, "");
    EXPECT_STREQ(rules[11].node, "N9");
    // The number is copied out now because the second query replaces both rules and count.
    const u32 second = rules[1].ruleNumber;
    ASSERT_EQ(bvtDeleteAccess(handle_, second), 0);
    ASSERT_EQ(bvtQueryAccess(handle_, &rules, &count), 0);
    ASSERT_EQ(count, 11);
    for (u16 i = 0; i < count; ++i)
        EXPECT_NE(rules[i].ruleNumber, second);
    // This local hides the helper held() for the rest of the test.
    auto held = standin::fsScript(*srv_).rules("NODE1");
    ASSERT_EQ(held.size(), 11u);
    // "root" goes out as no owner, which the protocol writes as the
    // pattern of any owner.
    EXPECT_EQ(held[0].owner, "\x18");
}

TEST_F(FsTest, InformationHeadersOfOtherClientsAndInformationShorterThanAHeader)
{
    start();
    // In "/other" the first eight bytes are taken as a header and only "ab" is listed. The five
    // bytes of "/short" are too few for a header and come back whole, as does "/plain", which
    // starts with none.
    struct Case {
        const char* name;
        std::vector<u8> info;
        std::string listed;
    } cases[] = {
        {"/short", {0x33, 0x33, 0x33, 0x33, 0x33}, std::string(5, '\x33')},
        {"/other", {0, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}, "ab"},
        {"/plain", {'x', 'y', 'z'}, "xyz"},
    };
    for (const Case& c : cases) {
        standin::SvFileSpace fs;
        fs.name = c.name;
        fs.type = "API:kept";
        fs.info = c.info;
        // The file space is put straight into the server, since a registration through the library
        // would add its own header.
        standin::fsScript(*srv_).addFileSpace("NODE1", fs);
        auto recs = listed(c.name, 1);
        ASSERT_EQ(recs.size(), 1u) << c.name;
        // The string is built from the reported length, so it does not depend on a terminating
        // zero in fsInfo.
        EXPECT_EQ(std::string(recs[0].fsInfo, recs[0].fsInfoLength), c.listed) << c.name;
        EXPECT_STREQ(recs[0].fsType, "API:kept") << "no header of this library: the type as received";
    }
}

} // namespace
