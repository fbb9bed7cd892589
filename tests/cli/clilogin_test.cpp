// Login dialogues of the backup-archive client: the node-name dialogue, the
// messages by sub-code, the session particulars and the connection
// information on redirected standard streams, and the password dialogues on
// a pseudo-terminal that is the child's controlling terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/clilogin.h"
#include "runtime/nlmsg.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"
#include "tests/support/testpty.h"

using clitest::has;
using clitest::withConsole;

namespace {

// Gives each test its own started TestCore. The expected texts come from nlmessage and the
// dialogues run against the same core, so both belong between start and stop. A child made by
// runOnPty inherits the started core through the fork.
class Login : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core_.start("clilogin")); }
    void TearDown() override { core_.stop(); }
    TestCore core_;
};

// Expected output is built from message numbers and inserts instead of literal wording. The tests
// therefore pin which message appears and with what inserts, and a reworded message does not break
// them.
std::string text(u32 msg) { return nlmessage(msg); }
std::string text(u32 msg, const char* insert) { return nlmessage(msg, insert); }

TEST_F(Login, NodeNameIsShownOrAskedAndUpperCased)
{
    char node[LOGIN_TEXT_SIZE] = "KNOWN";
    LoginLogonRecord rec{};
    rec.nodeName = node;
    rec.nodeNameCapacity = LOGIN_TEXT_CAPACITY;
    int rc = -1;
    // A name already in the buffer is shown on standard output. The empty standard error checked
    // below proves that no prompt came up, even though a line of input was waiting.
    ConsoleRun shown = withConsole("ignored\n", [&] { rc = cliLoginCallback(LOGIN_REQ_LOGON, &rec); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(has(shown.out, text(11084, "KNOWN"))) << shown.out;
    EXPECT_EQ(shown.err, "");

    // The record still points at this buffer, so clearing its first byte is enough to turn the
    // same request from showing the name into asking for it. The prompt is expected on standard
    // error, which keeps it out of redirected output.
    node[0] = '\0';
    ConsoleRun asked = withConsole("mynode\n", [&] { rc = cliLoginCallback(LOGIN_REQ_LOGON, &rec); });
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(node, "MYNODE");
    EXPECT_TRUE(has(asked.err, text(11083))) << asked.err;

    // A longer line is cut at 64 characters and its rest does not stay
    // behind as the next input.
    node[0] = '\0';
    std::string line(100, 'x');
    // Of the 100 characters 64 are kept, so 36 must be thrown away. Had they stayed in the input,
    // this buffer would receive "xxxxxxx" instead of "next\n".
    char next[8] = {};
    withConsole(line + "\nnext\n", [&] {
        cliLoginCallback(LOGIN_REQ_LOGON, &rec);
        // Must run inside the lambda: withConsole purges stdin and puts the old descriptor back as
        // soon as the lambda returns, after which leftover input could no longer be seen.
        if (std::fgets(next, sizeof next, stdin) == nullptr)
            next[0] = '\0';
    });
    EXPECT_EQ(std::string(node), std::string(LOGIN_TEXT_CAPACITY, 'X'));
    EXPECT_STREQ(next, "next\n");
}

TEST_F(Login, MessagesBySubCode)
{
    // One sub-code and the messages it must print, in order. An empty list demands silence, and
    // the call must still return 0, as for the sub-code 99.
    struct Case {
        u16 subCode;
        std::vector<u32> msgs;
    };
    const Case cases[] = {
        {LOGIN_MSG_MAY_NOT_REGISTER, {1801, 1507}},
        {LOGIN_MSG_REGISTRATION_FAILED, {1801}},
        {3, {}},
        {LOGIN_MSG_CHANGE_FAILED, {11312}},
        {LOGIN_MSG_CHANGED, {11313}},
        {LOGIN_MSG_CHANGED_NO_AUTH, {1144}},
        {LOGIN_MSG_OPENING, {}},
        {LOGIN_MSG_WRONG_PASSWORD, {}}, // standard input is no terminal: no prompt possible
        {11, {1502}},
        {12, {1503}},
        {LOGIN_MSG_MAY_NOT_CHANGE, {1507}},
        {99, {}},
    };
    for (const Case& c : cases) {
        LoginMessageRecord rec{};
        rec.nodeName = "NODE";
        rec.subCode = c.subCode;
        int rc = -1;
        ConsoleRun run = withConsole("", [&] { rc = cliLoginCallback(LOGIN_REQ_MESSAGE, &rec); });
        EXPECT_EQ(rc, 0);
        std::string want;
        for (u32 m : c.msgs)
            want += text(m);
        // The whole stream is compared, so an extra message, a missing one or a changed order
        // fails. LOGIN_MSG_MAY_NOT_REGISTER, for instance, must give 1801 directly followed by
        // 1507.
        EXPECT_EQ(run.err, want) << "sub-code " << c.subCode;
        EXPECT_EQ(run.out, "") << "sub-code " << c.subCode;
    }
    // Kept out of the table because its message takes the file name as an insert, while the
    // table's messages are looked up without one.
    LoginMessageRecord file{};
    file.subCode = LOGIN_MSG_FILE_NOT_WRITTEN;
    file.fileName = "/etc/pw.file";
    ConsoleRun run = withConsole("", [&] { cliLoginCallback(LOGIN_REQ_MESSAGE, &file); });
    EXPECT_EQ(run.err, text(1834, "/etc/pw.file"));
}

TEST_F(Login, SessionParticularsOnlyAfterASignOn)
{
    LoginLoggedOnRecord rec{};
    rec.serverName = "SRV1";
    rec.serverText = "Stand-in";
    rec.version = 3;
    rec.release = 1;
    rec.level = 2;
    rec.sublevel = 4;
    struct Case {
        u32 kind;
        u8 compression;
        bool shown;
        bool forcedOn;
        bool forcedOff;
    };
    // Only kind 1 prints the particulars. Within it, compression 0 adds no line, 1 adds message
    // 11114 and 2 adds 11115. The kind 2 row has compression 1 and must still print nothing, so
    // the kind is decided before the compression.
    const Case cases[] = {{1, 0, true, false, false}, {1, 1, true, true, false}, {1, 2, true, false, true},
                          {2, 1, false, false, false}, {0, 0, false, false, false}};
    for (const Case& c : cases) {
        rec.first = c.kind;
        rec.compression = c.compression;
        ConsoleRun run = withConsole("", [&] { EXPECT_EQ(cliLoginCallback(LOGIN_REQ_LOGGED_ON, &rec), 0); });
        EXPECT_EQ(run.err, "");
        if (!c.shown) {
            EXPECT_EQ(run.out, "") << "kind " << c.kind;
            continue;
        }
        EXPECT_TRUE(has(run.out, nlmessage(11110, "SRV1", "Stand-in"))) << run.out;
        EXPECT_TRUE(has(run.out, nlmessage(11111, 3, 1, 2, 4))) << run.out;
        EXPECT_EQ(has(run.out, text(11114)), c.forcedOn) << (int)c.compression;
        EXPECT_EQ(has(run.out, text(11115)), c.forcedOff) << (int)c.compression;
    }
}

TEST_F(Login, ConnectionInformationShowsRootForTheDefaultOwner)
{
    // The slots are not printed in index order: slot 3, the date, comes out before slots 4 and 5.
    // Slot 7 is the owner, and left empty it must appear as "root". Slots 8 and 9 are filled in
    // but have no place in the expected output, so the exact comparison below would catch them
    // being printed.
    const char* texts[LOGIN_CONN_INFO_TEXTS] = {"SRV", "Stand-in", "Version 1", "2024-01-02", "No",
                                                "Yes",  "NODE1",    "",          "ACCNODE",   "ACCOWNER"};
    LoginConnInfoRecord rec{};
    for (int i = 0; i < LOGIN_CONN_INFO_TEXTS; ++i)
        rec.text[i] = texts[i];
    ConsoleRun run = withConsole("", [&] { EXPECT_EQ(cliLoginCallback(LOGIN_REQ_CONNECTION_INFO, &rec), 0); });
    std::string want = text(11370) + text(11360, "SRV") + text(11361, "Stand-in") + text(11362, "Version 1") +
                       text(11365, "2024-01-02") + text(11363, "No") + text(11364, "Yes") + text(11281) +
                       text(11366, "NODE1") + text(11368, "root") + text(11281);
    EXPECT_EQ(run.out, want);

    rec.text[7] = "jane";
    ConsoleRun named = withConsole("", [&] { cliLoginCallback(LOGIN_REQ_CONNECTION_INFO, &rec); });
    EXPECT_TRUE(has(named.out, text(11368, "jane"))) << named.out;
}

TEST_F(Login, NoPromptPossibleGivesBadPasswordSilently)
{
    // All buffers start empty, so both requests need an answer that only a prompt could give.
    char pw[LOGIN_TEXT_SIZE] = "";
    char cur[LOGIN_TEXT_SIZE] = "";
    char fresh[LOGIN_TEXT_SIZE] = "";
    LoginPasswordRecord prec{"NODE", pw, LOGIN_TEXT_CAPACITY, nullptr};
    LoginPasswordChangeRecord crec{"NODE", cur, fresh, LOGIN_TEXT_CAPACITY};
    int rc3 = -1, rc4 = -1;
    // Standard input is a file here, not a terminal. A usable line is offered on purpose: the
    // still empty pw afterwards shows that a password is not taken from redirected input.
    ConsoleRun run = withConsole("secret\n", [&] {
        rc3 = cliLoginCallback(LOGIN_REQ_PASSWORD, &prec);
        rc4 = cliLoginCallback(LOGIN_REQ_NEW_PASSWORD, &crec);
    });
    EXPECT_EQ(rc3, RC_BAD_PASSWORD);
    EXPECT_EQ(rc4, RC_BAD_PASSWORD);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_STREQ(pw, "");
}

TEST_F(Login, NewPasswordWithBothGivenAsksNothing)
{
    // With both buffers filled the request succeeds even without a terminal, whereas empty ones
    // give RC_BAD_PASSWORD in the test above. The given values must also come back unchanged.
    char cur[LOGIN_TEXT_SIZE] = "OLDPW";
    char fresh[LOGIN_TEXT_SIZE] = "NEWPW";
    LoginPasswordChangeRecord rec{"NODE", cur, fresh, LOGIN_TEXT_CAPACITY};
    int rc = -1;
    ConsoleRun run = withConsole("", [&] { rc = cliLoginCallback(LOGIN_REQ_NEW_PASSWORD, &rec); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_STREQ(cur, "OLDPW");
    EXPECT_STREQ(fresh, "NEWPW");
}

// ---- On a pseudo-terminal ----

struct PtyResult {
    std::string report; // what the child wrote to the report pipe
    std::string screen; // everything the terminal showed
};

// Runs body in a child whose controlling terminal and standard streams are
// a new pty, types each of the first hiddenLines lines of input once the
// child has switched echo off (the rest once it has gone quiet), and
// collects the child's report and the screen.
PtyResult runOnPty(const std::string& input, std::string (*body)(), size_t hiddenLines = SIZE_MAX)
{
    PtyResult res;
    // The child's result travels on its own pipe because it contains the password. Written to the
    // terminal, it would land in the screen text and break the checks that no password was shown.
    int report[2];
    if (pipe(report) != 0)
        return res;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        close(report[0]);
        std::string line = body() + "\n";
        // The child leaves through _exit so that it neither runs the test program's exit handlers
        // nor flushes stdio buffers copied by the fork.
        if (write(report[1], line.data(), line.size()) < 0)
            _exit(3);
        _exit(0);
    }
    // The parent has to give up its copy of the write end. Otherwise the loop that reads the
    // report would wait forever for an end of file.
    close(report[1]);
    std::string typed;
    char buf[512];
    ssize_t n;
    // Type line by line once the child waits at a prompt.
    size_t at = 0;
    for (size_t line = 0; at < input.size(); ++line) {
        // A line typed while echo is still on would be repeated on the screen and look like a
        // password leak. With the default of SIZE_MAX every line waits for this.
        if (line < hiddenLines)
            waitForEchoOff(master);
        struct pollfd pfd {master, POLLIN, 0};
        // Collects output until the terminal has been quiet for 200 ms. For lines past hiddenLines
        // this pause is the only sign that the child is waiting for input.
        while (poll(&pfd, 1, 200) > 0 && (n = read(master, buf, sizeof buf)) > 0)
            res.screen.append(buf, n);
        // Each piece includes its newline, which is what completes a line for the terminal. For
        // "pw1\npw1\n" the first find gives 3, so end is 4, "pw1\n" is sent and the next piece
        // starts at 4. A last line without a newline is sent as it stands.
        size_t end = input.find('\n', at);
        end = end == std::string::npos ? input.size() : end + 1;
        if (write(master, input.data() + at, end - at) < 0)
            break;
        at = end;
    }
    // Ends when the child exits and the last write end closes. A child that died early leaves a
    // short or empty report, which then fails the caller's comparison.
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        res.report.append(buf, n);
    // The last output is fetched before the master is closed, since it could not be read
    // afterwards.
    struct pollfd pfd {master, POLLIN, 0};
    while (poll(&pfd, 1, 100) > 0 && (n = read(master, buf, sizeof buf)) > 0)
        res.screen.append(buf, n);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    close(report[0]);
    // The terminal shows each line end as a carriage return and a newline.
    std::erase(res.screen, '\r');
    return res;
}

size_t count(const std::string& s, const std::string& part)
{
    // The search resumes one character after each hit, so overlapping occurrences count too.
    size_t k = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1))
        ++k;
    return k;
}

TEST_F(Login, PasswordIsReadWithoutEchoAndUpperCased)
{
    PtyResult r = runOnPty("hushhush\n", [] {
        // The old content shows that this request always asks: unlike the change of a password, a
        // filled buffer does not count as an answer.
        char pw[LOGIN_TEXT_SIZE] = "stale";
        LoginPasswordRecord rec{"NODE7", pw, LOGIN_TEXT_CAPACITY, nullptr};
        int rc = cliLoginCallback(LOGIN_REQ_PASSWORD, &rec);
        return std::to_string(rc) + " " + pw;
    });
    EXPECT_EQ(r.report, "0 HUSHHUSH\n");
    EXPECT_TRUE(has(r.screen, "NODE7")) << r.screen;
    EXPECT_FALSE(has(r.screen, "hushhush")) << "the password was echoed";
    EXPECT_FALSE(has(r.screen, "HUSHHUSH")) << "the password was shown";

    // An empty entry must also wipe the buffer. The brackets make the empty result visible in the
    // report, where "stale" would otherwise have survived.
    PtyResult empty = runOnPty("\n", [] {
        char pw[LOGIN_TEXT_SIZE] = "stale";
        return std::to_string(DoPassword("NODE7", pw, LOGIN_TEXT_CAPACITY)) + " [" + pw + "]";
    });
    EXPECT_EQ(empty.report, "137 []\n");
}

TEST_F(Login, NewPasswordIsAskedAgainUntilBothEntriesAgree)
{
    // A mismatch, then two empty entries, then an agreed password.
    PtyResult r = runOnPty("first\nother\n\n\nagreed\nAgreed\n", [] {
        // Six lines make three rounds of two entries. The prompt 11345 must therefore appear three
        // times, and the two failed rounds leave one 11311 and one 1051 between them. The last
        // pair differs only in case and still agrees, because case does not count in a password.
        char pw[LOGIN_TEXT_SIZE] = "";
        int rc = GetNewPassword(pw, LOGIN_TEXT_CAPACITY, 11345);
        return std::to_string(rc) + " " + pw;
    });
    EXPECT_EQ(r.report, "0 AGREED\n");
    EXPECT_EQ(count(r.screen, text(11345)), 3u) << r.screen;
    EXPECT_EQ(count(r.screen, text(11311)), 1u) << r.screen;
    EXPECT_EQ(count(r.screen, text(1051)), 1u) << r.screen;
    for (const char* secret : {"first", "other", "agreed", "Agreed", "AGREED"})
        EXPECT_FALSE(has(r.screen, secret)) << secret << " was shown";
}

TEST_F(Login, ExpiredPasswordAsksTheOldThenTheNewOne)
{
    // The old password is asked for once and the new one twice, in that order. Different words for
    // old and new make a swap of the two buffers show in the report.
    PtyResult r = runOnPty("oldone\nnewone\nnewone\n", [] {
        char cur[LOGIN_TEXT_SIZE] = "";
        char fresh[LOGIN_TEXT_SIZE] = "";
        LoginPasswordChangeRecord rec{"NODE", cur, fresh, LOGIN_TEXT_CAPACITY};
        int rc = cliLoginCallback(LOGIN_REQ_PASSWORD_EXPIRED, &rec);
        return std::to_string(rc) + " " + cur + " " + fresh;
    });
    EXPECT_EQ(r.report, "0 OLDONE NEWONE\n");
    EXPECT_TRUE(has(r.screen, text(11344))) << r.screen;
}

TEST_F(Login, OpenRegistrationTakesThePasswordAndTheContact)
{
    // Only the first two lines are typed with echo off, hence the 2 at the end. The contact is
    // ordinary visible input, and it keeps its case and punctuation while the password is
    // upper-cased.
    PtyResult r = runOnPty(
        "pw1\npw1\nJane Doe, 555-0100\n",
        [] {
            char pw[LOGIN_TEXT_SIZE] = "";
            char contact[LOGIN_CONTACT_SIZE] = "";
            LoginOpenRegRecord rec{"NEWNODE", pw, LOGIN_TEXT_CAPACITY, contact, LOGIN_CONTACT_CAPACITY};
            int rc = cliLoginCallback(LOGIN_REQ_OPEN_REGISTRATION, &rec);
            return std::to_string(rc) + " " + pw + " [" + contact + "]";
        },
        2);
    EXPECT_EQ(r.report, "0 PW1 [Jane Doe, 555-0100]\n");
    EXPECT_TRUE(has(r.screen, text(11329, "NEWNODE"))) << r.screen;
    EXPECT_TRUE(has(r.screen, text(11087))) << r.screen;

    // A record without a contact buffer must finish after the two password entries, and no third
    // line is typed for it.
    PtyResult admin = runOnPty("adm\nadm\n", [] {
        char pw[LOGIN_TEXT_SIZE] = "";
        LoginOpenRegRecord rec{"ADMIN", pw, LOGIN_TEXT_CAPACITY, nullptr, 0};
        int rc = cliLoginCallback(LOGIN_REQ_OPEN_REGISTRATION, &rec);
        return std::to_string(rc) + " " + pw;
    });
    EXPECT_EQ(admin.report, "0 ADM\n");
    EXPECT_FALSE(has(admin.screen, text(11087))) << admin.screen;
}

} // namespace
