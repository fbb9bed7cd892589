// Prompt functions and the mount dialogue: replies matched by the position
// of the prompt's reply letters, the number check, the answer reader, and the
// console layer's no-echo password read over a pseudo-terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cli/bvcmount.h"
#include "cli/clcutil.h"
#include "cli/clutlunx.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"
#include "tests/support/testpty.h"

using clitest::has;
using clitest::withConsole;

namespace {

class Prompts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core_.start("clcprompt")); }
    void TearDown() override { core_.stop(); }
    TestCore core_;
};

// A positive want is the 1-based place of the matched letter. A number typed where "#" is allowed
// comes back negated, so "12" gives -12 and can't be taken for a position; "0" stays 0, below the
// first position. The CLC_ constants cover free replies and the end of input.
struct ReplyCase {
    const char* letters;
    const char* input;
    int want;
    int refusals; // times the refusal message was shown
};

TEST_F(Prompts, RepliesMatchByLetterPosition)
{
    const ReplyCase cases[] = {
        {"YN", "yes\n", 1, 0},
        {"YN", "  n\n", 2, 0},
        {"YN", "x\nN\n", 2, 1},
        {"YN", "\nY\n", 1, 1},           // empty reply refused without a newline letter
        {"YN\n", "\n", 3, 0},            // ... and its position with one
        {"YN#", "12\n", -12, 0},
        {"YN#", "0\n", 0, 0},
        {"YN#", "12a\nY\n", 1, 1},
        {"YN#", "99999999999\nN\n", 2, 1}, // does not fit 32 bits: refused, not cut
        {"YN*", "x\n", 'x' + CLC_ANY_REPLY_BASE, 0},
        {"YN*", "n\n", 2, 0},            // a letter before "*" wins
        {"yn", "Y\n", 1, 0},             // letters are upper-cased
        {"YN", "", CLC_RESP_END_OF_INPUT, 0},
        {"YN", "q\nq\n", CLC_RESP_END_OF_INPUT, 2},
    };
    for (const ReplyCase& c : cases) {
        int got = 0;
        ConsoleRun run = withConsole(c.input, [&] { got = clcMatchReply(c.letters); });
        EXPECT_EQ(got, c.want) << "letters '" << c.letters << "' input '" << c.input << "'";
        size_t shown = 0;
        for (size_t p = run.out.find("answer with"); p != std::string::npos; p = run.out.find("answer with", p + 1))
            ++shown;
        EXPECT_EQ(shown, (size_t)c.refusals) << "input '" << c.input << "'";
    }
}

TEST_F(Prompts, RefusalListsTheLettersAndNamesTheEmptyReply)
{
    ConsoleRun run = withConsole("x\n", [] { clcMatchReply("YN\n"); });
    EXPECT_TRUE(has(run.out, "Y, N, Enter")) << run.out;
}

TEST_F(Prompts, YesNoPromptUsesTheCatalogLetters)
{
    // The seeds are not valid answers. End of input gives 0, the same as no, so a closed console
    // doesn't count as consent.
    int yes = -1, no = -1, eof = -1;
    withConsole("y\n", [&] { yes = PromptYN(); });
    withConsole("n\n", [&] { no = PromptYN(); });
    withConsole("", [&] { eof = PromptYN(); });
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(no, 0);
    EXPECT_EQ(eof, 0);
}

TEST(Num2Int, WholeNonNegativeNumbersOnly)
{
    struct {
        const char* text;
        int rc;
        i32 value;
    } cases[] = {
        {"0", 0, 0},          {"42", 0, 42},   {"2147483647", 0, 2147483647},
        {"2147483648", 1, 0}, {"12a", 1, 12},  {"", 1, 0},
        {"-3", 1, 0},         {" 7", 1, 0},
    };
    for (const auto& c : cases) {
        i32 v = -99;
        EXPECT_EQ(Num2Int(c.text, &v), c.rc) << c.text;
        // "12a" is refused yet leaves the 12 read before the letter in the output, so its value is
        // checked too. Refused rows with value 0 are not compared; for them only the return code
        // counts.
        if (c.rc == 0 || c.value != 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(ReadAnswer, CutsToMaxAndDropsTheRestOfALongLine)
{
    std::string longLine(200, 'a');
    char first[6] = {}, second[6] = {};
    int rc1 = 9, rc2 = 9, rc3 = 9;
    withConsole("   hello world\n" + longLine + "\n", [&] {
        rc1 = ReadAnswer(first, 5);
        rc2 = ReadAnswer(second, 5);
        char third[6];
        rc3 = ReadAnswer(third, 5); // the tail of the long line is gone
    });
    EXPECT_EQ(rc1, 0);
    EXPECT_STREQ(first, "hello");
    EXPECT_EQ(rc2, 0);
    EXPECT_STREQ(second, "aaaaa");
    // The result is -1 for the end of input. Had the other 195 letters stayed queued, this read
    // would have returned 0 with another "aaaaa".
    EXPECT_EQ(rc3, -1);
}

TEST(CharOutput, BackspacesAndCountedStrings)
{
    u8 n = 0;
    ConsoleRun run = withConsole("", [&] {
        // The first argument is the count; with 1 as the second, the step also erases: back,
        // blank, back. The two calls give \b\b and then \b \b.
        doBackSpace(2, 0);
        doBackSpace(1, 1);
        n = putString("abc");
    });
    EXPECT_EQ(run.out, std::string("\b\b\b \babc"));
    EXPECT_EQ(n, 3);
}

TEST_F(Prompts, MountDialogueMapsChoicesAndRefusesTheDisallowed)
{
    // Choices 3 and 4 are accepted only when their flag is set. In the third row both are refused,
    // so the prompt shows three times before 5 is taken, while the menu is printed once. Empty
    // input ends as MOUNT_REPLY_STOP.
    struct {
        const char* input;
        int allowThird, allowFourth;
        int want;
        int prompts;
    } cases[] = {
        {"1\n", 0, 0, MOUNT_REPLY_WAIT, 1},
        {"2\n", 0, 0, MOUNT_REPLY_NO_WAIT, 1},
        {"3\n4\n5\n", 0, 0, MOUNT_REPLY_SKIP_ALL, 3}, // backup: 3 and 4 only repeat the prompt
        {"3\n", 1, 0, MOUNT_REPLY_SKIP_OBJECT, 1},
        {"4\n", 1, 1, MOUNT_REPLY_SKIP_VOLUME, 1},
        {"6\n", 0, 0, MOUNT_REPLY_STOP, 1},
        {"", 1, 1, MOUNT_REPLY_STOP, 1},
    };
    for (const auto& c : cases) {
        int got = 0;
        ConsoleRun run = withConsole(c.input, [&] {
            got = ciDoMountPrompt("/home/a/file", "VOL001", "N/A", c.allowThird, c.allowFourth);
        });
        EXPECT_EQ(got, c.want) << c.input;
        EXPECT_TRUE(has(run.out, "/home/a/file")) << run.out;
        int prompts = 0, menus = 0;
        for (size_t p = run.out.find("Your choice"); p != std::string::npos; p = run.out.find("Your choice", p + 1))
            ++prompts;
        for (size_t p = run.out.find("Choose one"); p != std::string::npos; p = run.out.find("Choose one", p + 1))
            ++menus;
        EXPECT_EQ(prompts, c.prompts) << c.input;
        EXPECT_EQ(menus, 1) << "the menu is shown once";
        EXPECT_EQ(has(run.out, "Skip this object"), c.allowThird == 1);
    }
}

// ---- Password read over a pseudo-terminal ----

volatile sig_atomic_t g_handlerSawEcho = -1;
volatile sig_atomic_t g_handlerWasOurs = -1;

// Records the echo state and the SIGINT handler at the moment it runs, since a look after
// clUtReadPassword returns would not show the order. sigaction with a null second argument only
// queries. Both flags start at -1, which in the report means that this handler did not run.
void programInterruptHandler(int)
{
    struct termios t {};
    g_handlerSawEcho = (tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO)) ? 1 : 0;
    struct sigaction sa {};
    sigaction(SIGINT, nullptr, &sa);
    g_handlerWasOurs = sa.sa_handler == programInterruptHandler ? 1 : 0;
}

// Runs body in a child whose controlling terminal is a new pty, types input
// into the master, and returns the child's report line and the echo seen.
struct PtyResult {
    std::string report;
    std::string screen;
};

PtyResult runOnPty(const std::string& input, void (*body)(int reportFd))
{
    PtyResult res;
    int report[2];
    if (pipe(report) != 0)
        return res;
    int master = -1;
    // forkpty makes the pty the child's controlling terminal and its standard input and output, so
    // a typed \x03 reaches it as SIGINT.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        close(report[0]);
        body(report[1]);
        // _exit skips the exit handlers and buffered output inherited from the test process.
        _exit(0);
    }
    // The read loop below ends only when both copies of the write end are closed, so the parent
    // has to drop its own.
    close(report[1]);
    // Typing earlier would let the terminal echo the input, or deliver the interrupt before the
    // child has its handler in place.
    if (!waitForEchoOff(master)) // the child is at its prompt
        ADD_FAILURE() << "the child never switched echo off";
    if (write(master, input.data(), input.size()) < 0)
        ADD_FAILURE() << "typing failed";
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        res.report.append(buf, n);
    struct pollfd pfd {master, POLLIN, 0};
    while (poll(&pfd, 1, 100) > 0 && (n = read(master, buf, sizeof buf)) > 0)
        res.screen.append(buf, n);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    close(report[0]);
    return res;
}

void reportLine(int fd, const std::string& s)
{
    std::string line = s + "\n";
    // A failed check in the child would not reach the parent's test run, so it just exits and the
    // missing report fails the comparison there.
    if (write(fd, line.data(), line.size()) < 0)
        _exit(3);
}

TEST(Password, LongInputIsCutAndTheRestDropped)
{
    PtyResult r = runOnPty("abcdefghij\nxy\n", [](int fd) {
        char buf[5];
        // The 5-byte buffer holds 4 letters and the terminator, so abcdefghij becomes ABCD, in
        // upper case. Both lines are typed at once: the first read has to drop efghij but leave xy
        // queued, so pending input must not be discarded between the reads.
        int rc1 = clUtReadPassword(buf, sizeof buf);
        std::string first = buf;
        int rc2 = clUtReadPassword(buf, sizeof buf);
        reportLine(fd, std::to_string(rc1) + " " + first + " " + std::to_string(rc2) + " " + buf);
    });
    EXPECT_EQ(r.report, "0 ABCD 0 XY\n");
    EXPECT_FALSE(has(r.screen, "abcdefghij")) << "the password was echoed";
}

TEST(Password, InterruptRestoresEchoAndHandlerBeforeTheProgramHandlerRuns)
{
    // The \x03 arrives with no newline before it, so the interrupt hits in the middle of a line.
    // Once the program's handler has returned, the read still reports 0.
    PtyResult r = runOnPty("sec\x03", [](int fd) {
        struct sigaction sa {};
        sa.sa_handler = programInterruptHandler;
        sigaction(SIGINT, &sa, nullptr);
        char buf[16];
        int rc = clUtReadPassword(buf, sizeof buf);
        reportLine(fd, std::to_string(rc) + " echo=" + std::to_string(g_handlerSawEcho) +
                           " ours=" + std::to_string(g_handlerWasOurs));
    });
    EXPECT_EQ(r.report, "0 echo=1 ours=1\n");
}

} // namespace
