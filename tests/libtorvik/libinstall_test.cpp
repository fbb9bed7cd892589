// The installed library as an application meets it: `cmake --install`
// puts the library, its soname links and the public header under a prefix,
// the library exports exactly the interface's calls, and a C program built
// against that tree sends an object and gets it back without any of its own
// definitions of the core's internal names being called.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "tests/libtorvik/libfixture.h"
#include "tests/support/testhooks.h"

namespace {

using libtest::LibTest;

// Runs a shell command line; its output and exit status.
int run(const std::string& cmd, std::string* out = nullptr)
{
    // Standard error is joined to the output so that a failing compiler or tool explains itself in
    // the assertion message. The redirection applies to the last command of the line.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string text;
    std::array<char, 4096> buf{};
    size_t n;
    // The output is read to its end before pclose, otherwise a command with more output than the
    // pipe holds could not finish normally.
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        text.append(buf.data(), n);
    int status = pclose(p);
    if (out != nullptr)
        *out = text;
    // A command killed by a signal has no exit status and gives -1, as a failed popen does, so
    // neither can pass for an expected code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The set is compared for equality with the library's symbols, so a call missing from the library
// fails the test just as an extra one does. A new exported call has to be entered here too.
const std::set<std::string> kExports = {
    "Date2BvtDate",   "BvtDate2Date",    "bvtSetUp",        "bvtInit",          "bvtTerminate",
    "bvtCleanUp",     "bvtQueryApiVersion", "bvtQuerySessInfo", "bvtQuerySessOptions", "bvtQueryCliOptions",
    "bvtChangePW",    "bvtBeginTxn",     "bvtEndTxn",       "bvtBindMC",        "bvtDeleteObj",
    "bvtSendObj",     "bvtSendData",     "bvtEndSendObj",   "bvtBeginGetData",  "bvtGetObj",
    "bvtGetData",     "bvtEndGetObj",    "bvtEndGetData",   "bvtBeginQuery",    "bvtGetNextQObj",
    "bvtEndQuery",    "bvtRegisterFS",   "bvtUpdateFS",     "bvtDeleteFS",      "bvtSetAccess",
    "bvtQueryAccess", "bvtDeleteAccess", "bvtUpdateObj",    "bvtRCMsg",         "bvtLogEvent",
    "bvtTrace",       "bvtEncryptEx",    "bvtDecryptEx",    "bvtCreateDesKeyEx"};

class Installed : public LibTest {
protected:
    // ASSERT macros need a function returning void, so the paths are left in the fields. Call this
    // before using prefix_ or lib_.
    void install()
    {
        prefix_ = dir_ + "/prefix";
        std::string out;
        ASSERT_EQ(run("cmake --install '" BVT_BINARY_DIR "' --prefix '" + prefix_ + "'", &out), 0) << out;
        lib_ = prefix_ + "/" BVT_INSTALL_LIBDIR;
    }
    std::string prefix_, lib_;
};

TEST_F(Installed, LibrarySonameLinksAndHeaderAndJustTheExports)
{
    install();
    struct stat st{};
    ASSERT_EQ(stat((lib_ + "/libtorvik.so.3.1.8").c_str(), &st), 0);
    // readlink writes no terminating zero. The zeroed buffer and the size less one supply it.
    char target[256] = {};
    ASSERT_GT(readlink((lib_ + "/libtorvik.so.3").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "libtorvik.so.3.1.8");
    // The second target is shorter than the first. Without clearing, "libtorvik.so.3" would be
    // followed by the old ".1.8" and read as the full file name.
    std::memset(target, 0, sizeof target);
    ASSERT_GT(readlink((lib_ + "/libtorvik.so").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "libtorvik.so.3");
    EXPECT_EQ(stat((prefix_ + "/include/torvik.h").c_str(), &st), 0);

    std::string out;
    ASSERT_EQ(run("readelf -d '" + lib_ + "/libtorvik.so.3.1.8'", &out), 0);
    // The soname is what a linked program records and looks for at run time, so it has to match
    // the middle link, not the full file name.
    EXPECT_NE(out.find("Library soname: [libtorvik.so.3]"), std::string::npos) << out;

    ASSERT_EQ(run("nm -D --defined-only '" + lib_ + "/libtorvik.so.3.1.8'", &out), 0) << out;
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string addr, type, sym;
        f >> addr >> type >> sym;
        if (sym.empty()) { // "A TORVIK_3" has no address column in some layouts
            sym = type;
            type = addr;
        }
        if (type == "A")
            continue; // the version node
        // A versioned symbol such as "bvtInit@@TORVIK_3" is cut to "bvtInit". A name without '@'
        // stays whole, because find then returns npos.
        names.insert(sym.substr(0, sym.find('@')));
    }
    EXPECT_EQ(names, kExports);
}

TEST_F(Installed, CProgramSendsAndGetsAnObject)
{
    install();
    start();
    ASSERT_EQ(bvtTerminate(handle_), 0);
    handle_ = 0;
    const std::string app = dir_ + "/capp";
    std::string out;
    // With -Werror a warning from the installed header fails the build. The rpath makes the
    // program load the library from the prefix, and -rdynamic exposes the program's own symbols to
    // the dynamic linker, so a library that looked up its internal names there would reach them.
    const std::string cc = std::string(BVT_C_COMPILER) + " -std=c11 -Wall -Wextra -Werror " BVT_C_TEST_FLAGS " -I'" +
                           prefix_ + "/include' '" BVT_SOURCE_DIR "/tests/libtorvik/capp.c' -o '" + app + "' -L'" +
                           lib_ + "' -ltorvik -Wl,-rpath,'" + lib_ + "' -rdynamic";
    ASSERT_EQ(run(cc, &out), 0) << cc << "\n" << out;
    ASSERT_EQ(run("'" + app + "' send node1 secret", &out), 0) << out;
    auto objects = standin::objStore(*srv_).objects(false);
    ASSERT_EQ(objects.size(), 1u);
    const u64 id = objects[0].id;
    // The program takes the 64-bit id as two decimal halves, high first: 4294967297 would be
    // passed as "1 1".
    ASSERT_EQ(run("'" + app + "' get node1 secret " + std::to_string(id >> 32) + " " +
                      std::to_string(id & 0xFFFFFFFFu),
                  &out),
              0)
        << out;
    // The exit status 2 is the program's own answer to the refused sign-on; a crash would show as
    // -1.
    EXPECT_EQ(run("'" + app + "' send node1 wrong", &out), 2) << "a wrong password is refused: " << out;
    EXPECT_EQ(testYieldCount(), 0u) << "this program's yield hook was never called by the library";
}

TEST_F(Installed, TheSampleProgramRunsItsWholeRound)
{
    install();
    start();
    ASSERT_EQ(bvtTerminate(handle_), 0);
    handle_ = 0;
    const std::string app = dir_ + "/bvtsample";
    std::string out;
    // Built like the program above but without -rdynamic, since symbol lookup is not the subject
    // here.
    const std::string cc = std::string(BVT_C_COMPILER) + " -std=c11 -Wall -Wextra -Werror " BVT_C_TEST_FLAGS " -I'" +
                           prefix_ + "/include' '" BVT_SOURCE_DIR "/samples/bvtsample.c' -o '" + app + "' -L'" + lib_ +
                           "' -ltorvik -Wl,-rpath,'" + lib_ + "'";
    ASSERT_EQ(run(cc, &out), 0) << cc << "\n" << out;
    ASSERT_EQ(run("'" + app + "' node1 secret", &out), 0) << out;
    EXPECT_NE(out.find("compared 100000 bytes"), std::string::npos) << out;
    // The optional converts to false when the server no longer holds the file space.
    EXPECT_FALSE(standin::fsScript(*srv_).fileSpace("NODE1", "/sample")) << "the sample deleted its file space";
    EXPECT_EQ(run("'" + app + "' node1 wrong", &out), 1) << out;
}

} // namespace
