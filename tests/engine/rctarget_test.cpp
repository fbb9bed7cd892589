// Confined restore targets: which names are refused, and that nothing
// beneath the base is reached through a symbolic link or replaced before
// the new object is complete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/rctarget.h"
#include "filesys/fioattr.h"
#include "tests/support/testfiles.h"

namespace {

// mkdtemp writes the final name into its argument, so the template has to be a writable array and
// not a literal. The destructor removes the whole tree; rm does not follow the symbolic links the
// tests put into it.
struct Dir {
    std::string path;
    Dir()
    {
        char t[] = "/tmp/rctargetXXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

void writeText(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

TEST(RcResolveBeneath, NamesBeneathTheBaseOrRefused)
{
    // One byte longer than the longest component allowed, to hit the limit exactly.
    std::string longComponent(RC_COMPONENT_MAX + 1, 'x');
    struct Case {
        const char* base;
        std::string full;
        int rc;
        const char* rel;
    } cases[] = {
        {"/x", "/x/a/b", 0, "a/b"},
        {"/x", "/x", 0, ""},
        {"/x", "/x/", 0, ""}, // the base as a root's target names it
        {"", "/etc/passwd", 0, "etc/passwd"},
        {"/x", "/xy/a", RC_TARGET_REFUSED, ""},          // not by whole components
        {"/x", "/y/a", RC_TARGET_REFUSED, ""},
        {"/x", "/x/../etc", RC_TARGET_REFUSED, ""},
        {"/x", "/x/a/./b", RC_TARGET_REFUSED, ""},
        {"/x", "/x//a", RC_TARGET_REFUSED, ""},
        {"/x", "/x/a/", RC_TARGET_REFUSED, ""},
        {"/x", "/x/" + longComponent, RC_TARGET_TOO_LONG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.full);
        // Starts with a text no case expects, so a refused name must actively empty the result
        // instead of leaving old content that a caller might use.
        char rel[RC_REL_MAX + 1] = "junk";
        EXPECT_EQ(rcResolveBeneath(c.base, c.full.c_str(), rel, sizeof rel), c.rc);
        EXPECT_STREQ(rel, c.rel);
    }
    char small[4];
    // "abcd" needs five bytes with its terminator and the buffer has four. A shortened name would
    // point at another object, so the call has to fail.
    EXPECT_EQ(rcResolveBeneath("/x", "/x/abcd", small, sizeof small), RC_TARGET_TOO_LONG) << "refused, never cut";
}

TEST(RcServerNameUnder, WholeComponentsOfTheSourceWithoutDotNames)
{
    char prefix[RC_REL_MAX + 1];
    ASSERT_EQ(rcSourcePrefix("/home/a*/b", prefix, sizeof prefix), 0);
    EXPECT_STREQ(prefix, "/home");
    ASSERT_EQ(rcSourcePrefix("/data/sub", prefix, sizeof prefix), 0);
    EXPECT_STREQ(prefix, "/data/sub");
    struct Case {
        const char* hl;
        const char* ll;
        int under;
    } cases[] = {
        {"/data/sub", "/f", 1},
        {"/data/sub/deep", "/f", 1},
        {"/data", "/sub", 1},          // the source directory itself
        {"/data/subx", "/f", 0},
        {"/data", "/other", 0},
        {"/data/sub/..", "/f", 0},
        {"/data/sub", "/..", 0},
        {"/data/sub", "/a/b", 0},      // a low-level name is one component
        {"/data/sub", "f", 0},
        {"/data/sub//x", "/f", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hl) + c.ll);
        EXPECT_EQ(rcServerNameUnder(prefix, c.hl, c.ll), c.under);
    }
}

TEST(RcPlace, ALinkBeneathTheBaseIsNeverFollowed)
{
    Dir d, outside;
    RcBase base;
    ASSERT_EQ(rcOpenBase(&base, d.path.c_str(), 0), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), (d.path + "/link").c_str()), 0);
    int fd = -1;
    EXPECT_EQ(rcOpenDirBeneath(&base, "link", 1, &fd), RC_TARGET_THROUGH_LINK);
    EXPECT_EQ(rcOpenDirBeneath(&base, "link/deeper", 1, &fd), RC_TARGET_THROUGH_LINK);
    // The ".." is refused as a name before any link is looked at, so the code differs from the one
    // for a path that meets a link.
    EXPECT_EQ(rcOpenDirBeneath(&base, "a/../b", 1, &fd), RC_TARGET_REFUSED);
    RcPlace place;
    rcPlaceInit(&place);
    EXPECT_EQ(rcPlaceOpenDir(&base, "link/f", &place), RC_TARGET_THROUGH_LINK);
    // A link at the object's own name is replaced, not written through.
    writeText(outside.path + "/sentinel", "keep");
    ASSERT_EQ(symlink((outside.path + "/sentinel").c_str(), (d.path + "/f").c_str()), 0);
    ASSERT_EQ(rcPlaceOpenDir(&base, "f", &place), 0);
    // With replace 0 an existing name is an error, even if it is only a link. With replace 1 the
    // data goes into a temporary, and the name itself stays as it was until rcPlaceCommit.
    EXPECT_EQ(rcPlaceCreateFile(&place, 0, &fd), RC_ALREADY_EXISTS);
    ASSERT_EQ(rcPlaceCreateFile(&place, 1, &fd), 0);
    EXPECT_EQ(place.state, RC_PLACE_TEMP);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    ASSERT_EQ(rcPlaceCommit(&place), 0);
    rcPlaceClose(&place);
    EXPECT_EQ(readFile(d.path + "/f"), "new");
    EXPECT_EQ(readFile(outside.path + "/sentinel"), "keep");
    struct stat st;
    // lstat describes the name itself. stat would follow a surviving link and report a regular
    // file in either case.
    ASSERT_EQ(lstat((d.path + "/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    rcCloseBase(&base);
}

TEST(RcPlace, ADiscardedReplacementKeepsTheOriginalAndLeavesNothing)
{
    Dir d;
    writeText(d.path + "/f", "original");
    RcBase base;
    ASSERT_EQ(rcOpenBase(&base, d.path.c_str(), 0), 0);
    RcPlace place;
    rcPlaceInit(&place);
    ASSERT_EQ(rcPlaceOpenDir(&base, "f", &place), 0);
    // Set while opening the place; it tells that a file of this name was there before, so a failed
    // object has something to lose.
    EXPECT_EQ(place.existed, 1u);
    int fd = -1;
    ASSERT_EQ(rcPlaceCreateFile(&place, 1, &fd), 0);
    ASSERT_EQ(write(fd, "part", 4), 4);
    close(fd);
    rcPlaceDiscard(&place);
    rcPlaceClose(&place);
    EXPECT_EQ(readFile(d.path + "/f"), "original");
    // The -A option also lists names that begin with a dot, so a hidden temporary would make the
    // count 2 instead of 1.
    EXPECT_EQ(std::system(("test $(ls -A '" + d.path + "' | wc -l) -eq 1").c_str()), 0) << "no temporary left";

    // A new name is removed again when its object fails.
    ASSERT_EQ(rcPlaceOpenDir(&base, "sub/new", &place), 0);
    ASSERT_EQ(rcPlaceCreateFile(&place, 0, &fd), 0);
    EXPECT_EQ(place.state, RC_PLACE_NEW);
    close(fd);
    rcPlaceDiscard(&place);
    rcPlaceClose(&place);
    EXPECT_NE(access((d.path + "/sub/new").c_str(), F_OK), 0);
    rcCloseBase(&base);
}

} // namespace
