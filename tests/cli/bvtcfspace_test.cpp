// bvtc as a process against the stand-in, signed on for real: QUERY
// FILESPACE and its table (rows, paging, a wide row on a terminal), DELETE
// FILESPACE with its prompts and the server's refusals, CANCEL RESTORE, and
// SET PASSWORD with its operands and with its prompts, which never leave a
// password in the history, the trace or the error log.
// test-label: server
#include <cctype>
#include <cstring>
#include <cwchar>

#include "cli/bvcmain.h"
#include "cli/clcutil.h"
#include "tests/cli/bvtcrun.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"
#include "tests/support/testpty.h"
#include "testserver/svfs.h"
#include "testserver/svrestore.h"

using namespace bvtctest;

namespace {

constexpr u32 V_FSDEL = 178;

// Counts occurrences that do not overlap, since each search resumes behind the last match. The
// part must not be empty, or the search would never advance.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Lets the password checks find a copy whose letters changed case; the text searched for must
// itself be in lower case. The cast to unsigned char is needed because tolower is undefined for
// negative values, which bytes of UTF-8 text can be.
std::string lower(std::string s)
{
    for (char& c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

// The arguments pass through a C variable argument list, so strings must come as c_str(). A result
// longer than 4095 bytes is cut.
template <typename... Args>
std::string printed(const char* format, Args... args)
{
    char buf[4096];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

class BvtcFspace : public BvtcTest {
protected:
    standin::FsScript& spaces() { return standin::fsScript(*srv_); }
    // File spaces of the node, in this order on the server.
    void addSpaces(const std::vector<std::pair<std::string, std::string>>& nameAndType)
    {
        for (const auto& [name, type] : nameAndType) {
            standin::SvFileSpace fs;
            fs.name = name;
            fs.type = type;
            // The fixed date is what row() expects to read back as 03/04/26 05:06:07.
            fs.backComplete = standin::svDate(2026, 3, 4, 5, 6, 7);
            spaces().addFileSpace(NODE, fs);
        }
    }
    bool hasSpace(const std::string& name) { return spaces().fileSpace(NODE, name).has_value(); }
    // True when a command signs on with the password.
    bool signsOnWith(const std::string& password)
    {
        // The query changes nothing and ends with 0 even when the node has no file spaces, so the
        // status depends on the sign-on alone.
        return run({"query", "filespace", "-password=" + password}).status == 0;
    }
};

// The row the table shows for a file space added by addSpaces.
std::string row(int position, const std::string& type, const std::string& name)
{
    // The name starts after 36 characters: 3 for the number, 3 blanks, 8 for the date, 3 blanks, 8
    // for the time, 2 blanks, 6 for the type and 3 blanks. A name shorter than 12 bytes is padded,
    // so "/a" is matched together with ten blanks behind it.
    return printed("%3d   03/04/26   05:06:07  %-6s   %-12s", position, type.c_str(), name.c_str());
}

TEST_F(BvtcFspace, QueryFilespaceListsByNameWithTheNumberOnlyWhenTraced)
{
    start();
    addSpaces({{"/usr", "EXT4"}, {"/home", "XFS"}, {"/a", "NFS"}});
    // addSpaces sets no fsID, so the number is read back from the server.
    u32 usr = spaces().fileSpace(NODE, "/usr")->fsID;
    struct Case {
        std::string traceFlags; // empty: no trace
        bool showsNumber;
    } cases[] = {{"", false}, {"fileops", true}, {"general", true}, {"verbinfo", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traceFlags);
        std::vector<std::string> args = {"query", "filespace"};
        if (!c.traceFlags.empty())
            args.insert(args.end(), {"-traceflags=" + c.traceFlags, "-tracefile=" + dir_ + "/trace.out"});
        Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Last Incr Date")) << r.out;
        // The spaces were added as /usr, /home, /a, so positions 1 to 3 in the opposite order can
        // come only from sorting, not from the server's order.
        size_t a = r.out.find(row(1, "NFS", "/a")), home = r.out.find(row(2, "XFS", "/home")),
               u = r.out.find(row(3, "EXT4", "/usr"));
        ASSERT_NE(a, std::string::npos) << r.out;
        ASSERT_NE(home, std::string::npos) << r.out;
        ASSERT_NE(u, std::string::npos) << r.out;
        EXPECT_TRUE(a < home && home < u) << "sorted by name";
        // The number is looked for directly behind the padded name, and the newline closes it, so
        // an fsID of 1 would not match 12.
        EXPECT_EQ(has(r.out, row(3, "EXT4", "/usr") + " fsID: " + std::to_string(usr) + "\n"), c.showsNumber) << r.out;
    }
}

TEST_F(BvtcFspace, QueryFilespaceOfANodeWithoutFileSpacesSaysSo)
{
    start();
    Result r = run({"query", "filespace"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "GRZ1318I The server holds no file space for node 'NODE1'.")) << r.out;
    EXPECT_FALSE(has(r.out, "Last Incr Date")) << r.out;
}

// Characters of a UTF-8 text; -1 when one is cut.
long characters(const std::string& s)
{
    std::mbstate_t st{};
    long n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        // mbrlen returns -1 for an invalid sequence and -2 for one that the text ends in the
        // middle of; a line cut inside a character shows up as one or the other.
        size_t k = std::mbrlen(s.data() + i, s.size() - i, &st);
        if (k == (size_t)-1 || k == (size_t)-2)
            return -1;
        i += k;
    }
    return n;
}

TEST_F(BvtcFspace, AWideRowIsCutAtCharacterBoundariesOnTheTerminal)
{
    // This locale is for mbrlen in the test process; the bvtc process gets its own through LC_ALL
    // in extraEnv_.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    start();
    // 36 characters before the name, then 151: 187 at width 79.
    std::string name = "/";
    for (int i = 0; i < 120; ++i)
        name += "\xc3\xa9"; // two bytes
    for (int i = 0; i < 30; ++i)
        name += "\xe2\x82\xac"; // three bytes
    addSpaces({{name, "EXT4"}});
    extraEnv_ = {"LC_ALL=C.UTF-8"};
    Pty t;
    ASSERT_TRUE(t.start([&] { execBvtc({"query", "filespace"}); }));
    EXPECT_EQ(t.finish(), 0) << t.screen();
    std::vector<std::string> lines;
    std::string screen = t.screen();
    // The terminal ends lines with a carriage return and a newline. Text behind the last such pair
    // is not collected.
    for (size_t from = 0, nl; (nl = screen.find("\r\n", from)) != std::string::npos; from = nl + 2)
        lines.push_back(screen.substr(from, nl - from));
    size_t first = 0;
    while (first < lines.size() && lines[first].rfind("  1   ", 0) != 0)
        ++first;
    // Keeps the three lines read below within the vector. When no row was found, first equals
    // lines.size() and the test stops here.
    ASSERT_LE(first + 3, lines.size()) << screen;
    std::string whole = row(1, "EXT4", name);
    // 79 + 79 + 29 makes 187. The first line holds the 36 characters, the slash and 42 two-byte
    // ones; the second the other 78 and 1 three-byte one; the third the remaining 29. So one cut
    // falls between two-byte characters and the other between three-byte ones.
    const long expected[] = {79, 79, 29};
    std::string joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(characters(lines[first + i]), expected[i]) << i << ": " << lines[first + i];
        joined += lines[first + i];
    }
    // Joined again, the pieces must equal the row byte for byte, so wrapping may neither drop nor
    // insert anything.
    EXPECT_EQ(joined, whole);
    std::setlocale(LC_CTYPE, "C");
}

TEST_F(BvtcFspace, TheTablePagesItselfAtTheScrollPrompt)
{
    start();
    writeUserOptions("SCROLLPROMPT YES\nSCROLLLINES 3\n");
    std::vector<std::pair<std::string, std::string>> eight;
    for (int i = 1; i <= 8; ++i)
        eight.push_back({"/fs" + std::to_string(i), "EXT4"});
    addSpaces(eight);
    // Eight rows at three per page would stop after rows 3 and 6. Enter prints the header again
    // with the next three rows, hence 6 rows, 2 prompts and 2 headers. With "c" the other five
    // rows follow under one more header and no second prompt.
    struct Case {
        const char* name;
        std::string input;
        int rowsShown;
        size_t prompts;
        size_t headers;
    } cases[] = {
        {"stop at the first prompt", "q\n", 3, 1, 1},
        {"go on once, then stop", "\nq\n", 6, 2, 2},
        {"no further prompts", "c\n", 8, 1, 2},
        {"end of input stops", "", 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run({"query", "filespace"}, c.input);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Checks every row both ways: those up to rowsShown must appear and the later ones must
        // not.
        for (int i = 1; i <= 8; ++i)
            EXPECT_EQ(has(r.out, row(i, "EXT4", "/fs" + std::to_string(i))), i <= c.rowsShown) << i << "\n" << r.out;
        EXPECT_EQ(count(r.out, "Press Enter to go on"), c.prompts) << r.out;
        EXPECT_EQ(count(r.out, "Last Incr Date"), c.headers) << r.out;
        EXPECT_EQ(has(r.out, "No further prompts"), c.input == "c\n") << r.out;
    }
}

TEST_F(BvtcFspace, DeleteFilespaceAsksWhichAndConfirms)
{
    start();
    // The answers refer to the sorted table, so 1 is /alpha and 2 is /beta although they are added
    // the other way round. Leaving at the number prompt ends with 1, while declining the
    // confirmation ends with 0. A refusal by the server ends with its reason, 20 or 27. A number
    // outside the list prints the table again, hence two tables.
    struct Case {
        const char* name;
        std::string input;
        u8 abortReason;     // the server's refusal of FSDel; 0 none
        int status;
        const char* deleted; // the file space gone afterwards, or null
        std::vector<std::string> messages;
        size_t tables;
    } cases[] = {
        {"not a listed number", "3\nq\n", 0, 1, nullptr, {"GRZ1118E", "GRZ1074I"}, 2},
        {"zero is not listed", "0\n2\ny\n", 0, 0, "/beta", {"GRZ1118E", "GRZ1121I"}, 2},
        {"quit", "q\n", 0, 1, nullptr, {"GRZ1074I"}, 1},
        {"end of input at the number", "", 0, 1, nullptr, {"GRZ1074I"}, 1},
        {"not confirmed", "2\nn\n", 0, 0, nullptr, {"'/beta' and every backup version", "GRZ1074I"}, 1},
        {"end of input at the confirmation", "2\n", 0, 0, nullptr, {"GRZ1074I"}, 1},
        {"confirmed", "2\ny\n", 0, 0, "/beta",
         {"GRZ1119I Deleting the file space '/beta'", "GRZ1121I The file space '/beta' is deleted."}, 1},
        {"in use", "1\ny\n", 20, 20, nullptr,
         {"GRZ1120E The file space '/alpha' was not deleted.", "GRZ1122E The file space '/alpha' is in use"}, 1},
        {"not authorized", "1\ny\n", 27, 27, nullptr,
         {"GRZ1120E The file space '/alpha' was not deleted.", "GRZ1126E This node may not delete"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A confirmed case removes /beta from the server, which outlives the case, so each one
        // starts from the same two file spaces.
        spaces().reset();
        addSpaces({{"/beta", "EXT4"}, {"/alpha", "XFS"}});
        // Set in every case, with 0 where the server is to accept the deletion.
        spaces().setAbort(V_FSDEL, c.abortReason);
        Result r = run({"delete", "filespace"}, c.input);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& m : c.messages)
            EXPECT_TRUE(has(r.out, m)) << m << "\n" << r.out;
        EXPECT_EQ(count(r.out, "Last Incr Date"), c.tables) << r.out;
        // The null test comes first because a std::string must not be built from a null pointer.
        // /beta has to remain unless the case names it as deleted.
        EXPECT_EQ(hasSpace("/beta"), c.deleted == nullptr || std::string(c.deleted) != "/beta");
        EXPECT_TRUE(hasSpace("/alpha"));
        if (c.deleted == nullptr) {
            EXPECT_FALSE(has(r.out, "GRZ1121I")) << r.out;
        }
    }
}

TEST_F(BvtcFspace, CancelRestoreRemovesTheChosenRestartableRestore)
{
    start("  COMMRESTARTDURATION 0\n  COMMRESTARTINTERVAL 0\n");
    // Run before any restore exists: with nothing to list the status is 121, whereas leaving the
    // list without a choice gives 101 further down.
    Result none = run({"cancel", "restore"});
    EXPECT_EQ(none.status, 121) << none.out << none.err;
    EXPECT_TRUE(has(none.out, "GRZ1046I")) << none.out;

    // A restore whose connection drops for good stays restartable; a copy
    // of it under another number stands for a second one.
    standin::RestoreStore& store = standin::restoreStore(*srv_);
    // Three files are backed up, so a stream that drops after one object leaves the restore
    // unfinished.
    for (int i = 0; i < 3; ++i)
        file("one/f" + std::to_string(i), std::string(100 + i, 'x'));
    ASSERT_EQ(run({"selective", data() + "/one/*"}).status, 0);
    standin::SvStreamSettings drop;
    drop.dropAfterObjects = 1;
    drop.dropStreams = 1;
    store.setSettings(drop);
    Result dropped = run({"restore", data() + "/one/*", dir_ + "/back/"});
    EXPECT_NE(dropped.status, 0) << dropped.out << dropped.err;
    // The default settings return before the next command, so the drop applies to the one restore
    // only.
    store.setSettings(standin::SvStreamSettings{});
    ASSERT_EQ(store.restartables().size(), 1u);
    standin::SvRestartable copy = store.restartables().at(0);
    // The number is cleared before the copy is added, and both numbers are read back from the
    // store, so the expected lists do not depend on how it numbers them.
    copy.restoreId = 0;
    copy.restoreDate = standin::svDate(2026, 1, 2, 3, 4, 5);
    store.addRestartable(copy);
    u32 first = store.restartables().at(0).restoreId, second = store.restartables().at(1).restoreId;
    // The order of the cases matters: the first two must leave both restores in place, since every
    // case expects the prompt to offer 1-2. The last one is refused 3, then takes 2 and leaves
    // only the first.
    struct Case {
        const char* name;
        std::string input;
        int status;
        std::vector<u32> left;
    } cases[] = {
        {"end of input", "", 101, {first, second}},
        {"quit", "q\n", 101, {first, second}},
        {"a number not listed, then the second", "3\n2\n", 0, {first}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run({"cancel", "restore"}, c.input);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Restartable restores:")) << r.out;
        EXPECT_TRUE(has(r.out, "Enter the number of the restore to cancel (1-2)")) << r.out;
        if (c.status == 101) {
            EXPECT_TRUE(has(r.out, "GRZ1074I")) << r.out;
        }
        std::vector<u32> left;
        for (const standin::SvRestartable& kept : store.restartables())
            left.push_back(kept.restoreId);
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(BvtcFspace, SetPasswordWithThreeOperandsIsRefused)
{
    start();
    Result r = run({"set", "password", PASSWORD, "newpw1", "newpw2"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "GRZ1102E")) << r.err;
    // The status shows only that the client refused; signing on with the old password shows that
    // the server kept it.
    EXPECT_TRUE(signsOnWith(PASSWORD)) << "nothing changed";
}

TEST_F(BvtcFspace, SetPasswordWithoutOperandsAsksOnTheTerminal)
{
    start();
    Pty t;
    ASSERT_TRUE(t.start([&] { execBvtc({"set", "password"}); }));
    // Each password is typed once the terminal no longer echoes it.
    const std::pair<const char*, std::string> steps[] = {
        {"Please enter the password for NODE1: ", PASSWORD},
        {"Enter the new password: ", "typed9"},
        {"Enter the new password again: ", "typed9"},
    };
    size_t at = 0;
    for (const auto& [prompt, reply] : steps) {
        ASSERT_TRUE(t.waitFor(prompt, at)) << t.screen();
        // Moves one character past the start of the prompt just found, so that the next wait
        // cannot match the same text again.
        at = t.screen().find(prompt, at) + 1;
        // Typing earlier would let the terminal echo the password, and the search of the screen
        // below would fail.
        ASSERT_TRUE(waitForEchoOff(t.master())) << prompt;
        t.type(reply + "\r");
    }
    EXPECT_EQ(t.finish(), 0) << t.screen();
    EXPECT_FALSE(has(lower(t.screen()), "typed9")) << t.screen();
    EXPECT_TRUE(signsOnWith("typed9"));
    EXPECT_FALSE(signsOnWith(PASSWORD)) << "the server took the change";
}

TEST_F(BvtcFspace, PasswordOperandsReachNoTraceNoLogAndNoScreen)
{
    // Without the exchange under the password, VerUpd carries the passwords
    // as they are: a trace of the verbs must still not show them.
    cfg_.authentication = 0;
    start();
    // Every trace class, on the command line, then in the loop.
    std::string trace1 = dir_ + "/trace1.out", trace2 = dir_ + "/trace2.out";
    // The passwords form a chain: this run changes PASSWORD to newpw1, the loop signs on with
    // newpw1 and changes it to newpw2. The loop can therefore succeed only if the first change
    // reached the server.
    Result line = run({"set", "password", PASSWORD, "newpw1", "-traceflags=all", "-tracefile=" + trace1});
    EXPECT_EQ(line.status, 0) << line.out << line.err;
    Result loop = run({"loop", "-traceflags=all", "-tracefile=" + trace2, "-password=newpw1"},
                      "set password newpw1 newpw2\nquery filespace\nquit\n");
    EXPECT_EQ(loop.status, 0) << loop.out << loop.err;
    EXPECT_TRUE(signsOnWith("newpw2"));
    bool clear = false;
    // The searches below prove something only if the passwords really travelled unprotected, so
    // the server's log has to confirm that first.
    for (const auto& e : srv_->log().entries())
        clear = clear || has(e.summary, "is changed (it came in clear)");
    EXPECT_TRUE(clear) << "the passwords went in clear";
    std::string traces = slurpFile(trace1) + slurpFile(trace2);
    // The masked operand shows that the operands were traced at all; an empty trace would also
    // contain no password.
    EXPECT_TRUE(has(traces, "operand[1] is '****'")) << "the trace ran with the operands";
    EXPECT_TRUE(has(slurpFile(trace2), "VerUpd")) << "and with the verbs";
    const std::pair<std::string, std::string> places[] = {
        {"trace", traces},
        {"error log", slurpFile(dir_ + "/bvterror.log")},
        {"output", line.out + line.err + loop.out + loop.err},
    };
    for (const auto& [where, text] : places)
        for (const char* secret : {"newpw1", "newpw2", "secret"})
            EXPECT_FALSE(has(lower(text), secret)) << secret << " in the " << where;
}

TEST_F(BvtcFspace, ALoopLineWithPasswordsStaysOutOfTheHistory)
{
    start();
    Pty t;
    ASSERT_TRUE(t.start([&] { execBvtc({"loop"}); }));
    ASSERT_TRUE(t.waitFor("bvtc> ")) << t.screen();
    // Remembers how much is on the screen, so the next wait needs a new prompt and is not met by
    // the one already there.
    size_t at = t.screen().size();
    t.type("query filespace\r");
    ASSERT_TRUE(t.waitFor("bvtc> ", at)) << t.screen();
    at = t.screen().size();
    t.type(std::string("set password ") + PASSWORD + " hist42\r");
    ASSERT_TRUE(t.waitFor("bvtc> ", at + 1)) << t.screen();
    at = t.screen().size();
    // Up recalls the line before the password's.
    t.type("\x1b[A");
    // The search starts behind everything shown so far, so it matches only the recalled line. Had
    // the password line been kept, the first Up would have brought that up instead.
    ASSERT_TRUE(t.waitFor("query filespace", at)) << t.screen();
    t.type("\x1b[A");
    t.type("\r");
    ASSERT_TRUE(t.waitFor("bvtc> ", at)) << t.screen();
    // Only the screen after the password line is searched, because the line itself was typed
    // visibly at the loop's prompt.
    EXPECT_FALSE(has(lower(t.screen().substr(at)), "hist42")) << t.screen().substr(at);
    t.type("quit\r");
    EXPECT_EQ(t.finish(), 0) << t.screen();
    // Shows that the line was really carried out, not merely left out of the history.
    EXPECT_TRUE(signsOnWith("hist42"));
}

// The wipe itself, where the refused operands take the same road as the
// ones NewPassword had: the command line from the first password to its end
// (with what unquoting left there), and an operand from elsewhere.
TEST(SetPasswordOperands, AreWipedFromTheControlBlock)
{
    TestCore core;
    ASSERT_TRUE(core.start("setpassword"));
    char* line = bvtcCb.cmdLine;
    const char typed[] = "password\0one\0two\0left\"behind";
    // Filling the whole buffer first makes any byte the wipe misses show up as an x.
    std::memset(line, 'x', sizeof bvtcCb.cmdLine);
    std::memcpy(line, typed, sizeof typed);
    char elsewhere[] = "three";
    // "password" and its terminator take bytes 0 to 8, so "one" starts at 9 and "two" at 13. The
    // leftover text from 17 on belongs to no operand but must be wiped too. Three operands behind
    // the subcommand word lead to the refusal.
    char* operands[] = {line, line + 9, line + 13, elsewhere};
    ConsoleRun r = clitest::withConsole("", [&] { EXPECT_EQ(SetPassword(0, operands, 4, nullptr), 1); });
    EXPECT_TRUE(clitest::has(r.err, "GRZ1102E")) << r.err;
    EXPECT_EQ(std::string(line), "password") << "the subcommand word stays";
    // Starts at the first password and runs to the end of the array. The size is taken from
    // cmdLine, as line is only a pointer.
    for (size_t i = 9; i < sizeof bvtcCb.cmdLine; ++i)
        ASSERT_EQ(line[i], '\0') << "byte " << i;
    // The explicit length compares all six bytes, the terminator included; a plain C string
    // comparison would stop at the first zero.
    EXPECT_EQ(std::string(elsewhere, sizeof elsewhere), std::string(sizeof elsewhere, '\0'));
    // The control block is global, so the subcommand word is cleared as well before other tests
    // use it.
    std::memset(line, 0, sizeof bvtcCb.cmdLine);
    core.stop();
}

} // namespace
