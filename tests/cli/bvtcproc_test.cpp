// bvtc as a process against the stand-in, signed on for real: the backup
// commands in batch mode, exit statuses, options files, macro files, the
// interactive loop on a pseudo-terminal, passwords out of the argument
// list, interrupts during a backup, and the progress lines.
#include <grp.h>
#include <pwd.h>
#include <termios.h>

#include <filesystem>

#include "tests/cli/bvtcrun.h"

using namespace bvtctest;

namespace {

constexpr u32 V_BACKINS = 141;
constexpr u32 V_ARCHINS = 137;

std::string statLine(const std::string& out, const std::string& what)
{
    size_t at = out.find("Total number of objects " + what + ":");
    if (at == std::string::npos)
        return "";
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    return line.substr(line.find_last_of(' ') + 1);
}

class BvtcProcTest : public BvtcTest {};

TEST_F(BvtcProcTest, IncrementalSelectiveAndArchiveInBatchMode)
{
    start();
    file("a.txt", "alpha");
    file("sub/b.txt", std::string(70000, 'b'));

    Result r = run({"incremental", data() + "/", "-subdir=yes"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Normal File-->")) << "object lines when verbose";
    EXPECT_TRUE(has(r.out, "/sub/b.txt [Sent]"));
    EXPECT_FALSE(has(r.out, "%] [")) << "no spinner into a file";
    EXPECT_EQ(statLine(r.out, "backed up"), "6") << r.out; // two files and the four folders up to the root
    ASSERT_NE(storedNamed("/a.txt", false), nullptr);
    ASSERT_NE(storedNamed("/b.txt", false), nullptr);

    r = run({"incremental", data() + "/", "-subdir=yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(statLine(r.out, "backed up"), "0") << "nothing changed, nothing sent";

    r = run({"selective", data() + "/a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "finished successfully"));
    size_t versions = 0;
    for (const auto& o : stored())
        versions += !o.archive && o.ll == "a.txt" ? 1 : 0;
    EXPECT_EQ(versions, 2u) << "a selective backup sends the file again";

    std::string c = file("c.txt", "gamma");
    r = run({"archive", c, "-description=kept copy", "-deletefiles"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const standin::StoredObject* a = storedNamed("/c.txt", true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->description, "kept copy");
    EXPECT_TRUE(has(r.out, "(Successful)"));
    EXPECT_FALSE(std::filesystem::exists(c)) << "deleted once committed";
}

TEST_F(BvtcProcTest, ArchiveDeleteFilesKeepsAFileWhoseTransactionDidNotCommit)
{
    cfg_.faults.push_back({V_ARCHINS, {standin::FaultKind::Drop, 0, {}, 0}});
    start("  COMMRESTARTDURATION 0\n");
    std::string c = file("c.txt", "gamma");
    Result r = run({"archive", c, "-deletefiles"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(std::filesystem::exists(c)) << "no commit, no deletion";
    EXPECT_EQ(storedNamed("/c.txt", true), nullptr);
    EXPECT_FALSE(has(r.out, "Deleting file after archive"));
}

TEST_F(BvtcProcTest, ExitStatuses)
{
    // A file system of its own: a virtual mount point inside the tree.
    file("vm/inside.txt", "x");
    start("  VIRTUALMOUNTPOINT " + data() + "/vm\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* inErr;
    };
    const Case cases[] = {
        {{"selective", data() + "/vm/inside.txt"}, 0, ""},
        {{"selective", data() + "/vm"}, 4, "cannot be processed by this command"},
        {{"archive", data() + "/vm"}, 255, "cannot be processed by this command"},
        {{"incremental", "-subdir=maybe"}, 144, "-subdir=maybe"},
        {{"incremental", "-nosuchoption=1"}, 144, "NOSUCHOPTION"},
        {{"query", "backup", "/x"}, 255, ""},
        {{"selective"}, 255, "needs an operand"},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.inErr)) << r.err;
    }
}

TEST_F(BvtcProcTest, AMissingOptfileIsReportedAndTheDefaultFileUsed)
{
    start();
    std::string f = file("a.txt", "alpha");
    Result r = run({"selective", f, "-optfile=" + dir_ + "/missing.opt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "missing.opt' cannot be opened")) << r.err; // 1838
    EXPECT_TRUE(has(r.err, "default user options file is used")) << r.err; // 1841
    EXPECT_NE(storedNamed("/a.txt", false), nullptr) << "signed on with the default file's password";
}

TEST_F(BvtcProcTest, AUserTheSystemOptionsFileDoesNotAdmitIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    start("USERS root\n");
    // bvtc and its catalog where user 65534 may read them.
    std::string bin = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::filesystem::copy_file(BVT_TEST_BVTC, bin + "/bvtc");
    ASSERT_EQ(chmod((bin + "/bvtc").c_str(), 0755), 0);
    std::string inst = dir_ + "/inst";
    ASSERT_EQ(unlink((inst + "/en_US").c_str()), 0);
    ASSERT_EQ(mkdir((inst + "/en_US").c_str(), 0755), 0);
    std::filesystem::copy_file(BVT_TEST_INSTALL_DIR "/en_US/bvtclientV3.cat", inst + "/en_US/bvtclientV3.cat");
    for (const std::string& p : {dir_, inst, inst + "/en_US/bvtclientV3.cat", inst + "/bvt.sys"})
        ASSERT_EQ(chmod(p.c_str(), std::filesystem::is_directory(p) ? 0755 : 0644), 0);
    ASSERT_EQ(chmod((inst + "/bvt.opt").c_str(), 0644), 0);

    std::string out = dir_ + "/out", err = dir_ + "/err";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(o, 1);
        dup2(e, 2);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        execBvtc({"selective", dir_ + "/inst/bvt.sys"}, bin + "/bvtc");
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    EXPECT_EQ(statusOf(raw), 255) << slurpFile(out) << slurpFile(err);
    EXPECT_TRUE(has(slurpFile(err), "not allowed to run this program")) << slurpFile(err); // 1216
    for (const auto& e : srv_->log().entries())
        EXPECT_EQ(e.conn, 0) << "refused before any session: " << e.text();
}

TEST_F(BvtcProcTest, NestedMacroFilesRunEveryLineAndEchoPasswordsMasked)
{
    start();
    std::string a = file("a.txt", "alpha"), b = file("b.txt", "beta");
    std::string inner = dir_ + "/inner.mac", outer = dir_ + "/outer.mac";
    std::ofstream(inner) << "selective " << b << "\nset password " << PASSWORD << " newpw\n";
    std::ofstream(outer) << "selective " << a << "\nmacro " << inner << "\nselective -password=hidden " << a << "\n";
    Result r = run({"macro", outer});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(storedNamed("/a.txt", false), nullptr);
    EXPECT_NE(storedNamed("/b.txt", false), nullptr) << "the inner macro ran";
    EXPECT_TRUE(has(r.out, "set password **** ****")) << r.out;
    EXPECT_TRUE(has(r.out, "-password=****")) << r.out;
    for (const char* secret : {PASSWORD, "newpw", "NEWPW", "hidden"})
        EXPECT_FALSE(has(r.out + r.err, secret)) << secret;
    EXPECT_TRUE(has(r.out + r.err, "The password is changed.")) << r.out << r.err;
}

TEST_F(BvtcProcTest, LoopReadsCommandsUntilTheEndOfInput)
{
    start();
    std::string a = file("a.txt", "alpha");
    Result r = run({"loop"}, "selective " + a + "\n\nnotacommand\n");
    EXPECT_EQ(r.status, 0) << "end of input ends the loop with 0\n" << r.out << r.err;
    EXPECT_NE(storedNamed("/a.txt", false), nullptr);
    EXPECT_TRUE(has(r.out, "'notacommand' is not a command")) << r.out;
}

TEST_F(BvtcProcTest, LoopOnATerminalPromptsRunsCommandsAndQuits)
{
    start();
    std::string a = file("a.txt", "alpha");
    Pty t;
    ASSERT_TRUE(t.start([&] { execBvtc({"loop", "-password=" + std::string(PASSWORD)}); }));
    ASSERT_TRUE(t.waitFor("bvtc> ")) << t.screen();
    // The password the program was started with is gone from its arguments.
    std::string cmdline = slurpFile("/proc/" + std::to_string(t.pid()) + "/cmdline");
    EXPECT_TRUE(has(cmdline, "-password=")) << "the option itself stays";
    EXPECT_FALSE(has(cmdline, PASSWORD)) << cmdline;
    size_t at = t.screen().size();
    t.type("selective " + a + "\r");
    ASSERT_TRUE(t.waitFor("finished successfully", at)) << t.screen();
    ASSERT_TRUE(t.waitFor("bvtc> ", at)) << t.screen();
    t.type("quit\r");
    EXPECT_EQ(t.finish(), 0) << t.screen();
    EXPECT_NE(storedNamed("/a.txt", false), nullptr);
}

TEST_F(BvtcProcTest, ASignalAtTheLoopPromptEndsTheProgramWith255)
{
    start();
    for (int sig : {SIGTERM, SIGHUP}) {
        Pty t;
        ASSERT_TRUE(t.start([&] { execBvtc({"loop"}); }));
        ASSERT_TRUE(t.waitFor("bvtc> ")) << t.screen();
        kill(t.pid(), sig);
        EXPECT_EQ(t.finish(), 255) << sig << t.screen();
        EXPECT_TRUE(has(t.screen(), "was interrupted")) << t.screen(); // 11159
    }
}

TEST_F(BvtcProcTest, AnInterruptDuringAnIncrementalEndsItCleanly)
{
    // The server falls silent at each BackIns for far longer than the test
    // runs: the signal lands mid-run, while the client waits for it.
    cfg_.faults.push_back({V_BACKINS, {standin::FaultKind::Delay, 60000, {}, 0}});
    start("  COMMRESTARTDURATION 0\n");
    constexpr int FILES = 30;
    for (int i = 0; i < FILES; ++i)
        file("f" + std::to_string(i) + ".txt", std::string(1000 + i, 'x'));
    for (int sig : {SIGINT, SIGTERM}) {
        Pty t;
        ASSERT_TRUE(t.start([&] { execBvtc({"incremental", data() + "/"}); }));
        ASSERT_TRUE(t.waitFor("[Sent]")) << t.screen();
        auto sent = std::chrono::steady_clock::now();
        kill(t.pid(), sig);
        EXPECT_EQ(t.finish(), 255) << t.screen();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << "ends promptly, the server silent";
        EXPECT_TRUE(has(t.screen(), "was interrupted")) << t.screen();
        EXPECT_TRUE(has(t.screen(), "Total number of objects inspected")) << "the statistics so far";
        struct termios modes {};
        ASSERT_EQ(tcgetattr(t.master(), &modes), 0);
        EXPECT_TRUE((modes.c_lflag & ECHO) && (modes.c_lflag & ICANON)) << "the terminal as it was";
    }
    // Only whole committed transactions: every stored file has its data.
    size_t files = 0;
    for (const auto& o : stored()) {
        if (o.archive || o.ll.rfind("f", 0) != 0)
            continue;
        ++files;
        EXPECT_FALSE(standin::objStore(*srv_).data(o.id).empty()) << o.ll;
    }
    EXPECT_LT(files, (size_t)FILES) << "both runs were cut short";
}

TEST_F(BvtcProcTest, QuietShowsOnlyFailuresVerboseEveryObject)
{
    // Files bound to a class without a backup copy group fail one by one.
    standin::SvMgmtClass noBackup = standardClass();
    noBackup.name = "NOBACK";
    noBackup.id = 2;
    noBackup.hasBackup = false;
    cfg_.policySets[0].classes.push_back(noBackup);
    start("  INCLUDE " + data() + "/nb* NOBACK\n");
    file("good.txt", "fine");
    file("nb.txt", "no group");
    Result quiet = run({"selective", data() + "/*", "-quiet"});
    EXPECT_EQ(quiet.status, 4) << quiet.out << quiet.err;
    EXPECT_FALSE(has(quiet.out, "Normal File-->")) << quiet.out;
    EXPECT_TRUE(has(quiet.out, "nb.txt' failed")) << quiet.out; // 1228
    EXPECT_FALSE(has(quiet.out, "good.txt")) << quiet.out;
    EXPECT_TRUE(has(quiet.err, "finished with failures")) << quiet.err; // 1804
    EXPECT_EQ(statLine(quiet.out, "failed"), "1") << "counted all the same";

    Result verbose = run({"selective", data() + "/*"});
    EXPECT_EQ(verbose.status, 4);
    EXPECT_TRUE(has(verbose.out, "good.txt [Sent]")) << verbose.out;
    EXPECT_TRUE(has(verbose.out, "nb.txt' failed")) << verbose.out;
    EXPECT_NE(storedNamed("/good.txt", false), nullptr);
    EXPECT_EQ(storedNamed("/nb.txt", false), nullptr);
}

} // namespace
