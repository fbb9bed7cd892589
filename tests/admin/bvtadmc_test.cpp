// bvtadmc as a process against the stand-in: the command line and its
// errors, the password kept out of the process's command line, the trace and
// the error log, the output file and quiet mode, exit statuses, interrupts,
// the login prompts on a pseudo-terminal, console and mount mode.
#include <fcntl.h>

#include "admin/kxadm.h"
#include "tests/admin/admkit.h"

using namespace admtest;
using namespace standin;

class BvtadmcTest : public AdmFixture {};

TEST_F(BvtadmcTest, CommandLineErrorsEndWithTheirStatus)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool signOn;
        const char* shown;
        int status;
    } cases[] = {
        {"command in console mode", {"-consolemode", "query", "text"}, true, "GRZ8018E", 10},
        {"command in mount mode", {"-mountmode", "query", "text"}, true, "GRZ8036E", 10},
        {"command without id", {"query", "text"}, false, "GRZ8019E", 11},
        {"argument over 1000", {std::string("-x") + std::string(1001, 'a')}, true, "GRZ8016E", 8},
        // Below its minimum abbreviation an administrative option is passed
        // on as a client option, which the options layer refuses.
        {"short abbreviation", {"-co"}, true, "GRZ8017E", 9},
        {"the language option", {"-lang=de_DE"}, true, "GRZ8017E", 9},
        {"client option with slash", {"/editor=no"}, true, "GRZ8017E", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcRun r = run(c.args, "", c.signOn);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, c.shown)) << r.out;
        EXPECT_TRUE(has(r.out, "GRZ8009E")) << r.out;
    }
    // A client option in its "-" form is taken.
    ProcRun r = run({"-editor=no", "query", "text"});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(BvtadmcTest, CommandModeSendsOneCommandWithCommitAndNoConfirmation)
{
    ProcRun r = run({"query", "values"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "alpha")) << r.out;
    EXPECT_TRUE(has(r.out, "GRZ8003I 2 rows")) << r.out;
    std::vector<AdmLogEntry> log = script().log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "query values"); // deciphered by the stand-in
    EXPECT_EQ(log[0].commit, 1);
    EXPECT_EQ(log[0].confirm, 0);
}

TEST_F(BvtadmcTest, ThePasswordLeavesTheCommandLineTraceAndErrorLog)
{
    srv_->setFault(240, Fault{FaultKind::Delay, 20000, {}, 0});
    std::string trace = dir_ + "/trace.txt";
    std::string seenCmdline;
    pid_t pid = 0;
    ProcRun r = run({"-traceflags=all", "-tracefile=" + trace, "query", "text"}, "", true, &pid, [&](pid_t p) {
        // Once the command is on its way the program waits for the reply.
        for (int i = 0; i < 1000 && !has(readFile(dir_ + "/stdout"), "query text"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seenCmdline = readFile("/proc/" + std::to_string(p) + "/cmdline");
        kill(p, SIGINT);
    });
    EXPECT_TRUE(has(seenCmdline, "-id=BOSS")) << seenCmdline;
    EXPECT_FALSE(has(seenCmdline, PASSWORD)) << seenCmdline;
    // The interrupt ends the wait: 11281, 8035 and the largest rc so far.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "GRZ8035I")) << r.out;
    std::string traced = readFile(trace);
    EXPECT_FALSE(traced.empty());
    EXPECT_TRUE(has(traced, "cuAdmCmd:  query text")) << traced.substr(0, 2000);
    EXPECT_FALSE(has(traced, PASSWORD));
    EXPECT_FALSE(has(r.out + r.err, PASSWORD));
    EXPECT_FALSE(has(readFile(dir_ + "/error.log"), PASSWORD));
}

TEST_F(BvtadmcTest, ANodeOrAdministratorPasswordInACommandIsShownMasked)
{
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"register node n1 secret1 contact=x", "register node n1 **** contact=x"},
        {"REG ADMIN a1 secret1", "REG ADMIN a1 ****"},
        {"upd n n1 secret1", "upd n n1 ****"},
        {"update admin a1", "update admin a1"},
        {"query node n1 secret1", "query node n1 secret1"},
        {"update filespace n1 secret1", "update filespace n1 secret1"},
    };
    for (const Case& c : cases) {
        char out[ADM_CMD_SIZE];
        admMaskCommand(c.text, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.text;
    }

    // The reply is held back so that the process is still there to be read.
    srv_->setFault(240, Fault{FaultKind::Delay, 20000, {}, 0});
    std::string trace = dir_ + "/trace.txt";
    std::string seenCmdline;
    ProcRun r = run({"-traceflags=all", "-tracefile=" + trace, "register", "node", "n1", "nodesecret7"}, "", true,
                    nullptr, [&](pid_t p) {
                        for (int i = 0; i < 1000 && !has(readFile(dir_ + "/stdout"), "register node"); ++i)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        seenCmdline = readFile("/proc/" + std::to_string(p) + "/cmdline");
                        kill(p, SIGINT);
                    });
    EXPECT_TRUE(has(seenCmdline, "register")) << seenCmdline;
    EXPECT_FALSE(has(seenCmdline, "nodesecret7")) << seenCmdline;
    EXPECT_TRUE(has(r.out, "register node n1 ****")) << r.out;
    std::string traced = readFile(trace);
    EXPECT_TRUE(has(traced, "cuAdmCmd:  register node n1 ****")) << traced.substr(0, 2000);
    for (const std::string& where : {r.out + r.err, traced, readFile(dir_ + "/error.log")})
        EXPECT_FALSE(has(where, "nodesecret7"));

    // The server gets the command as typed.
    srv_->clearFaults();
    script().setReply("update admin a1 adminsecret8", admrec::end(0, 0));
    r = run({"update", "admin", "a1", "adminsecret8"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(commands().empty()) << r.out;
    EXPECT_EQ(commands().back(), "update admin a1 adminsecret8");
    EXPECT_TRUE(has(r.out, "update admin a1 ****")) << r.out;
    EXPECT_FALSE(has(r.out + r.err, "adminsecret8")) << r.out;
}

TEST_F(BvtadmcTest, OutputFileQuietModeAndAFailingOutputFile)
{
    std::string file = dir_ + "/out.txt";
    ProcRun r = run({"-outfile=" + file, "query", "values"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(r.out, "alpha")) << r.out; // command mode: only the file
    EXPECT_TRUE(has(readFile(file), "alpha"));

    // Quiet: no reply and no message on standard output (the sign-on's own
    // lines come from the login dialogue).
    r = run({"-quiet", "query", "values"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(r.out, "alpha")) << r.out;
    EXPECT_FALSE(has(r.out, "GRZ8002I")) << r.out;
    size_t sent = commands().size();

    // Interactive: 8022, the run goes on, and 8 is the starting maxrc.
    r = run({"-outfile=" + dir_ + "/no/such/dir/out.txt"}, "query text\n");
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_TRUE(has(r.out, "GRZ8020E")) << r.out;
    EXPECT_TRUE(has(r.out, "GRZ8022W")) << r.out;
    EXPECT_EQ(commands().size(), sent + 1);
    // Command mode: 8021 and status 8, nothing sent.
    r = run({"-outfile=" + dir_ + "/no/such/dir/out.txt", "query", "text"});
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_TRUE(has(r.out, "GRZ8021E")) << r.out;
    EXPECT_EQ(commands().size(), sent + 1);
}

TEST_F(BvtadmcTest, ExitStatusIsTheLargestCodeMappedToEightBits)
{
    script().setReply("CODE 12", admrec::end(12, 0));
    script().setReply("CODE 256", admrec::end(256, 0));
    script().setFault("DROPPED", AdmFault::DropMidReply);
    struct Case {
        const char* command;
        int status;
    } cases[] = {{"code 12", 12}, {"code 256", 255}, {"dropped query text", 206}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> args;
        std::istringstream words(c.command);
        for (std::string w; words >> w;)
            args.push_back(w);
        ProcRun r = run(args);
        EXPECT_EQ(r.status, c.status) << r.out;
    }
}

TEST_F(BvtadmcTest, ConsoleAndMountModeShowTheServersStream)
{
    script().setConsoleStream([] {
        std::vector<u8> s = admrec::text("console line~");
        admrec::add(s, admrec::end(0, 0));
        return s;
    }());
    ProcRun r = run({"-consolemode"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "console line")) << r.out;
    r = run({"-mountmode"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Mount requests follow.")) << r.out;
    EXPECT_TRUE(commands().empty());
}

// A command on the command line needs both the id and the password; the
// prompts belong to interactive runs.
TEST_F(BvtadmcTest, TheIdOptionStopsTheIdPromptAndThePasswordIsAskedWithoutEcho)
{
    ProcRun r = runOnPty({"-id=boss", "-editor=no"},
                         {{"Enter your password:", std::string(PASSWORD) + "\n"}, {"bvtadmc> ", "query text\n"},
                          {"everything is running", ""}, {"bvtadmc> ", "quit\n"}},
                         false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(has(r.out, "administrator id")) << r.out;
    EXPECT_FALSE(has(r.out, PASSWORD)) << r.out;

    r = runOnPty({"-editor=no"},
                 {{"Enter your administrator id:", "boss\n"}, {"Enter your password:", "s3cret\n"},
                  {"bvtadmc> ", "quit\n"}},
                 false);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(BvtadmcTest, WithoutATerminalNoPasswordIsAskedAndNothingIsShown)
{
    ProcRun r = run({"-id=boss"}, "query text\n", false);
    EXPECT_EQ(r.status, 137) << r.out;
    // No prompt; the session layer's wrong-password note (1051) is shown
    // whether or not a prompt is possible.
    EXPECT_FALSE(has(r.out + r.err, "Enter your password")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "GRZ8023E")) << r.out;
    EXPECT_TRUE(commands().empty());
}

TEST_F(BvtadmcTest, AnInterruptAtTheLineEditorsPromptDoesNotEndTheProgram)
{
    ProcRun r = runOnPty({"-editor=yes"}, {{"bvtadmc> ", ""}, {"", "", SIGINT, true}, {"", "query text\r"},
                                       {"everything is running", ""}, {"bvtadmc> ", "quit\r"}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(has(r.out, "GRZ8035I")) << r.out;
    EXPECT_EQ(commands().size(), 1u);
}

TEST_F(BvtadmcTest, CAtThePagePromptStopsOneReplyOnly)
{
    std::vector<u8> many;
    for (int i = 0; i < 30; ++i)
        admrec::add(many, admrec::text("line " + std::to_string(i) + "~"));
    admrec::add(many, admrec::end(0, 0));
    script().setReply("MANY", many);
    ProcRun r = runOnPty({"-editor=no"}, {{"bvtadmc> ", "many\n"},
                                      {"more...", "c\n"},
                                      {"bvtadmc> ", "query text\n"},
                                      {"everything is running", ""},
                                      {"bvtadmc> ", "quit\n"}},
                     true, 12);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "line 9")) << r.out;
    EXPECT_FALSE(has(r.out, "line 29")) << r.out;
    EXPECT_TRUE(has(r.out, "The rest of the output is not shown")) << r.out;
}
