// Tests of finding the program's own path.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/bvtmem.h"
#include "unixware/pswhoami.h"

namespace {

// A scratch tree: dirs a, b, c, sub; "prog" executable in b and sub, a
// non-executable "prog" in a and a directory "prog" in c. PATH, the working
// directory and the set-user-id probe are restored afterwards.
class WhoAmI : public ::testing::Test {
protected:
    std::string root;
    std::string oldCwd;
    std::string oldPath;
    bool hadPath = false;

    void SetUp() override
    {
        bvtInitMemStatics();
        std::string tmpl = std::string(::testing::TempDir()) + "whoamiXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        for (const char* d : {"a", "b", "c", "c/prog", "sub"})
            ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
        makeFile("a/prog", 0644);
        makeFile("b/prog", 0755);
        makeFile("sub/prog", 0755);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        const char* p = getenv("PATH");
        hadPath = p != nullptr;
        if (p)
            oldPath = p;
    }

    void TearDown() override
    {
        psSetSetUidProbe(nullptr);
        if (hadPath)
            setenv("PATH", oldPath.c_str(), 1);
        else
            unsetenv("PATH");
        (void)!chdir(oldCwd.c_str());
        std::string cmd = "rm -rf '" + root + "'";
        (void)!system(cmd.c_str());
        // The allocator starts empty again for the next test's SetUp.
        bvtFreeMemoryList();
    }

    void makeFile(const char* rel, mode_t mode)
    {
        int fd = open((root + "/" + rel).c_str(), O_CREAT | O_WRONLY, mode);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(chmod((root + "/" + rel).c_str(), mode), 0);
    }

    // Runs psWhoAmI; returns its result and the path (or "<unset>").
    int who(const char* name, std::string& out)
    {
        char* path = nullptr;
        int rc = psWhoAmI(name, &path);
        out = path ? path : "<unset>";
        if (path)
            BVT_FREE(path);
        return rc;
    }
};

int alwaysSetUid() { return 1; }
int neverSetUid() { return 0; }

} // namespace

TEST_F(WhoAmI, PathSearchSkipsWhatIsNotAnExecutableFile)
{
    struct Case {
        std::string path;
        int rc;
        std::string expect;
    } cases[] = {
        // Not executable in a, a directory in c: found in the next element.
        {root + "/a:" + root + "/b", 0, root + "/b/prog"},
        {root + "/c:" + root + "/a:" + root + "/b:/nonexistent", 0, root + "/b/prog"},
        // The last element is taken as it is, then must hold the program.
        {root + "/a:" + root + "/c", -1, "<unset>"},
        {root + "/b", 0, root + "/b/prog"},
    };
    for (const Case& c : cases) {
        setenv("PATH", c.path.c_str(), 1);
        std::string got;
        EXPECT_EQ(who("prog", got), c.rc) << c.path;
        EXPECT_EQ(got, c.expect) << c.path;
    }
}

TEST_F(WhoAmI, RelativeNamesGetTheWorkingDirectory)
{
    ASSERT_EQ(chdir(root.c_str()), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string here = cwd;
    std::string got;

    EXPECT_EQ(who("./sub/prog", got), 0);
    EXPECT_EQ(got, here + "/./sub/prog");
    EXPECT_EQ(who("sub/prog", got), 0);
    EXPECT_EQ(got, here + "/sub/prog");

    // Relative and empty PATH elements are the working directory's.
    setenv("PATH", "a:b", 1);
    EXPECT_EQ(who("prog", got), 0);
    EXPECT_EQ(got, here + "/b/prog");
    ASSERT_EQ(chdir("sub"), 0);
    setenv("PATH", "/nonexistent:x", 1);
    EXPECT_EQ(who("prog", got), -1); // "x" is last and lacks it
    setenv("PATH", "/nonexistent::x", 1);
    EXPECT_EQ(who("prog", got), 0);
    EXPECT_EQ(got, here + "/sub/prog");
}

TEST_F(WhoAmI, NotFoundEmptyNameAndNoPath)
{
    std::string got;
    EXPECT_EQ(who((root + "/a/prog").c_str(), got), -1); // not executable
    EXPECT_EQ(who((root + "/c/prog").c_str(), got), -1); // a directory
    EXPECT_EQ(who((root + "/nothing").c_str(), got), -1);
    EXPECT_EQ(who((root + "/c/").c_str(), got), 0); // a trailing "/" is not tested
    EXPECT_EQ(got, root + "/c/");

    char* untouched = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(psWhoAmI("", &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(psWhoAmI(nullptr, &untouched), 0);

    unsetenv("PATH");
    EXPECT_EQ(who("prog", got), -1);
}

TEST_F(WhoAmI, SetUidProcessUsesTheRunningExecutable)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    setenv("PATH", (root + "/b").c_str(), 1);
    std::string got;

    psSetSetUidProbe(alwaysSetUid);
    EXPECT_EQ(psIsSetUidProcess(), 1);
    EXPECT_EQ(who("prog", got), 0); // PATH is the caller's: not searched
    EXPECT_EQ(got, exe);
    EXPECT_EQ(who((root + "/sub/prog").c_str(), got), 0); // nor is argv[0] believed
    EXPECT_EQ(got, exe);
    EXPECT_EQ(who("", got), 0);
    EXPECT_EQ(got, exe);

    psSetSetUidProbe(neverSetUid);
    EXPECT_EQ(who("prog", got), 0);
    EXPECT_EQ(got, root + "/b/prog");

    // The platform's own test: this test program is not set-user-id.
    psSetSetUidProbe(nullptr);
    EXPECT_EQ(psIsSetUidProcess(), 0);
}
