// The pick list's reply logic and screen, apart from the restore list: the
// selection syntax as a table of cases, the moving replies applied one after
// another, the row text cut to the screen in characters, the ruler, the
// size field of objects stored through the programming interface, one drawn
// page, and the reply line of up to 255 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cli/clcutil.h"
#include "cli/pkscreen.h"
#include "runtime/nls.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"

using clitest::withConsole;

namespace {

// Marks of versions 1 to count, as a set of the marked numbers.
struct Marks {
    // Starts with nothing marked; a test that needs marks beforehand assigns the set directly.
    explicit Marks(u32 count) : count(count) {}
    u32 count;
    std::set<u32> marked;
    std::vector<u32> outside; // numbers handed out of range (must stay empty)
    // The returned view points at this object, so the Marks must outlive it. The lambda captures
    // nothing and finds its state again through the void pointer.
    PickMarks view()
    {
        return {this, count, [](void* d, u32 n, int action) {
                    Marks* m = static_cast<Marks*>(d);
                    // A number outside 1 to count is noted instead of marked, so the code under
                    // test has to clip ranges itself: "8:20+" on ten versions must arrive here as
                    // 8, 9 and 10 only.
                    if (n < 1 || n > m->count) {
                        m->outside.push_back(n);
                        return;
                    }
                    // Toggling a marked number falls through to the erase, as does unmarking.
                    // Marking twice or unmarking an unmarked number changes nothing.
                    if (action == PK_MARK || (action == PK_TOGGLE && !m->marked.count(n)))
                        m->marked.insert(n);
                    else
                        m->marked.erase(n);
                }};
    }
};

// Both ends are included, and a start above the end gives an empty set. The end must stay below
// the largest u32, or the loop would never finish.
std::set<u32> range(u32 a, u32 b)
{
    std::set<u32> s;
    for (u32 i = a; i <= b; ++i)
        s.insert(i);
    return s;
}

TEST(PickSelection, RepliesMarkUnmarkAndToggle)
{
    const std::set<u32> none, all = range(1, 10);
    // A plus marks, a minus unmarks and a bare number toggles: "5 9" with 5 already marked leaves
    // only 9.
    struct {
        const char* reply;
        std::set<u32> before;
        std::set<u32> after;
    } cases[] = {
        {"3:7+", none, range(3, 7)},
        {"3:7-", all, {1, 2, 8, 9, 10}},
        {"4+", none, {4}},
        {"4-", all, {1, 2, 3, 5, 6, 7, 8, 9, 10}},
        {"5 9", {5}, {9}},
        {"3:7+ 9+", none, {3, 4, 5, 6, 7, 9}},
        {"3:7+     9+", none, {3, 4, 5, 6, 7, 9}},
        {"  5\t,9\n", none, {5, 9}},
        {"7:3+", none, range(3, 7)},
        {"7:3-", all, {1, 2, 8, 9, 10}},
        {"3:", none, none},                    // a range never ended marks nothing
        {"3: 5", none, {5}},                    // ... and a number inside it toggles
        {":6+", none, {6}},                     // an end without a start is a range of one
        {"8:20+", none, {8, 9, 10}},            // walked over its part inside the list
        {"0:2+", none, {1, 2}},
        {"0 11 99", none, none},                // numbers outside the list
        {"11+ 0-", all, all},
        {"4294967297", none, none},             // 2^32 + 1 is not 1
        {"4294967297+ 4294967296-", all, all},
        {"99999999999999999999999999 3", none, {3}},
        {"3:99999999999999999999999999+", none, range(3, 10)},
        {"abc 4 x7+ 5", none, {4, 5}},          // text that is no number is passed over
        {"", {2}, {2}},
    };
    for (const auto& c : cases) {
        Marks m(10);
        // Set directly rather than through the view, so that outside records nothing but what the
        // reply itself hands out.
        m.marked = c.before;
        pkApplySelection(c.reply, m.view());
        EXPECT_EQ(m.marked, c.after) << "'" << c.reply << "'";
        EXPECT_TRUE(m.outside.empty()) << "'" << c.reply << "' handed out a number outside the list";
    }
}

// All steps share one view and one set of marks, so each row expects the state left by every row
// before it; inserting or moving a row changes what the later ones must expect.
TEST(PickReplies, MovingThroughTheListStepByStep)
{
    Marks m(95);
    PickView v;
    // The page length for D, U and B: the last page of 95 versions starts at 95 - 10 + 1 = 86, and
    // U goes from there to 76.
    v.rowsUsed = 10;
    struct {
        const char* reply;
        u32 first;
        // A bare R or L moves by 20. "r 900" stops at 798, and "L 900" from 778 stops at 0 instead
        // of wrapping the unsigned value.
        u32 offset;
        // Only the number of marks is compared: after "-" has cleared them all, "5 9" toggles two
        // on.
        size_t marked;
        PickStep step;
    } steps[] = {
        {"D", 11, 0, 0, PickStep::GoOn},
        {"b", 86, 0, 0, PickStep::GoOn},
        {"D", 86, 0, 0, PickStep::GoOn}, // the last version is shown
        {"B", 86, 0, 0, PickStep::GoOn},
        {"U", 76, 0, 0, PickStep::GoOn},
        {"T", 1, 0, 0, PickStep::GoOn},
        {"u", 1, 0, 0, PickStep::GoOn},
        {"G 50", 50, 0, 0, PickStep::GoOn},
        {"g 0", 50, 0, 0, PickStep::GoOn},
        {"G 96", 50, 0, 0, PickStep::GoOn},
        {"G,95", 95, 0, 0, PickStep::GoOn},
        {"G 4294967346", 95, 0, 0, PickStep::GoOn}, // 2^32 + 50 is not 50
        {"R", 95, 20, 0, PickStep::GoOn},
        {"r 900", 95, 798, 0, PickStep::GoOn},
        {"R", 95, 798, 0, PickStep::GoOn},
        {"L", 95, 778, 0, PickStep::GoOn},
        {"L 900", 95, 0, 0, PickStep::GoOn},
        {"L", 95, 0, 0, PickStep::GoOn},
        {"R 5", 95, 5, 0, PickStep::GoOn},
        {"R x", 95, 5, 0, PickStep::GoOn},
        {"+", 95, 5, 95, PickStep::GoOn},
        {"-", 95, 5, 0, PickStep::GoOn},
        {"5 9", 95, 5, 2, PickStep::GoOn},
        {"O", 95, 5, 2, PickStep::Proceed},
        {"c", 95, 5, 2, PickStep::Cancel},
        {"Q", 95, 5, 2, PickStep::Cancel},
    };
    for (const auto& s : steps) {
        PickStep got = pkApplyReply(v, s.reply, m.view());
        EXPECT_EQ(got, s.step) << s.reply;
        EXPECT_EQ(v.first, s.first) << s.reply;
        EXPECT_EQ(v.offset, s.offset) << s.reply;
        EXPECT_EQ(m.marked.size(), s.marked) << s.reply;
    }
    // Numbers out of range pile up over all the steps, so one look at the end covers the whole
    // sequence.
    EXPECT_TRUE(m.outside.empty());
}

TEST(PickScreen, RowsCutToTheScreenRulerAndSizeField)
{
    // An offset at or past the end of the text gives one blank, not an empty string; only a null
    // text gives an empty one.
    struct {
        const char* text;
        u32 offset, width;
        const char* want;
    } fits[] = {
        {"abcdef", 0, 3, "abc"}, {"abcdef", 4, 10, "ef"}, {"abcdef", 6, 5, " "},
        {"abcdef", 900, 5, " "}, {"", 0, 5, " "},       {nullptr, 0, 5, ""},
    };
    for (const auto& f : fits)
        EXPECT_EQ(FitStringToScreenSize(f.text, f.offset, f.width), f.want) << (f.text ? f.text : "null");

    // Each multiple of ten has its first digit exactly at that column, counted from 0, with dashes
    // filling the rest.
    EXPECT_EQ(pkRuler(0, 25), "0---------10--------20---");
    EXPECT_EQ(pkRuler(5, 12), "-----10-----");
    EXPECT_EQ(pkRuler(95, 12), "-----100----");
    // Columns 8, 9 and 10 are shown, so the label 10 is cut after its first digit.
    EXPECT_EQ(pkRuler(8, 3), "--1");

    // Units divide by powers of 1000 and drop the remainder, so 150000000 prints as 150000K. The
    // unit changes just above a power of two: 1 << 40 is still shown in K, one byte more in M. The
    // largest 32-bit and 64-bit values both print as UNKNOWN.
    struct {
        u64 size;
        const char* want;
    } sizes[] = {
        {4294967295ULL, "API  UNKNOWN "},
        {UINT64_MAX, "API  UNKNOWN "},
        {150000000ULL, "API   150000K"},
        {99614720ULL, "API 99614720B"},
        {0, "API        0B"},
        {(1ULL << 40), "API 1099511627K"}, // longer than 8 digits: the field grows
        {(1ULL << 40) + 1, "API  1099511M"},
        {(1ULL << 46) + 1, "API    70368G"},
        {(1ULL << 56) + 1, "API    72057T"},
    };
    for (const auto& s : sizes)
        EXPECT_EQ(pkScaleSize(s.size), s.want) << s.size;
}

class PickPage : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs, so stop is called even
    // when start failed.
    void SetUp() override { ASSERT_TRUE(core_.start("pkscreen")); }
    void TearDown() override { core_.stop(); }
    TestCore core_;
};

TEST_F(PickPage, APageHasItsRowsFillerMarksAndRuler)
{
    struct Rows {
        std::vector<std::string> text{"first row text", "second", "third row"};
        std::set<u32> marked{2};
    } data;
    // The callback fills in the text of version n and returns whether it is marked. Versions count
    // from 1 and the vector from 0 without a bounds check, so the page may ask only for 1 to 3.
    PickRows rows{&data, 3, [](void* d, u32 n, std::string& text) {
                      Rows* r = static_cast<Rows*>(d);
                      text = r->text[n - 1];
                      return r->marked.count(n) ? 1 : 0;
                  }};
    u32 used = 0;
    // Drawn from version 2 with 12 rows, 40 columns and text offset 7, at which "third row"
    // shrinks to "ow" and "second", six characters long, has nothing left.
    ConsoleRun run = withConsole("", [&] { used = pkDrawPage(rows, PK_MODE_RESTORE, 2, 12, 40, 7); });
    EXPECT_EQ(used, 4u) << "12 usable rows leave 4 version rows";
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line; whatever follows the last newline stays in
    // run.out alone.
    for (size_t p = 0, e; (e = run.out.find('\n', p)) != std::string::npos; p = e + 1)
        lines.push_back(run.out.substr(p, e - p));
    auto has = [&](const std::string& l) {
        for (const std::string& x : lines)
            if (x.find(l) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("Restore: mark the backup versions to res")) << "cut to 40 columns\n" << run.out;
    EXPECT_TRUE(has("x    2. |  ")) << "a marked row whose text ends before the offset shows one blank\n" << run.out;
    EXPECT_TRUE(has("     3. | ow")) << run.out;
    // Versions 2 and 3 fill two of the four rows, so two fillers remain. Whole lines are compared
    // here, not parts of them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("        | ")), 2) << run.out;
    // The ruler begins at offset 7, hence three dashes before 10, and spans the 32 columns left
    // beside the 8 in front of the text.
    EXPECT_TRUE(has("        ---10--------20--------30-------")) << run.out;
    EXPECT_TRUE(has("        " + std::string(32, '-'))) << run.out;
    EXPECT_TRUE(clitest::has(run.out, "Your choice: "));
}

TEST_F(PickPage, TheReplyLineHolds255Characters)
{
    const std::string whole(255, '7'), longer(300, '8');
    // One byte more than the reply size, for the terminating NUL.
    char buf[PK_REPLY_SIZE + 1];
    // Both flags start opposite to the expected result, so the test fails if ReadAnswer leaves
    // either one unset.
    bool cut1 = true, cut2 = false;
    std::string first, second;
    withConsole(whole + "\n" + longer + "\nnext\n", [&] {
        ReadAnswer(buf, PK_REPLY_SIZE, PK_REPLY_SIZE + 1, &cut1);
        first = buf;
        ReadAnswer(buf, PK_REPLY_SIZE, PK_REPLY_SIZE + 1, &cut2);
        second = buf;
        // Had the second read left the rest of its line behind, this one would return eights
        // instead of "next".
        ReadAnswer(buf, PK_REPLY_SIZE, PK_REPLY_SIZE + 1);
    });
    EXPECT_EQ(first, whole);
    EXPECT_FALSE(cut1);
    EXPECT_TRUE(cut2);
    EXPECT_STREQ(buf, "next") << "the rest of the long line was dropped";
}

} // namespace

namespace {

TEST_F(PickPage, OffsetsAndWidthsCountCharacters)
{
    // The string set of a multi-byte code set steps whole characters; here a
    // UTF-8 stepper stands in its slot.
    NlsInfoObject* nls = nlsInfo();
    ASSERT_NE(nls, nullptr);
    // The slot belongs to a shared object, so it has to be put back before the test ends. The
    // checks in between are EXPECTs, because a failing ASSERT would return before the restore.
    auto saved = nls->CharAdv;
    nls->CharAdv = [](const char* p) -> char* {
        const unsigned char c = (unsigned char)*p;
        // The length comes from the lead byte: 0xc3 >> 5 is 6, so two bytes. Anything unmatched
        // counts as four, so p must stand at the start of a character.
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        // Stopping at the NUL keeps a cut-off character from stepping past the end of the string.
        while (n-- > 0 && *p != '\0')
            ++p;
        return const_cast<char*>(p);
    };
    const char* name = "/h\xc3\xa9l\xc3\xa8ne/\xc3\xa9t\xc3\xa9.txt"; // /hélène/été.txt, 15 characters
    // Skips two characters and takes four, which are six bytes here.
    EXPECT_EQ(FitStringToScreenSize(name, 2, 4), "\xc3\xa9l\xc3\xa8n");
    EXPECT_EQ(FitStringToScreenSize(name, 8, 3), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(FitStringToScreenSize(name, 14, 5), "t");
    // The name has 15 characters but 19 bytes; an offset counted in bytes would still find text
    // here instead of the blank.
    EXPECT_EQ(FitStringToScreenSize(name, 15, 3), " ");
    nls->CharAdv = saved;
}

} // namespace
