// The administrative reply formatter read from byte vectors: the records
// are built by the stand-in's encoder and handed to the client through a
// session whose receive operation gives them out as AdmCmdResp verbs, cut
// wherever a test says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "admin/kxadm.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"
#include "tests/support/testopts.h"
#include "testserver/svadmin.h"

using namespace standin::admrec;
using Bytes = std::vector<u8>;

namespace {

// Verbs waiting to be received, oldest first. queueReply appends and fakeRecv takes from the
// front; the receive operation gets only a session and a buffer, so the queue has to live outside
// the fixture.
std::deque<Bytes> g_verbs;

// Stands in for the session's receive operation: one call hands over one whole verb. The buffer's
// size is not passed, so the caller's buffer must hold the longest verb queued. An empty queue
// gives -50 at once, so a reader that asks for more than was queued gets an error instead of
// waiting.
int fakeRecv(SessionObject*, u8* buffer)
{
    if (g_verbs.empty())
        return -50;
    Bytes v = g_verbs.front();
    g_verbs.pop_front();
    std::copy(v.begin(), v.end(), buffer);
    return 0;
}

// Puts the four-byte verb header before n record bytes: a big-endian length that counts the header
// too, the verb code and 0xA5. Three bytes of data give 00 07 F1 A5 and then the data. The length
// has 16 bits, so n may be at most 65531.
Bytes respVerb(const u8* data, size_t n, u8 code = 0xF1)
{
    Bytes v{(u8)((n + 4) >> 8), (u8)(n + 4), code, 0xA5};
    v.insert(v.end(), data, data + n);
    return v;
}

// The reply in verbs cut at every step bytes (0: one verb).
void queueReply(const Bytes& records, size_t step = 0)
{
    if (step == 0)
        step = records.size();
    // The last verb takes what is left: 10 bytes at step 3 go out as 3, 3, 3 and 1. Empty records
    // queue nothing, and the loop ends although step is then 0.
    for (size_t at = 0; at < records.size(); at += step)
        g_verbs.push_back(respVerb(records.data() + at, std::min(step, records.size() - at)));
}

// Joins records in the order given without checking them, so raw bytes can be mixed in to build
// malformed replies.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        add(out, p);
    return out;
}

class AdmFormatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("admfmt_test"));
        opts_ = newTestOptions();
        sess_ = new_SessionObject(opts_);
        ASSERT_NE(sess_, nullptr);
        sess_->sessRecvVerb = fakeRecv;
        sess_->sessSetUint8(sess_, SESS_SERVER_CODESET, 21);
        // The settings, the loop state and the verb queue are globals that outlive a test, so each
        // test starts by resetting them.
        adm = AdmSettings{};
        admLoop = AdmLoopState{};
        g_verbs.clear();
    }
    void TearDown() override
    {
        // Closes a redirection file that a test left open. A test that closes the file itself must
        // null the pointer, or it would be closed twice.
        if (admLoop.redirectfileout != nullptr)
            std::fclose(admLoop.redirectfileout);
        admLoop = AdmLoopState{};
        delete_SessionObject(sess_);
        std::free(opts_);
        core_.stop();
    }
    // Prints a reply; its rc in rc_, what went to standard output returned.
    std::string print(const Bytes& records, size_t step = 0)
    {
        queueReply(records, step);
        ConsoleRun run = clitest::withConsole("", [&] { rc_ = ProcessCommandResponse(sess_); });
        return run.out;
    }

    TestCore core_;
    optionBlock* opts_ = nullptr;
    SessionObject* sess_ = nullptr;
    // Starts at a value no test expects, so a check made before a reply was processed cannot pass
    // by chance.
    int rc_ = -99;
};

// The screen is 800 columns wide when standard output is a file.
constexpr u16 SCREEN = 800;

// Splits at newlines and keeps empty lines, since tests address lines by index: "a\n\nb" gives
// "a", "" and "b". A final newline adds no empty entry.
std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        // Without a further newline nl is npos; the huge count is clipped by substr to the rest of
        // the text, and the loop then ends.
        out.push_back(s.substr(start, nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

Bytes twoColumnTable(u16 first, u16 second)
{
    return cat({tableHeader("T", {{first, VT_STRING, "A"}, {second, VT_STRING, "B"}}), stringValue("x"),
                stringValue("y"), tableEnd(), end(0, 0)});
}

} // namespace

TEST_F(AdmFormatTest, TheGapBetweenColumnsIsTheLargestThatFitsElseAList)
{
    // The widths are chosen around the 800 columns: 10 + 785 leaves 5 for the gap, 10 + 789 leaves
    // 1, and 10 + 791 = 801 is too wide even with no gap.
    struct Case {
        u16 first, second;
        i32 displayMode;
        const char* row; // the row line, or the first list line
    } cases[] = {
        {10, SCREEN - 15, 0, nullptr}, // fits with 5 blanks
        {10, SCREEN - 11, 0, nullptr}, // fits with 1 blank only
        {10, SCREEN - 9, 0, "A: x"},   // does not fit: a list
        {10, SCREEN - 9, 1, nullptr},  // display mode 1: a table, no blank
    };
    // Expected gap for the case at the same index; the entry of the list case is not used.
    const size_t blanks[] = {5, 1, 0, 0};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        adm.displayMode = c.displayMode;
        std::string out = print(twoColumnTable(c.first, c.second));
        EXPECT_EQ(rc_, 0);
        std::vector<std::string> l = lines(out);
        if (c.row != nullptr) {
            EXPECT_NE(out.find(c.row), std::string::npos) << out;
            EXPECT_NE(out.find("B: y"), std::string::npos) << out;
        } else {
            // Title, blank line, heading, underline, row.
            ASSERT_GE(l.size(), 5u) << out;
            // Compares only up to the first character of the second column, which is enough to fix
            // the gap: with 5 blanks, "x", 14 blanks and "y".
            EXPECT_EQ(l[4].substr(0, 10 + blanks[i] + 1), "x" + std::string(9 + blanks[i], ' ') + "y") << out;
            EXPECT_EQ(l[3].substr(0, 10 + blanks[i] + 1), std::string(10, '-') + std::string(blanks[i], ' ') + "-");
        }
        ++i;
    }
}

TEST_F(AdmFormatTest, AHeadingOfThreeWordsWidensTheColumnToItsLongestWord)
{
    // The declared width is 4, but "Backup" needs 6, so the underline has six dashes and the 7 is
    // preceded by five blanks.
    std::string out = print(cat({tableHeader("", {{4, VT_UNSIGNED, "Last Backup Date"}}), unsignedValue(7),
                                 tableEnd(), end(0, 0)}));
    std::vector<std::string> l = lines(out);
    ASSERT_GE(l.size(), 6u) << out;
    // Blank title line, then the heading over three lines, centred in 6.
    EXPECT_EQ(l[1], "  Last");
    EXPECT_EQ(l[2], "Backup");
    EXPECT_EQ(l[3], "  Date");
    EXPECT_EQ(l[4], "------");
    EXPECT_EQ(l[5], "     7"); // unsigned values are right-aligned
}

TEST_F(AdmFormatTest, DelimitedValuesAreQuotedOnlyWhenTheyHoldTheDelimiter)
{
    Bytes table = cat({tableHeader("Title", {{5, VT_STRING, "A"}, {5, VT_STRING, "B"}}), stringValue("a,b"),
                       stringValue("c\td"), tableEnd(), end(0, 0)});
    adm.commadelim = 1;
    EXPECT_EQ(print(table), "\"a,b\",c\td\n");
    // Cleared so that the second print runs with the tab as the only delimiter; now the value with
    // the tab is quoted and the one with the comma is not.
    adm.commadelim = 0;
    adm.tabdelim = 1;
    EXPECT_EQ(print(table), "a,b\t\"c\td\"\n");
}

TEST_F(AdmFormatTest, FloatsAreRoundedHalfAwayFromZeroToTheirScale)
{
    struct Case {
        const char* text;
        u8 scale;
        // 12.5 at scale 0 tells this rounding from half-to-even, which gives 12, and -12.5 tells
        // it from rounding halves upward, which gives -12.
        const char* shown;
    } cases[] = {{"12.5", 2, "12.50"}, {"12.5", 0, "13"}, {"-12.5", 0, "-13"}, {"1234.5", 1, "1,234.5"}};
    for (const Case& c : cases) {
        std::string out =
            print(cat({tableHeader("", {{12, VT_UNSIGNED, "F"}}), floatValue(c.text, c.scale), tableEnd(), end(0, 0)}));
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.text << " scale " << (int)c.scale << ": " << out;
    }
}

TEST_F(AdmFormatTest, TildeBreaksTheLineAndBackslashTildeIsALiteral)
{
    EXPECT_EQ(print(cat({text("one~two \\~ three~"), end(0, 0)})), "one\ntwo ~ three\n");
}

TEST_F(AdmFormatTest, TheEndRecordCountIsShownOnlyWhenPositiveAndRcZero)
{
    EXPECT_NE(print(cat({end(0, 3)})).find("GRZ8003I 3 rows"), std::string::npos);
    EXPECT_EQ(rc_, 0);
    EXPECT_EQ(print(cat({end(0, 0)})), "");
    // A non-zero rc suppresses the row count even though it is 5; the rc itself still reaches the
    // caller, as the next check shows.
    EXPECT_EQ(print(cat({end(1, 5)})), "");
    EXPECT_EQ(rc_, 1);
}

TEST_F(AdmFormatTest, TerminalTextBypassesAnActiveRedirection)
{
    std::string path = core_.dir() + "/redirected";
    admLoop.redirectfileout = std::fopen(path.c_str(), "w");
    admLoop.redirectlevel = 0;
    std::string out = print(cat({text("to the file~"), terminalText("to the screen~"), end(0, 0)}));
    // Closing flushes the buffered text, so this must come before the file is read back.
    std::fclose(admLoop.redirectfileout);
    admLoop.redirectfileout = nullptr;
    admLoop.redirectlevel = -1;
    EXPECT_EQ(out, "to the screen\n");
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(clitest::slurp(f), "to the file\n");
    std::fclose(f);
}

TEST_F(AdmFormatTest, AReplySplitAtEveryByteIsPrintedTheSame)
{
    Bytes reply = cat({text("Some text that is long enough.~"), message(4294967295u, "12", "GRV0001I Ready."),
                       text("~"),
                       tableHeader("Values", {{8, VT_STRING, "Name"}, {6, VT_INTEGER, "N"}, {19, VT_DATETIME, "When"},
                                              {6, VT_AGGREGATE, "Pair"}}),
                       stringValue("alpha"), integerValue(-42), dateValue(VT_DATETIME, 2024, 2, 29, 13, 45, 30),
                       aggregate({stringValue("p"), unsignedValue(2)}), tableEnd(), end(0, 1)});
    std::string whole = print(reply);
    EXPECT_EQ(rc_, 0);
    // The server message's u32 is printed unsigned.
    EXPECT_NE(whole.find("GRV0001I (SESSION: 4294967295, PROCESS: 12)  Ready."), std::string::npos) << whole;
    EXPECT_NE(whole.find("-42"), std::string::npos) << whole;
    // At step 1 every verb carries a single record byte, so lengths, integers and texts all
    // straddle verbs; the other steps move the cuts to different places within the records.
    for (size_t step : {1, 2, 3, 7}) {
        EXPECT_EQ(print(reply, step), whole) << "step " << step;
        EXPECT_EQ(rc_, 0);
    }
}

TEST_F(AdmFormatTest, UnknownKindsAreSkippedUnknownValueTypesAndBadLengthsBreakTheReply)
{
    // Bytes{77} is one byte holding an unknown record kind. Only that byte may be skipped, or the
    // text after it would be lost.
    EXPECT_EQ(print(cat({Bytes{77}, text("after~"), end(0, 0)})), "after\n");
    EXPECT_EQ(rc_, 0);
    EXPECT_FALSE(admLoop.replyBroken);

    // Each reply closes with an end record of rc 0, so the 136 expected below can only come from
    // the client's own checks.
    struct Case {
        const char* name;
        Bytes records;
    } cases[] = {
        {"unknown value type", cat({tableHeader("", {{4, VT_STRING, "A"}}), valueHeader(99, 0), tableEnd(), end(0, 0)})},
        {"integer of 5 bytes",
         cat({tableHeader("", {{4, VT_INTEGER, "A"}}), valueHeader(VT_INTEGER, 5), Bytes{0, 0, 0, 0, 1}, tableEnd(),
              end(0, 0)})},
        {"date of 6 bytes",
         cat({tableHeader("", {{4, VT_DATE, "A"}}), valueHeader(VT_DATE, 6), Bytes(6, 1), tableEnd(), end(0, 0)})},
        {"float text too long",
         cat({tableHeader("", {{4, VT_FLOAT, "A"}}), floatValue(std::string(200, '1'), 0), tableEnd(), end(0, 0)})},
        {"table of no columns", cat({tableHeader("", {}), tableEnd(), end(0, 0)})},
        {"end of table in mid-row",
         cat({tableHeader("", {{4, VT_STRING, "A"}, {4, VT_STRING, "B"}}), stringValue("a"), tableEnd(), end(0, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so that a flag left set by the case before cannot satisfy the
        // check.
        admLoop.replyBroken = false;
        print(c.records);
        EXPECT_EQ(rc_, 136);
        EXPECT_TRUE(admLoop.replyBroken);
        EXPECT_EQ(admLoop.respCount, 0u); // the rest of the reply is dropped
    }
    // A server message whose item lies outside its area.
    Bytes msg = message(1, "ab", "GRV0001I x");
    // The item entries take four bytes each from byte 16, so the ninth starts at 16 + 32 = 48 and
    // this changes its second byte.
    msg[16 + 4 * 8 + 1] = 200; // item 9's offset
    admLoop.replyBroken = false;
    print(cat({msg, end(0, 0)}));
    EXPECT_EQ(rc_, 136);
    EXPECT_TRUE(admLoop.replyBroken);
}

TEST_F(AdmFormatTest, AWordLongerThanTheLineGetsTheBreakCharacter)
{
    // A table column of width 4 in a list-free table: the value continues.
    std::string out = print(cat({tableHeader("", {{4, VT_STRING, "A"}, {3, VT_STRING, "B"}}), stringValue("abcdefg"),
                                 stringValue("x"), tableEnd(), end(0, 0)}));
    std::vector<std::string> l = lines(out);
    // A blank title line, heading, underline, the row and its continuations,
    // which get one blank and the column width less one.
    ASSERT_GE(l.size(), 6u) << out;
    // Width 4 leaves room for three characters and the break character. Continuations lose one
    // more to the leading blank, so "abcdefg" is split as abc, de and fg; the last piece fits and
    // gets no break character. Each line is padded to 4 + 5 + 3 = 12.
    EXPECT_EQ(l[3], "abc-     x  ");
    EXPECT_EQ(l[4], " de-        ");
    EXPECT_EQ(l[5], " fg         ");
}
