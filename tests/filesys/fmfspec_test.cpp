// File specifications: creation values, composed names and their caches,
// setters and which caches they make stale, name-space conversions, copies
// and their lifetimes, volume records and the case bitmap.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filesys/fmfspec.h"
#include "runtime/bvtmem.h"
#include "runtime/mempool.h"
#include "runtime/trace.h"

namespace {

// Every test here starts from a freshly initialised pool table and ends with all pools destroyed,
// so a test may exhaust pools or leave some behind without affecting the next. The helpers read
// and change the global PoolTable directly, so they depend on its layout.
class FileSpecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpPoolInit();
    }
    void TearDown() override { mpDestroyAll(); }

    // The table pointer is tested first because there may be no table to index. A non-zero incSize
    // is taken as the mark of a pool in use, so destroying a pool has to clear it.
    static bool poolAlive(int pool) { return PoolTable && PoolTable[pool].incSize != 0; }
    // Makes every further request of the pool fail (as when no block can be had).
    static void exhaust(int pool) { PoolTable[pool].outOfMemory = 1; }
    // Undoes exhaust on the same pool; requests that failed in between are not repeated, the
    // caller has to make them again.
    static void refill(int pool) { PoolTable[pool].outOfMemory = 0; }
};

// Building a std::string from a null pointer is undefined, so null becomes a visible text and a
// failed composition shows up as a plain mismatch instead of a crash.
std::string str(const char* t) { return t ? t : "<null>"; }

TEST_F(FileSpecTest, NewSpecHasItsCreationValuesAndNoNullText)
{
    // All three parts are null on purpose: the record must turn them into empty texts, because
    // callers read fs, hl and ll without a null check.
    FileSpec* s = fmNewFileSpec(nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(poolAlive(s->pool));
    for (const char* t : {s->aggrName, s->fs, s->hl, s->ll, s->volume, s->serverName, s->targetService,
                          s->altPathName, s->altFileName, s->newPathName, s->newFileName}) {
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, "");
    }
    EXPECT_EQ(s->tsaType, FM_TSA_LOCAL);
    EXPECT_EQ(s->dirDelimiter, '/');
    EXPECT_STREQ(s->dirDelimiterStr, "/");
    EXPECT_STREQ(s->volDelimiter, "/");
    EXPECT_EQ(s->srvDelimiter, '\\');
    EXPECT_STREQ(s->srvDelimiterStr, "\\");
    EXPECT_EQ(s->fsID, 0u);
    EXPECT_EQ(s->fullName, nullptr);
    // The three flags are added up so that one check covers them; a new spec has no valid cache.
    EXPECT_EQ(s->fullNameValid + s->fullPathValid + s->ntwNameValid, 0u);
    EXPECT_EQ(s->mountEntries, nullptr);
    fmDeleteFileSpec(s);
    fmDeleteFileSpec(nullptr); // ignored
}

TEST_F(FileSpecTest, NoPoolForANewSpecEndsTheProcess)
{
    // The threadsafe style runs the test program anew for the child process instead of continuing
    // straight after a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The loop uses up every pool until mpCreate reports -1, and only then asks for a spec. It
    // stands inside the death statement so that only the child runs out of pools. Both the exit
    // code and the message number on stderr must match.
    EXPECT_EXIT(
        {
            while (mpCreate(1) != -1) {
            }
            fmNewFileSpec("/", "/a", "/b");
        },
        ::testing::ExitedWithCode(255), "GRZ1075");
}

// The full name is file space, hl and ll in a row, the full path the same without ll. A root file
// space is left out before an hl that brings its own delimiter: "/", "/etc", "/passwd" gives
// "/etc/passwd" and not "//etc/passwd". A drive letter on a local file space takes the place of
// fs, so "/data" with 'c' becomes "C:".
TEST_F(FileSpecTest, ComposedNamesFollowThePrefixRules)
{
    struct Case {
        const char *fs, *hl, *ll;
        char drive;
        u32 local;
        const char *fullName, *fullPath;
        // The value of fnIsRoot expected after the full name was composed and before the full path
        // is asked for.
        u32 rootAfterName;
    } cases[] = {
        {"/", "/etc", "/passwd", 0, 0, "/etc/passwd", "/etc", 0},
        {"/home", "/u", "/f", 0, 0, "/home/u/f", "/home/u", 0},
        {"/", "", "/x", 0, 0, "/x", "/", 0}, // ll "/x" is two characters
        {"/", "", "", 0, 0, "/", "/", 1},
        {"/", "/", "/", 0, 0, "//", "/", 1},
        {"/data", "/a", "/b", 'c', 1, "C:/a/b", "C:/a", 0},
        {"/data", "/a", "/b", 'c', 0, "/data/a/b", "/data/a", 0}, // a drive letter counts only when local
        {"", "/a", "/b", 0, 0, "/a/b", "/a", 0},
        {"/", "x", "/y", 0, 0, "x/y", "x", 0}, // root file space and an hl without delimiter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fs) + "|" + c.hl + "|" + c.ll);
        FileSpec* s = fmNewFileSpec(c.fs, c.hl, c.ll);
        ASSERT_NE(s, nullptr);
        fmSetDriveLetter(s, c.drive);
        fmSetFsIsLocal(s, c.local);
        EXPECT_EQ(str(fmGetFullName(s)), c.fullName);
        // This check has to stay between the two compositions. For "/", "", "/x" the flag is 0
        // here although the full path of the same spec is "/".
        EXPECT_EQ(s->fnIsRoot, c.rootAfterName);
        EXPECT_EQ(str(fmGetFullPath(s)), c.fullPath);
        fmDeleteFileSpec(s);
    }
}

// The server prefix depends on the target service for the full path but not for the NetWare name:
// the local row has the full path "/" and still the NetWare name "SRV\/". With FM_TSA_DIRECTORY
// the full path shows "DIRECTORY:" where the NetWare name keeps the real file space "VOL:".
TEST_F(FileSpecTest, ServerPrefixesOfFullPathAndNetWareName)
{
    struct Case {
        u16 tsa;
        const char *fs, *hl, *ll;
        const char *fullPath, *ntwName;
    } cases[] = {
        {FM_TSA_SERVER_FS, "VOL:", "/a", "/b", "SRV\\VOL:/a", "SRV\\VOL:/a/b"},
        {FM_TSA_SERVER_FS, "/", "/a", "/b", "SRV\\/a", "SRV\\/a/b"}, // no prefix: fs left out
        {FM_TSA_DIRECTORY, "VOL:", "/a", "/b", "SRV\\DIRECTORY:/a", "SRV\\VOL:/a/b"},
        {FM_TSA_LOCAL, "/", "", "", "/", "SRV\\/"}, // fs kept when hl and ll are empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullPath);
        FileSpec* s = fmNewFileSpec(c.fs, c.hl, c.ll);
        ASSERT_EQ(fmSetNTWServer(s, "SRV"), 0);
        fmSetTsaType(s, c.tsa);
        EXPECT_EQ(str(fmGetFullPath(s)), c.fullPath);
        EXPECT_EQ(str(fmGetNTWFullName(s)), c.ntwName);
        fmDeleteFileSpec(s);
    }
}

// The text is cut in front of each '.', and the pieces are written back last first:
// ".CN=a.OU=b.O=c" has the pieces ".CN=a", ".OU=b" and ".O=c" and becomes ".O=c.OU=b.CN=a".
TEST_F(FileSpecTest, NdsNamesAreReversed)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {".CN=a.OU=b.O=c", ".O=c.OU=b.CN=a"},
        {"abc", "abc"},
        {"x.a.b", ".b.a"}, // text in front of the first '.' is not carried over
        {".", "."},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The reversal works in place, so each literal is copied to a writable buffer first.
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_EQ(fmNDSReverse(buf), 0);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    EXPECT_EQ(fmNDSReverse(nullptr), 0);

    // The parts join to ".CN=a.OU=b" before the reversal, so the whole name is turned round and
    // not each part for itself.
    FileSpec* s = fmNewFileSpec("", ".CN=a", ".OU=b");
    fmSetNameSpace(s, FM_NS_NDS);
    EXPECT_STREQ(fmGetFullName(s), ".OU=b.CN=a");
    ASSERT_EQ(fmSetNTWServer(s, "S"), 0);
    EXPECT_STREQ(fmGetNTWFullName(s), "S\\.OU=b.CN=a"); // the server part is not reversed
    fmDeleteFileSpec(s);
}

// Each setter makes exactly its caches stale; a stale name is composed anew.
TEST_F(FileSpecTest, SettersMakeTheirCachesStale)
{
    struct Case {
        const char* name;
        std::function<int(FileSpec*)> set;
        // True means the setter must make that cache stale, false that the cache must stay valid;
        // the order is full name, full path, NetWare name. The file name is no part of the full
        // path, so fmSetFileName leaves the path valid, while fmzSetFileName is expected to drop
        // all three.
        bool name_, path, ntw;
    } cases[] = {
        {"fmSetFileSpace", [](FileSpec* s) { return fmSetFileSpace(s, "/x"); }, true, true, true},
        {"fmSetPathName", [](FileSpec* s) { return fmSetPathName(s, "/d"); }, true, true, true},
        {"fmSetFileName", [](FileSpec* s) { return fmSetFileName(s, "/g"); }, true, false, true},
        {"fmzSetPathName", [](FileSpec* s) { return fmzSetPathName(s, "/dd", 2); }, true, true, true},
        {"fmzSetFileName", [](FileSpec* s) { return fmzSetFileName(s, "/gg", 2); }, true, true, true},
        {"fmSetVolume", [](FileSpec* s) { return fmSetVolume(s, "V"); }, false, false, true},
        {"fmSetNTWServer", [](FileSpec* s) { return fmSetNTWServer(s, "S"); }, false, false, true},
        {"fmSetNTWAgent", [](FileSpec* s) { return fmSetNTWAgent(s, "A"); }, false, false, true},
        {"fmSetAggrName", [](FileSpec* s) { return fmSetAggrName(s, "G"); }, false, false, false},
        {"fmSetDirDelimiter", [](FileSpec* s) { return fmSetDirDelimiter(s, '/'); }, true, true, true},
        {"fmSetSrvDelimiter", [](FileSpec* s) { return fmSetSrvDelimiter(s, '\\'); }, true, true, true},
        {"fmSetVolDelimiter", [](FileSpec* s) { return fmSetVolDelimiter(s, ":"); }, true, true, true},
        {"fmSetfsID", [](FileSpec* s) { return fmSetfsID(s, 7); }, false, false, false},
        {"fmSetAltPathName", [](FileSpec* s) { return fmSetAltPathName(s, "/alt"); }, false, false, false},
        {"fmConCat fs", [](FileSpec* s) { return fmConCat(s, "z", FM_PART_FS); }, true, true, true},
        {"fmConCat hl", [](FileSpec* s) { return fmConCat(s, "z", FM_PART_HL); }, true, true, true},
        {"fmConCat ll", [](FileSpec* s) { return fmConCat(s, "z", FM_PART_LL); }, true, false, true},
        {"fmConCat alt path", [](FileSpec* s) { return fmConCat(s, "z", FM_PART_ALT_PATH); }, true, true, true},
        {"fmConCat alt file", [](FileSpec* s) { return fmConCat(s, "z", FM_PART_ALT_FILE); }, true, false, true},
        {"fmSwapAltName", [](FileSpec* s) { return fmSwapAltName(s); }, true, true, true},
        {"fmMoveHLtoLL", [](FileSpec* s) { return fmMoveHLtoLL(s); }, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new spec for each row keeps the stale flags of one setter from hiding what the next
        // one does.
        FileSpec* s = fmNewFileSpec("/fs", "/a/b", "/f");
        // All three names are composed before the setter runs, since only a valid cache can be
        // seen to turn stale.
        fmGetFullName(s);
        // The pointers are kept, not copies of the text: an equal pointer later shows that the
        // cached text itself is handed out again.
        const char* path = fmGetFullPath(s);
        const char* ntw = fmGetNTWFullName(s);
        ASSERT_EQ(c.set(s), 0);
        EXPECT_EQ(s->fullNameValid, c.name_ ? 0u : 1u);
        EXPECT_EQ(s->fullPathValid, c.path ? 0u : 1u);
        EXPECT_EQ(s->ntwNameValid, c.ntw ? 0u : 1u);
        if (!c.path) {
            EXPECT_EQ(fmGetFullPath(s), path); // still the cached text
        }
        if (!c.ntw) {
            EXPECT_EQ(fmGetNTWFullName(s), ntw);
        }
        fmDeleteFileSpec(s);
    }

    // The loop above looks at the flags only; from here on the texts are checked, so a flag that
    // is cleared without a new composition would be noticed.
    FileSpec* s = fmNewFileSpec("/fs", "/a", "/f");
    EXPECT_STREQ(fmGetFullName(s), "/fs/a/f");
    ASSERT_EQ(fmSetFileName(s, "/g"), 0);
    EXPECT_STREQ(fmGetFullName(s), "/fs/a/g"); // composed again
    ASSERT_EQ(fmConCat(s, ".txt", FM_PART_LL), 0);
    ASSERT_EQ(fmConCat(s, "/more", 3), 0);     // another part code changes no text
    EXPECT_STREQ(fmGetFullName(s), "/fs/a/g.txt");
    // The length counts characters taken from the start of the text: 3 of "/abcdef" leaves "/ab".
    ASSERT_EQ(fmzSetPathName(s, "/abcdef", 3), 0);
    EXPECT_STREQ(s->hl, "/ab");
    ASSERT_EQ(fmzSetPathName(s, "/x", 10), 0); // stops at the text's end
    EXPECT_STREQ(s->hl, "/x");
    // A null text gives an empty part whatever the length says, and the part itself never becomes
    // null.
    ASSERT_EQ(fmzSetFileName(s, nullptr, 4), 0);
    EXPECT_STREQ(s->ll, "");
    fmDeleteFileSpec(s);
}

TEST_F(FileSpecTest, NoRoomInThePoolKeepsTheOldTextAndTheCaches)
{
    FileSpec* s = fmNewFileSpec("/fs", "/a", "/f");
    // Only the full name is composed before the pool runs dry. That leaves one cache that needs no
    // more room and one, the full path, that still does.
    const char* name = fmGetFullName(s);
    exhaust(s->pool);
    // A setter must obtain room for the new text before it touches the old one or the flags;
    // otherwise a failure would leave the spec half changed.
    EXPECT_EQ(fmSetFileName(s, "/other"), RC_NO_MEMORY);
    EXPECT_EQ(fmzSetPathName(s, "/other", 3), RC_NO_MEMORY);
    EXPECT_EQ(fmConCat(s, "x", FM_PART_HL), RC_NO_MEMORY);
    EXPECT_EQ(fmSetAltFileName(s, "/alt"), RC_NO_MEMORY);
    EXPECT_STREQ(s->ll, "/f");
    EXPECT_STREQ(s->hl, "/a");
    EXPECT_STREQ(s->altFileName, "");
    // The same pointer comes back, so none of the failed setters made the full name stale.
    EXPECT_EQ(fmGetFullName(s), name);
    EXPECT_EQ(fmGetFullPath(s), nullptr); // a composition without room fails
    EXPECT_EQ(s->fullPathValid, 0u);
    // A plain copy is placed in the pool of its source, so it fails along with that pool.
    EXPECT_EQ(fmCopyFileSpec(s), nullptr);
    EXPECT_EQ(fmSetFileName(s, ""), 0); // an empty text needs no room
    refill(s->pool);
    // The earlier failure is not remembered: with room again the path is composed as usual. The
    // file name emptied just before plays no part in it.
    EXPECT_STREQ(fmGetFullPath(s), "/fs/a");
    fmDeleteFileSpec(s);
}

TEST_F(FileSpecTest, SetDelimitersByNameSpace)
{
    // The texts hold Mac style delimiters and the name space is Mac, so only the local target
    // service keeps them from being converted.
    FileSpec* local = fmNewFileSpec("/", ":a\\b", "/c");
    fmSetNameSpace(local, FM_NS_MAC);
    fmGetFullName(local);
    EXPECT_EQ(fmSetDelimiters(local, FM_NS_LOCAL), 0);
    EXPECT_STREQ(local->hl, ":a\\b"); // a local target service never changes
    EXPECT_EQ(local->fullNameValid, 1u);
    fmDeleteFileSpec(local);

    struct Case {
        // The first value is the name space the spec already has, the second the one passed to
        // fmSetDelimiters. In these rows the texts are rewritten only when going from Mac to
        // local; otherwise just the delimiters change.
        u32 specNameSpace, nameSpace;
        const char *hl, *ll;
        char dir;
        const char* vol;
        u32 nds;
        const char *hlOut, *llOut;
    } cases[] = {
        {FM_NS_MAC, FM_NS_LOCAL, ":a\\b", ":\\c:d", '/', ":", 0, "/a/b", "/c/d"},
        {FM_NS_MAC, FM_NS_LOCAL, "", ":x", '/', ":", 0, "", "/x"}, // ':' kept unless a delimiter follows
        {FM_NS_LOCAL, FM_NS_LOCAL, ":a\\b", "/c", '/', ":", 0, ":a\\b", "/c"},
        {FM_NS_LOCAL, FM_NS_MAC, "/a", "/c", ':', "::", 0, "/a", "/c"},
        {FM_NS_LOCAL, FM_NS_NDS, "/a", "/c", '.', ".", 1, "/a", "/c"},
    };
    // In the first row ":a\b" becomes "/a/b", each delimiter turning into '/'. In ":\c:d" the
    // leading ':' is followed by another delimiter and is dropped, so five characters become the
    // four of "/c/d".
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hl) + "|" + c.ll);
        FileSpec* s = fmNewFileSpec("VOL:", c.hl, c.ll);
        // The target service has to be other than local, or fmSetDelimiters would leave the spec
        // as it is.
        fmSetTsaType(s, FM_TSA_SERVER_FS);
        fmSetNameSpace(s, c.specNameSpace);
        // Fills the cache so that the flag check below means something; the cache must go stale
        // even in rows whose hl and ll stay the same.
        fmGetFullName(s);
        EXPECT_EQ(fmSetDelimiters(s, c.nameSpace), 0);
        EXPECT_EQ(s->dirDelimiter, c.dir);
        // The delimiter is held both as a character and as a string, and the two must change
        // together.
        EXPECT_EQ(s->dirDelimiterStr[0], c.dir);
        EXPECT_STREQ(s->volDelimiter, c.vol);
        EXPECT_EQ(s->isNDS, c.nds);
        EXPECT_STREQ(s->hl, c.hlOut);
        EXPECT_STREQ(s->ll, c.llOut);
        EXPECT_EQ(s->fullNameValid, 0u);
        fmDeleteFileSpec(s);
    }
}

// The component moved out of hl replaces the old ll, it is not joined to it: hl "/a/b" with ll
// "/old" ends as "/a" and "/b". With a single component, as in "/b", hl becomes empty.
TEST_F(FileSpecTest, MoveHLtoLLAndSwapAltName)
{
    struct Case {
        u32 nameSpace;
        const char *hl, *hlOut, *llOut;
    } cases[] = {
        {FM_NS_LOCAL, "/a/b", "/a", "/b"},
        {FM_NS_LOCAL, "/b", "", "/b"},
        {FM_NS_LOCAL, "abc", "abc", "/old"}, // no delimiter: nothing changes
        {FM_NS_NDS, ".CN=a.OU=b", ".OU=b", ".CN=a"}, // the leaf comes first in NDS order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hl);
        FileSpec* s = fmNewFileSpec("", c.hl, "/old");
        fmSetNameSpace(s, c.nameSpace);
        // The components of the NDS row begin with '.', so the directory delimiter of the spec is
        // set to match.
        if (c.nameSpace == FM_NS_NDS)
            fmSetDirDelimiter(s, '.');
        EXPECT_EQ(fmMoveHLtoLL(s), 0);
        EXPECT_STREQ(s->hl, c.hlOut);
        EXPECT_STREQ(s->ll, c.llOut);
        fmDeleteFileSpec(s);
    }

    FileSpec* s = fmNewFileSpec("/fs", "/a", "/f");
    fmSetAltPathName(s, "/alt");
    fmSetAltFileName(s, "/g");
    // Composed before the swap, so that the next full name also shows the cache being dropped.
    EXPECT_STREQ(fmGetFullName(s), "/fs/a/f");
    EXPECT_EQ(fmSwapAltName(s), 0);
    EXPECT_STREQ(fmGetFullName(s), "/fs/alt/g");
    // The swap is an exchange: the former hl and ll are now the alternate names, and a second swap
    // would bring them back.
    EXPECT_STREQ(s->altPathName, "/a");
    EXPECT_STREQ(s->altFileName, "/f");
    fmDeleteFileSpec(s);
}

TEST_F(FileSpecTest, CopyLivesInItsSourcesPoolAndDupIsIndependent)
{
    FileSpec* src = fmNewFileSpec("/fs", "/a/b", "/f");
    fmSetfsID(src, 42);
    fmSetNTWServer(src, "SRV");
    src->existingTarget = 1;
    // This size does not fit in 32 bits, so a copy through a narrower type would be noticed.
    src->existingTargetSize = 1ull << 40;
    const char* fullName = fmGetFullName(src);
    fmGetFullPath(src);
    // The order of these calls matters. Both names are composed first and then the file name
    // changes, which leaves one stale and one valid cache to tell the two kinds of copy apart.
    fmSetFileName(src, "/g"); // the full name is stale now, the full path is not

    FileSpec* dup = fmFileSpecDup(src);
    FileSpec* copy = fmCopyFileSpec(src);
    ASSERT_NE(dup, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(dup->pool, src->pool);
    EXPECT_EQ(copy->pool, src->pool);

    // Dup: everything as it was, stale cache included.
    EXPECT_EQ(dup->existingTarget, 1u);
    EXPECT_EQ(dup->existingTargetSize, 1ull << 40);
    // The dup still carries the old text "/fs/a/b/f" in memory of its own, marked as not valid.
    EXPECT_STREQ(dup->fullName, fullName);
    EXPECT_NE(dup->fullName, src->fullName);
    EXPECT_EQ(dup->fullNameValid, 0u);
    // Copy: valid caches only, no existing target.
    EXPECT_EQ(copy->existingTarget, 0u);
    EXPECT_EQ(copy->fullName, nullptr);
    EXPECT_EQ(copy->fullPathValid, 1u);
    EXPECT_STREQ(copy->fullPath, "/fs/a/b");
    for (FileSpec* s : {dup, copy}) {
        EXPECT_EQ(s->fsID, 42u);
        EXPECT_STREQ(s->serverName, "SRV");
        // Both compose the name from the new "/g", so the stale text carried by the dup is never
        // handed out.
        EXPECT_STREQ(fmGetFullName(s), "/fs/a/b/g");
    }
    // Texts are never shared: an in-place change of the copy leaves the source.
    fmMoveHLtoLL(copy);
    EXPECT_STREQ(src->hl, "/a/b");
    EXPECT_STREQ(copy->hl, "/a");

    // Deleting the copy destroys the source's pool, so both are gone; the dup
    // survives and stays intact while the freed memory is used again.
    int srcPool = src->pool;
    // The pool number was read out beforehand because src lies in the same pool as the copy and
    // must not be touched after this call.
    fmDeleteFileSpec(copy);
    EXPECT_FALSE(poolAlive(srcPool));
    std::vector<FileSpec*> others;
    // The new specs are filled with long runs of 'z' to overwrite memory just given back. If a
    // text of the dup still pointed into the old pool, the checks below would most likely find 'z'
    // there.
    for (int i = 0; i < 8; ++i)
        others.push_back(fmNewFileSpec("/zzzzzzzz", "/zzzzzzzzzzzz", "/zzzzzzzzzzzzzzz"));
    EXPECT_STREQ(dup->fs, "/fs");
    EXPECT_STREQ(dup->hl, "/a/b");
    EXPECT_STREQ(fmGetFullPath(dup), "/fs/a/b");
    for (FileSpec* o : others)
        fmDeleteFileSpec(o);
    fmDeleteFileSpec(dup);
}

// Here the caller owns the pool and destroys it itself. The spec records that pool as its own, and
// specs placed in it share its lifetime.
TEST_F(FileSpecTest, SpecsInACallersPool)
{
    int pool = mpCreate(4);
    FileSpec* s = fmMPNewFileSpec(pool, "AGG", "/fs", "/a", "/f");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pool, pool);
    EXPECT_STREQ(s->aggrName, "AGG");
    FileSpec* c = fmMPCopyFileSpec(pool, s);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(fmGetFullName(c), "/fs/a/f");
    // -1 is what mpCreate returns when it fails, so that result can be passed straight on and ends
    // in null.
    EXPECT_EQ(fmMPCopyFileSpec(-1, s), nullptr);
    EXPECT_EQ(fmMPCopyFileSpec(pool, nullptr), nullptr);
    EXPECT_EQ(fmCopyFileSpec(nullptr), nullptr);

    int other = mpCreate(4);
    // The new text goes to the pool named in the call, not to the one of the spec, so the other
    // pool must last as long as the text is in use.
    ASSERT_EQ(fmMPSetFileSpace(other, s, "/other"), 0);
    ASSERT_EQ(fmMPConCat(other, s, "/x", FM_PART_HL), 0);
    mpDestroy(pool); // the spec record goes, its new texts stay in the other pool
    mpDestroy(other);
}

TEST_F(FileSpecTest, SmallTextHelpers)
{
    EXPECT_EQ(fmCountDelimiters("/a/b/c", '/'), 3u);
    EXPECT_EQ(fmCountDelimiters("abc", '/'), 0u);
    EXPECT_EQ(fmCountDelimiters(nullptr, '/'), 0u);
    // The count is the number of leading delimiters to pass over: 0 returns the whole text, 2
    // passes "/a" and "/b", and 3 leaves nothing but an empty text, not null.
    EXPECT_STREQ(fmDirectoryAtCount("/a/b/c", 0, '/'), "/a/b/c");
    EXPECT_STREQ(fmDirectoryAtCount("/a/b/c", 2, '/'), "/c");
    EXPECT_STREQ(fmDirectoryAtCount("/a/b/c", 3, '/'), "");
    char text[] = "a\\b\\c";
    // Three bytes cover "a\b" only; the second backslash is at index 3 and stays.
    EXPECT_EQ(fmConvertCharacter(text, 3, '\\', '/'), 0);
    EXPECT_STREQ(text, "a/b\\c"); // only the first length bytes

    FileSpec* s = fmNewFileSpec("/fs", "/a", "/f");
    fmSetDriveLetter(s, 'q');
    EXPECT_EQ(s->driveLetter, 'Q');
    fmUpperCaseFullName(s);
    EXPECT_STREQ(s->fs, "/FS");
    EXPECT_STREQ(s->ll, "/F");
    fmSetfsID(s, 5);
    // The trace switches are global, so the flag is set just around the print and cleared again,
    // or later tests would trace as well.
    Trace[TR_GENERAL] = 1;
    ::testing::internal::CaptureStderr();
    fmPrintFileSpec(s);
    std::string out = ::testing::internal::GetCapturedStderr();
    Trace[TR_GENERAL] = 0;
    // Each line is looked for by itself, so neither the order nor further lines matter. The name
    // and its value must keep their column layout.
    for (const char* line : {"FileSpec\n", "fsID          5\n", "fs            /FS\n", "hl            /A\n",
                             "ll            /F\n", "tsaType       9\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    fmDeleteFileSpec(s);
}

// Stands in for the local-path parser: splits "\\SERVER\VOL" style names.
void fakeParser(const char* path, char* fsOut, char* restOut, VolSpec* vol)
{
    // The results are fixed and do not depend on the path. The whole path goes to fsOut while
    // "/share" goes to the volume record, so the test can tell which of the two ends up in the
    // spec.
    std::strcpy(fsOut, path);
    restOut[0] = '\0';
    fmSetVolFileSpace(vol, "/share");
    fmSetVolNTWServer(vol, "SERVER");
    fmSetVolumeName(vol, "VOL");
    fmSetVolDriveLetter(vol, 'd');
    fmSetVolFsIsUncName(vol, 1);
}

TEST_F(FileSpecTest, VolumeRecordAndUncSplit)
{
    VolSpec* v = fmNewVolSpec("/fs");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->fsName, "/fs");
    EXPECT_EQ(v->tsaType, FM_TSA_LOCAL);
    EXPECT_STREQ(v->dirDelimiterStr, "/");
    EXPECT_STREQ(v->server, "");
    fmSetVolDelimiters(v, FM_NS_MAC);
    // Setting the delimiters has no effect until the target service is changed, which is why the
    // same call is made again after it.
    EXPECT_EQ(v->dirDelimiter, '/'); // local target service: unchanged
    fmSetVolTsaType(v, FM_TSA_SERVER_FS);
    fmSetVolDelimiters(v, FM_NS_MAC);
    EXPECT_EQ(v->dirDelimiter, ':');
    EXPECT_STREQ(v->volDelimiter, "::");
    fmSetVolVolDelimiter(v, "abc");
    EXPECT_STREQ(v->volDelimiter, "ab"); // at most two characters
    fmDeleteVolSpec(v);
    fmDeleteVolSpec(nullptr);

    FileSpec* s = fmNewFileSpec("\\\\SERVER\\VOL", "/a", "/f");
    EXPECT_EQ(fmParseUncName(s), 0); // no parser installed: unchanged
    EXPECT_STREQ(s->fs, "\\\\SERVER\\VOL");
    // The parser is a hook shared by the whole process; it is taken out again at the end so that
    // later tests find none.
    fmSetParseLocalFS(fakeParser);
    EXPECT_EQ(fmParseUncName(s), 0);
    EXPECT_STREQ(s->fs, "/share");
    EXPECT_STREQ(s->serverName, "SERVER");
    EXPECT_STREQ(s->volume, "VOL");
    EXPECT_EQ(s->driveLetter, 'D');
    EXPECT_EQ(s->fsIsUncName, 1u);
    // The file space is changed to a value the fake parser would replace with "/share", so an
    // unwanted second split would show.
    fmSetFileSpace(s, "other");
    EXPECT_EQ(fmParseUncName(s), 0); // a volume is known: nothing to split
    EXPECT_STREQ(s->fs, "other");
    fmSetParseLocalFS(nullptr);
    fmDeleteFileSpec(s);
}

// The two low bits of the first byte tell the kind of name; the letters follow from bit 2 on, a
// set bit meaning lower case. Other characters use no bit: in "A/b.c" the letters A, b and c have
// bits 2, 3 and 4. A name all in upper or all in lower case needs one byte and no letter bits.
TEST_F(FileSpecTest, CaseBitmapRoundTrip)
{
    struct Case {
        const char* name;
        const char* upper;
        std::vector<u8> bitmap;
    } cases[] = {
        {"abc", "ABC", {FM_CASE_LOWER}},
        {"AbC", "ABC", {FM_CASE_MIXED | (1 << 3)}},
        {"ABC", "ABC", {0}},
        {"1-2", "1-2", {FM_CASE_MIXED}},
        // Eight letters: bits 2-7 of byte 0, then bits 0-1 of byte 1.
        {"aBcDeFgH", "ABCDEFGH", {FM_CASE_MIXED | (1 << 2) | (1 << 4) | (1 << 6), 1 << 0}},
        {"A/b.c", "A/B.C", {FM_CASE_MIXED | (1 << 3) | (1 << 4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char name[32];
        std::strcpy(name, c.name);
        u8 bitmap[8];
        u32 length = 0;
        ASSERT_EQ(UpperCase(name, bitmap, sizeof bitmap, &length), 0);
        EXPECT_STREQ(name, c.upper);
        ASSERT_EQ(length, c.bitmap.size());
        EXPECT_EQ(std::vector<u8>(bitmap, bitmap + length), c.bitmap);
        // The name is in upper case by now, so the old spelling can come from the bitmap alone.
        MixCase(name, bitmap, length);
        EXPECT_STREQ(name, c.name);
    }

    char name[] = "ABC";
    const u8 bits[] = {FM_CASE_MIXED | (1 << 3)};
    MixCase(name, bits, 1);
    EXPECT_STREQ(name, "AbC");

    // Letters beyond the bitmap's bytes are left as they are (no read past it).
    char longName[] = "ABCDEFGHIJ";
    // The second byte is there only as a trap: the length passed is 1, which covers six letters.
    // Were it read, G to J would turn to lower case too.
    const u8 allLower[] = {0xFD, 0xFF};
    MixCase(longName, allLower, 1);
    EXPECT_STREQ(longName, "abcdefGHIJ");

    char tooLong[] = "abcdefghijklmnopqrstuvwxyz";
    u8 small[2];
    u32 length = 0;
    // Two bytes have room for 6 + 8 = 14 letters, and 26 do not fit. The call fails although the
    // name is all in lower case, so the room is needed for the letters and not just for the final
    // length.
    EXPECT_EQ(UpperCase(tooLong, small, sizeof small, &length), RC_TEXT_TOO_LONG);
    // The first byte takes 6 of the 26 letters, the other 20 need three more bytes.
    EXPECT_EQ(fmCaseBitmapSize(26), 4u);
}

} // namespace
