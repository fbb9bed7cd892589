// Operand parsing over a mount table of the test's own: the back operand
// split at the longest mount point (wildcards only in ll, a trailing "/"
// naming a directory's objects, relative operands joined to the working
// directory), the restore operand split at a file space in braces or the
// longest file space of the server's table (stand-in), the destination with
// its limits, the canonical form, the component walk, the option pre-scan,
// the argument array and the small name helpers.
// test-label: server
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filesys/ctable.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "runtime/bvtmem.h"
#include "tests/filesys/fstestkit.h"
#include "unixware/psmount.h"

namespace {

// Expected parts of a spec. The pointers are borrowed, so any std::string behind them must outlive
// the comparison.
struct Parts {
    const char* fs;
    const char* hl;
    const char* ll;
};

// The quotes make an empty part visible in a failure message. Both overloads must write the same
// format, since the tests compare a spec with the expected parts as strings.
std::string show(const FileSpec* s)
{
    if (s == nullptr)
        return "(null)";
    return std::string("fs '") + s->fs + "' hl '" + s->hl + "' ll '" + s->ll + "'";
}
std::string show(const Parts& p) { return std::string("fs '") + p.fs + "' hl '" + p.hl + "' ll '" + p.ll + "'"; }

// A mount table of "/" and "/home", and one more that lies below the
// scratch directory for the relative operands.
class ParseTest : public fstest::CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        // A fatal failure in the base class only returns from its own SetUp, so it has to be asked
        // for here before dir_ is used.
        if (HasFatalFailure())
            return;
        local_ = dir_ + "/local";
        ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((local_ + "/user").c_str(), 0700), 0);
        std::string table = dir_ + "/mounts";
        FILE* f = std::fopen(table.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The third mount point is a real directory, so the tests can change into it; the table is
        // closed, and thereby written out, before its path is handed over.
        std::fprintf(f, "/dev/vda / ext4 rw 0 0\n/dev/vdb /home ext4 rw 0 0\n/dev/vdc %s ext4 rw 0 0\n",
                     local_.c_str());
        std::fclose(f);
        psSetMountTablePath(table.c_str());
        // The working directory belongs to the whole process, so it is kept and restored in
        // TearDown.
        char cwd[FM_CWD_SIZE];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
    }
    void TearDown() override
    {
        // The saved directory is empty when SetUp stopped early. Otherwise the process leaves the
        // scratch directory before the base class tears down.
        if (!oldCwd_.empty()) {
            EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
        }
        psSetMountTablePath(nullptr);
        CoreFixture::TearDown();
    }
    // Takes over the spec and deletes it. A null spec ends only this helper, so the remaining rows
    // of the caller still run.
    void expectParts(FileSpec* s, const Parts& want, const std::string& what)
    {
        ASSERT_NE(s, nullptr) << what;
        EXPECT_EQ(show(s), show(want)) << what;
        fmDeleteFileSpec(s);
    }

    std::string local_, oldCwd_;
};

TEST_F(ParseTest, BackOperandsSplitAtTheLongestMountPoint)
{
    // 256 characters with the delimiter, the longest ll that is accepted; one more is refused
    // below.
    std::string ll256 = "/" + std::string(255, 'n');
    struct Case {
        std::string operand;
        Parts want;
    } cases[] = {
        {"/home/user/a.txt", {"/home", "/user", "/a.txt"}},
        {"/homework/x", {"/", "/homework", "/x"}},
        {"/home/user/*.txt", {"/home", "/user", "/*.txt"}},
        {"/home/user/", {"/home", "/user", "/*"}},
        {"/home/./user//b/../a", {"/home", "/user", "/a"}},
        {"/home", {"/home", "", ""}},
        {"/", {"/", "", "/*"}},
        {"/x" + ll256, {"/", "/x", ll256.c_str()}},
    };
    for (const Case& c : cases)
        expectParts(parseBackOperand(c.operand.c_str()), c.want, c.operand);
    // These wildcards stand in front of the last component, where they would fall into hl or the
    // file space.
    for (const char* bad : {"/home/us*/a.txt", "/ho?e/a"})
        EXPECT_EQ(parseBackOperand(bad), nullptr) << bad;
    std::string tooLong = "/x" + ll256 + "n";
    EXPECT_EQ(parseBackOperand(tooLong.c_str()), nullptr) << "ll of 257 characters";
}

TEST_F(ParseTest, RelativeOperandsJoinTheWorkingDirectory)
{
    ASSERT_EQ(chdir((local_ + "/user").c_str()), 0);
    expectParts(parseBackOperand("docs/"), {local_.c_str(), "/user/docs", "/*"}, "docs/");
    // The climb is resolved after joining: from the user directory "../a" lands directly below the
    // mount point, so hl is empty.
    expectParts(parseBackOperand("../a"), {local_.c_str(), "", "/a"}, "../a");
    ASSERT_EQ(chdir("/"), 0);
    expectParts(parseBackOperand("home/a"), {"/home", "", "/a"}, "from the root, no doubled delimiter");
    // The operand alone fills the whole path size, so nothing is left for the working directory in
    // front of it.
    std::string huge(FM_PATH_SIZE, 'x');
    EXPECT_EQ(parseBackOperand(huge.c_str()), nullptr) << "the joined path does not fit";
}

TEST_F(ParseTest, DestinationsAreCheckedStrictly)
{
    FileSpec* source = fmNewFileSpec("/home", "/user", "/a");
    // Two different numbers, so that a mix-up of the two name spaces copied from the source would
    // show.
    source->nameSpace = 5;
    source->serverNameSpace = 6;
    FileSpec* d = parseDestOperand(source, "/home/user/dest/");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(show(d), show(Parts{"/home", "/user/dest", "/"}));
    EXPECT_EQ(d->isDestination, 1u);
    EXPECT_EQ(d->nameSpace, 5u);
    EXPECT_EQ(d->serverNameSpace, 6u);
    fmDeleteFileSpec(d);

    std::string component = "/" + std::string(256, 'c');
    std::string deepHl;
    // Grows by nine characters at a time, so each component stays short and only the total length
    // of hl can be the cause of the refusal.
    while (deepHl.size() < FM_DEST_HL_SIZE)
        deepHl += "/abcdefgh";
    struct Bad {
        std::string operand, why;
    } bad[] = {
        {"/home/*/x", "a wildcard"},
        {"/home" + component + "/x", "a component of 257 characters"},
        {"/home" + deepHl + "/x", "hl of 769 characters or more"},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(parseDestOperand(source, b.operand.c_str()), nullptr) << b.why;
    // With its delimiter this is exactly 256 characters, the longest component allowed.
    std::string okComponent = "/" + std::string(255, 'c');
    expectParts(parseDestOperand(source, ("/home" + okComponent + "/x").c_str()),
                {"/home", okComponent.c_str(), "/x"}, "a component of 256 characters");
    fmDeleteFileSpec(source);
}

// A ".." takes away the component before it and has no effect at the root, so "/a/b/../../.." ends
// as "/". A double delimiter is kept at the very start only, and a trailing one stays: "///a//"
// becomes "//a/".
TEST(DoCanon, CanonicalForms)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/./b//c/../d", "/a/b/d"}, {"//host/x/..", "//host"}, {"/a/..", "/"},   {"/a/b/", "/a/b/"},
        {"/a/b/../../..", "/"},       {"/..", "/"},              {"/.", "/"},      {"a/../b", "b"},
        {"/", "/"},                   {"//", "//"},              {"///a//", "//a/"}, {"", ""},
    };
    for (const Case& c : cases) {
        // The text is changed in place, so each row gets a writable copy that includes the
        // terminating null.
        std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
        EXPECT_STREQ(DoCanon(buf.data(), '/'), c.out) << c.in;
    }
}

TEST(ParsePath, WalksTheComponentsWithTheirDelimiter)
{
    ParsePathState st;
    // A call with a path only loads the state and returns null; the components come from the calls
    // with a null path, until null marks the end. The doubled delimiter yields a component of its
    // own, "/".
    EXPECT_EQ(parsePath(&st, "/a/bc//d"), nullptr);
    std::vector<std::string> got;
    for (const char* c = parsePath(&st, nullptr); c != nullptr; c = parsePath(&st, nullptr))
        got.push_back(c);
    EXPECT_EQ(got, (std::vector<std::string>{"/a", "/bc", "/", "/d"}));
    EXPECT_EQ(parsePath(&st, ""), nullptr);
    EXPECT_EQ(parsePath(&st, nullptr), nullptr);
}

class PreScanTest : public fstest::CoreFixture {};

TEST_F(PreScanTest, FindsTheOptionsWithTheirValues)
{
    // A pointer that must never be followed or freed: it shows that the scan overwrites what the
    // variables held before.
    char* optfile = reinterpret_cast<char*>(1); // set to null by the scan
    char* trace = nullptr;
    char* node = nullptr;
    char* cluster = nullptr;
    // Each row has the full name, the place for the value and the least number of characters that
    // must be given; a null name ends the table. "-optf" has four of at least three characters and
    // matches, "-clu" has three of seven and does not.
    PreScanRow rows[] = {{"OPTFILE", &optfile, 3},
                         {"TRACEFLAGS", &trace, 6},
                         {"NODENAME", &node, 4},
                         {"CLUSTERNODE", &cluster, 7},
                         {nullptr, nullptr, 0}};
    ASSERT_EQ(clPreScan(rows, "incr \"a quoted arg\" -optf=\"my file.opt\" -TRACEFL=x -nodename "
                              "-traceflags=second -clu=no /home"),
              0);
    EXPECT_STREQ(optfile, "my file.opt");
    EXPECT_STREQ(trace, "second") << "the later value wins";
    EXPECT_STREQ(node, "") << "an option without '=' has an empty value";
    EXPECT_EQ(cluster, nullptr) << "'clu' is shorter than the option's abbreviation";
    // The values are allocated by the scan and belong to the caller. The variables now hold freed
    // pointers, which the next scan replaces.
    for (char* p : {optfile, trace, node})
        BVT_FREE(p);
    EXPECT_EQ(clPreScan(rows, "sel \"unclosed"), 1);
    EXPECT_EQ(clPreScan(rows, "sel -optfile=\"unclosed"), 1);
    // The value with the unclosed quote is not handed out, and the freed pointer from before is
    // gone too.
    EXPECT_EQ(optfile, nullptr);
}

TEST_F(PreScanTest, TheArgumentArrayGrowsByTwentyZeroedEntries)
{
    char** array = nullptr;
    u32 used = 0, capacity = 0;
    ASSERT_EQ(getParsingSpace(&array, &used, &capacity), 0);
    EXPECT_EQ(capacity, 20u);
    for (u32 i = 0; i < 20; ++i)
        EXPECT_EQ(array[i], nullptr);
    // Growth happens only when the used count has reached the capacity, so the count is set by
    // hand to force it.
    used = 20;
    ASSERT_EQ(getParsingSpace(&array, &used, &capacity), 0);
    EXPECT_EQ(capacity, 40u);
    for (u32 i = 20; i < 40; ++i)
        EXPECT_EQ(array[i], nullptr);
    used = 5;
    ASSERT_EQ(getParsingSpace(&array, &used, &capacity), 0);
    EXPECT_EQ(capacity, 40u) << "room left: no growth";
    BVT_FREE(array);
}

TEST(PathHelpers, SmallHelpers)
{
    // A root file space gives an empty text if hl is empty or starts with the delimiter, so that
    // joining them makes no "//". With "etc" the "/" is still needed.
    EXPECT_STREQ(strCheckRoot("/", "/etc"), "");
    EXPECT_STREQ(strCheckRoot("/", ""), "");
    EXPECT_STREQ(strCheckRoot("/home", "/etc"), "/home");
    EXPECT_STREQ(strCheckRoot("/", "etc"), "/");
    EXPECT_EQ(psIsFSCaseInsensitive(), 0);
    EXPECT_EQ(strStrnCmpFS("/home/a", "/home/b", 6), 0);

    char path[] = "/aaa/bbb/ccc/ddd/eee";
    // The result has 12 characters; another four-character component would make 16, more than the
    // 14 allowed.
    EXPECT_STREQ(strCompressPathName(path, 14), "/aaa/.../eee");
    char shortPath[] = "/a/b";
    EXPECT_STREQ(strCompressPathName(shortPath, 10), "/a/b");
    char server[32], share[32];
    // Both names are turned to lower case, and the text after the share is left out.
    parseUncName("HOST/Share/dir", server, share);
    EXPECT_STREQ(server, "host");
    EXPECT_STREQ(share, "share");
    char text[] = "word \t ";
    EXPECT_STREQ(strStripTrailingSpaces(text), "word");
    u8 ucs[6];
    strLocalToUcs("abc", 3, ucs);
    // Two bytes for each character, the high byte first.
    EXPECT_EQ(std::vector<u8>(ucs, ucs + 6), (std::vector<u8>{0, 'a', 0, 'b', 0, 'c'}));
    char back[4] = {};
    strUcsToLocal(ucs, 6, back);
    EXPECT_STREQ(back, "abc");
}

// ---- Restore operands against the server's table ----

class RestParseTest : public fstest::ServerTableFixture {
protected:
    void SetUp() override
    {
        ServerTableFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The id given by the store is kept as the fsID the parser has to find.
        root_ = store().addFileSpace(fstest::NODE, standin::SvFileSpace{0, "/", "EXT4", {}, '/', 0, 0, 0, {}, {}});
        home_ = store().addFileSpace(fstest::NODE,
                                     standin::SvFileSpace{0, "/home", "EXT4", {}, '/', 0, 0, 0, {}, {}});
    }
    FileSpec* parse(const char* operand)
    {
        // The buffer is filled with 'x' before each call, so neither a result from an earlier
        // operand nor a missing terminator can pass unnoticed.
        std::memset(fsName_, 'x', sizeof fsName_);
        return parseRestOperand(operand, nullptr, fsName_, table_, sess_);
    }

    u32 root_ = 0, home_ = 0;
    char fsName_[FM_FS_NAME_OUT_SIZE];
};

// For the root file space fs stays empty and only fsName receives "/". A name in braces that the
// server does not know is accepted with fsID 0, while an unknown name without braces falls back to
// the longest file space that fits. After the brace a ':' is dropped and a missing delimiter is
// added.
TEST_F(RestParseTest, OperandsSplitAtAFileSpaceInBracesOrTheLongestOnTheServer)
{
    struct Case {
        const char* operand;
        Parts want;
        const char* fsName;
        u32 fsID;
    } cases[] = {
        {"{/home}/user/a.txt", {"/home", "/user", "/a.txt"}, "/home", home_},
        {"{/home}user/a.txt", {"/home", "/user", "/a.txt"}, "/home", home_},
        {"{/home}:/user/a.txt", {"/home", "/user", "/a.txt"}, "/home", home_},
        {"/home/user/a.txt", {"/home", "/user", "/a.txt"}, "/home", home_},
        {"/home*", {"/home", "", "/*"}, "/home", home_},
        {"/etc/passwd", {"", "/etc", "/passwd"}, "/", root_},
        {"/homework/x", {"", "/homework", "/x"}, "/", root_},
        {"{/nowhere}/x", {"/nowhere", "", "/x"}, "/nowhere", 0},
        {"/home/user/", {"/home", "/user", "/*"}, "/home", home_},
    };
    for (const Case& c : cases) {
        FileSpec* s = parse(c.operand);
        ASSERT_NE(s, nullptr) << c.operand;
        EXPECT_EQ(show(s), show(c.want)) << c.operand;
        EXPECT_STREQ(fsName_, c.fsName) << c.operand;
        EXPECT_EQ(s->fsID, c.fsID) << c.operand;
        fmDeleteFileSpec(s);
    }
    // ".." climbs within the path part only, never into the braced name.
    struct Climb {
        const char* operand;
        Parts want;
    } climbs[] = {
        {"{/home}/../x", {"/home", "", "/x"}},
        {"{/home}/user/../../../a.txt", {"/home", "", "/a.txt"}},
        {"{/home}/user/./b/../a.txt", {"/home", "/user", "/a.txt"}},
    };
    // In the second row the first ".." removes "/user"; the other two find nothing left to remove
    // and stop at the file space.
    for (const Climb& c : climbs) {
        FileSpec* s = parse(c.operand);
        ASSERT_NE(s, nullptr) << c.operand;
        EXPECT_EQ(show(s), show(c.want)) << c.operand;
        EXPECT_STREQ(fsName_, "/home") << c.operand;
        EXPECT_EQ(s->fsID, home_) << c.operand;
        fmDeleteFileSpec(s);
    }
    std::string huge = "/home";
    while (huge.size() < 5000)
        huge += "/abcdefghij";
    EXPECT_EQ(parse(huge.c_str()), nullptr) << "a 5,000-character operand";
    // Without its first character the operand is relative, so the length limit is tested on that
    // way in as well.
    EXPECT_EQ(parse(huge.substr(1).c_str()), nullptr) << "a 5,000-character relative operand";
    EXPECT_EQ(parse("{/home/user/a"), nullptr) << "an unclosed brace";
    EXPECT_EQ(parse("{/ho*}/user/a"), nullptr) << "a wildcard in the file space";
    // The refused operands must leave the session usable, with no half-finished exchange on it.
    EXPECT_TRUE(pingRoundTrip());
}

} // namespace
