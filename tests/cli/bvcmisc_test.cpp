// The paged display: a row of multi-byte characters longer than any buffer
// of the old display is shown whole, in pieces of the screen width counted
// in characters, none of them cut inside a character; percent signs are
// shown as they stand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "cli/bvcmisc.h"
#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"

namespace {

using clitest::characters;
using clitest::lines;

class PagedDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("bvcmisc_test"));
        // The locale's code set decides what a character is.
        setenv("LC_ALL", "C.UTF-8", 1);
        NlsGlobalObject* g = getNlsGlobalObjectHandle();
        ASSERT_NE(g, nullptr);
        initNlsInfoObject(g->nls);
        std::mbstate_t st{};
        ASSERT_EQ(std::mbrlen("\xc3\xa9", 2, &st), 2u) << "no UTF-8 locale here";
    }
    void TearDown() override
    {
        setenv("LC_ALL", "C", 1);
        initNlsInfoObject(getNlsGlobalObjectHandle()->nls);
        core_.stop();
    }
    TestCore core_;
};

TEST_F(PagedDisplay, ALongMultiByteRowIsShownWholeInPiecesOfTheWidth)
{
    // Output to a file: 800 columns.
    constexpr size_t WIDTH = 800;
    struct Case {
        const char* name;
        std::string row;
        std::vector<long> pieces; // characters per printed line
    } cases[] = {
        // 1,000 two-byte and 100 three-byte characters: 2,300 bytes.
        {"mixed", [] {
             std::string r;
             for (int i = 0; i < 1000; ++i)
                 r += "\xc3\xa9";
             for (int i = 0; i < 100; ++i)
                 r += "\xe2\x82\xac";
             return r;
         }(),
         {800, 300}},
        // A piece boundary falls inside no character when the widths differ.
        {"odd", "a" + [] {
             std::string r;
             for (int i = 0; i < 900; ++i)
                 r += "\xe2\x82\xac";
             return r;
         }() + "%s%d%%",
         {800, 107}},
        // An exact multiple of the width ends with an empty piece.
        {"multiple", [] {
             std::string r;
             for (int i = 0; i < 1600; ++i)
                 r += "\xc3\xbc";
             return r;
         }(),
         {800, 800, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i32 count = 0;
        int rc = -1;
        ConsoleRun run = clitest::withConsole("", [&] { rc = BvcDisplayResp(c.row.c_str(), 0, &count); });
        EXPECT_EQ(rc, 0);
        std::vector<std::string> shown = lines(run.out);
        ASSERT_EQ(shown.size(), c.pieces.size());
        EXPECT_EQ(count, (i32)c.pieces.size());
        std::string joined;
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(characters(shown[i]), c.pieces[i]) << "piece " << i;
            EXPECT_LE(characters(shown[i]), (long)WIDTH);
            joined += shown[i];
        }
        EXPECT_EQ(joined, c.row) << "the row whole";
    }
}

TEST_F(PagedDisplay, AnEmptyRowPrintsNothingAndTrailingBlanksGo)
{
    i32 count = 0;
    int rc = 0;
    ConsoleRun empty = clitest::withConsole("", [&] { rc = BvcDisplayResp("", 0, &count); });
    EXPECT_EQ(rc, BVC_DISPLAY_EMPTY);
    EXPECT_EQ(empty.out, "");
    ConsoleRun blanks = clitest::withConsole("", [&] { rc = BvcDisplayResp("row  \n\n", 0, &count); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(blanks.out, "row\n");
    EXPECT_EQ(count, 1);
}

} // namespace
