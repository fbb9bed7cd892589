// The help viewer on a pseudo-terminal of a set window size: index and text
// pages sized by the window, paging of the index in both directions, the
// bell for a number past the index, a topic over three records read as one
// text, a window too small, the language fallback, and the end of input at
// every prompt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/bvchelp.h"
#include "cli/grzhelp.h"
#include "cli/hlpgen.h"
#include "runtime/optobj.h"
#include "tests/cli/ptykit.h"
#include "tests/support/testcore.h"

using ptytest::countOf;
using ptytest::PtyRun;
using ptytest::PtySetup;
using ptytest::runOnPty;
using ptytest::screenLines;

namespace {

const std::string kInstall = BVT_TEST_INSTALL_DIR;
const std::string kIndexHeader = "Help topics";
const std::string kMore = "-- More --";
const std::string kEnd = "-- End of the topic --";

// The index number of the topic titled title in the built file, and C.
struct Index {
    u32 count = 0;
    int number(const std::string& title) const
    {
        for (size_t i = 0; i < titles.size(); ++i)
            if (titles[i].rfind(title, 0) == 0)
                return (int)i;
        return -1;
    }
    std::vector<std::string> titles;
};

Index builtIndex()
{
    Index idx;
    FILE* f = std::fopen((kInstall + "/en_US/bvtc.hlp").c_str(), "rb");
    if (f == nullptr || retrieve_toc(f) != 1) {
        ADD_FAILURE() << "the built help file cannot be read";
        return idx;
    }
    for (u32 i = 0; i < grzTocCount(); ++i)
        if (grzTocRecord(i)->type == HLP_TYPE_INDEX)
            idx.titles.push_back(grzTocRecord(i)->title);
    idx.count = (u32)idx.titles.size();
    grzHelpUnload();
    std::fclose(f);
    return idx;
}

// Per index screen shown: the number of entries and the first entry's number.
struct IndexPage {
    int entries = 0;
    int first = -1;
};

std::vector<IndexPage> indexPages(const std::string& screen)
{
    std::vector<IndexPage> pages;
    static const std::regex entry("^            ([ 0-9][0-9]) - .*");
    for (const std::string& line : screenLines(screen)) {
        if (line.find(kIndexHeader) != std::string::npos) {
            pages.push_back({});
            continue;
        }
        std::smatch m;
        if (!pages.empty() && std::regex_match(line, m, entry)) {
            if (pages.back().entries++ == 0)
                pages.back().first = std::stoi(m[1]);
        }
    }
    return pages;
}

// Text lines (exactly the line width wide) before the first topic prompt.
int firstTextPage(const std::string& screen)
{
    int n = 0;
    for (const std::string& line : screenLines(screen)) {
        if (line.find(kMore) != std::string::npos || line.find(kEnd) != std::string::npos)
            return n;
        if (line.size() == HLP_LINE_WIDTH)
            ++n;
    }
    return -1;
}

class HelpViewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("bvchelp"));
        index_ = builtIndex();
        ASSERT_GT(index_.count, 40u);
    }
    void TearDown() override { core_.stop(); }

    PtyRun help(const std::string& input, PtySetup setup = {})
    {
        if (setup.env.empty())
            setup.env = {{"BVT_DIR", kInstall}, {"LANG", ""}};
        return runOnPty(setup, input, [] {
            // The install directory of the option block, as bvtc has it.
            if (optionObject* obj = optGetThreadOptionObjectP())
                std::snprintf(obj->optionsP->kx_dir, sizeof obj->optionsP->kx_dir, "%s", std::getenv("BVT_DIR"));
            bvcHelpForget();
            return Help(1) & 0xff;
        });
    }

    // A help file of our own below the scratch directory.
    std::string ownInstall(const std::string& source)
    {
        std::string dir = core_.dir() + "/install";
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/en_US").c_str(), 0700);
        std::string bytes, error;
        EXPECT_TRUE(hlpCompile(source, "own.txt", HLP_LINE_WIDTH, HLP_RECORD_LINES, bytes, error)) << error;
        std::ofstream(dir + "/en_US/bvtc.hlp", std::ios::binary) << bytes;
        return dir;
    }

    TestCore core_;
    Index index_;
};

TEST_F(HelpViewer, A24RowWindowShows18EntriesAnd21TextLinesAPage)
{
    int longTopic = index_.number("Options: common to every command");
    ASSERT_GE(longTopic, 0);
    PtyRun run = help(std::to_string(longTopic) + "\nQ\nQ\n");
    EXPECT_EQ(run.result, 0) << run.screen;
    std::vector<IndexPage> pages = indexPages(run.screen);
    ASSERT_EQ(pages.size(), 2u) << run.screen;
    EXPECT_EQ(pages[0].entries, 18);
    EXPECT_EQ(pages[0].first, 0);
    EXPECT_EQ(firstTextPage(run.screen), 21) << run.screen;
    EXPECT_EQ(countOf(run.screen, kMore), 1);
}

TEST_F(HelpViewer, IndexPagesWrapBothWays)
{
    const int c = (int)index_.count;
    // P from 0 goes to C minus a page; N from there reaches C and wraps.
    PtyRun run = help("P\nN\nN\nP\nP\nQ\n");
    EXPECT_EQ(run.result, 0);
    std::vector<IndexPage> pages = indexPages(run.screen);
    std::vector<int> firsts;
    for (const IndexPage& p : pages)
        firsts.push_back(p.first);
    EXPECT_EQ(firsts, (std::vector<int>{0, c - 18, 0, 18, 0, c - 18})) << run.screen;
    EXPECT_EQ(pages[1].entries, 18);

    // With fewer entries than a page, the previous page of 0 is 0.
    std::string dir = ownInstall("@topic One\n1\n@topic Two\n2\n@topic Three\n3\n");
    PtySetup small;
    small.env = {{"BVT_DIR", dir}, {"LANG", ""}};
    run = help("P\nN\nQ\n", small);
    EXPECT_EQ(run.result, 0);
    pages = indexPages(run.screen);
    ASSERT_EQ(pages.size(), 3u) << run.screen;
    for (const IndexPage& p : pages) {
        EXPECT_EQ(p.first, 0);
        EXPECT_EQ(p.entries, 3);
    }
}

TEST_F(HelpViewer, TheNumberCRingsTheBellAndAsksAgain)
{
    PtyRun run = help(std::to_string(index_.count) + "\n" + std::to_string(index_.count - 1) + "\nQ\nQ\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(countOf(run.screen, "\r\a" + std::string(79, ' ') + "\r"), 1) << run.screen;
    EXPECT_EQ(indexPages(run.screen).size(), 2u) << "asked again without a new page, then the topic";
    EXPECT_EQ(countOf(run.screen, kEnd), 1) << "entry C - 1 is a topic";
}

TEST_F(HelpViewer, ATopicOverThreeRecordsReadsAsOneText)
{
    std::string source = "@topic Long\n";
    for (int i = 1; i <= 50; ++i)
        source += "line " + std::to_string(i) + "\n";
    std::string dir = ownInstall(source);
    PtySetup tall;
    tall.rows = 60;
    tall.env = {{"BVT_DIR", dir}, {"LANG", ""}};
    PtyRun run = help("0\nQ\nQ\n", tall);
    EXPECT_EQ(run.result, 0);
    std::vector<std::string> shown;
    for (const std::string& line : screenLines(run.screen))
        if (line.rfind("line ", 0) == 0)
            shown.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    ASSERT_EQ(shown.size(), 50u) << run.screen;
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(shown[i], "line " + std::to_string(i + 1));
    EXPECT_EQ(countOf(run.screen, kMore), 0);
    EXPECT_EQ(countOf(run.screen, kEnd), 1);
}

TEST_F(HelpViewer, NextPageRepeatsTheLastLineAndOneLineMoreAddsOne)
{
    std::string source = "@topic Long\n";
    for (int i = 1; i <= 30; ++i)
        source += "line " + std::to_string(i) + "\n";
    PtySetup small;
    small.rows = 12; // 11 usable: 9 text lines a page
    small.env = {{"BVT_DIR", ownInstall(source)}, {"LANG", ""}};
    PtyRun run = help("0\nL\nN\nQ\nQ\n", small);
    EXPECT_EQ(run.result, 0);
    std::vector<std::string> shown;
    for (const std::string& line : screenLines(run.screen))
        if (line.rfind("line ", 0) == 0)
            shown.push_back(line.substr(5, line.find_last_not_of(' ') - 4));
    // 1-9, one more (10), then the next page from 10 again: 10-18.
    std::vector<std::string> want;
    for (int i = 1; i <= 10; ++i)
        want.push_back(std::to_string(i));
    for (int i = 10; i <= 18; ++i)
        want.push_back(std::to_string(i));
    EXPECT_EQ(shown, want) << run.screen;
}

TEST_F(HelpViewer, ASixRowWindowIsTooSmall)
{
    PtySetup six;
    six.rows = 6; // 5 usable rows leave no room for an entry
    PtyRun run = help("Q\n", six);
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.screen.find("GRZ1123E"), std::string::npos) << run.screen;
    EXPECT_TRUE(indexPages(run.screen).empty());
}

TEST_F(HelpViewer, AnotherLanguageFallsBackToEnglish)
{
    PtySetup de;
    de.env = {{"BVT_DIR", kInstall}, {"LANG", "de_DE.UTF-8"}};
    PtyRun run = help("Q\n", de);
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.screen.find("GRZ1110E"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("/de_DE/bvtc.hlp"), std::string::npos) << run.screen;
    EXPECT_EQ(indexPages(run.screen).size(), 1u);

    // Without any help file: 1110 for both paths and -1.
    PtySetup none;
    none.env = {{"BVT_DIR", core_.dir()}, {"LANG", "de_DE.UTF-8"}};
    run = help("Q\n", none);
    EXPECT_EQ(run.result, 255);
    EXPECT_EQ(countOf(run.screen, "GRZ1110E"), 2) << run.screen;
}

TEST_F(HelpViewer, EndOfInputLeavesAtEveryPrompt)
{
    int longTopic = index_.number("Options: common to every command");
    int shortTopic = index_.number("HELP");
    ASSERT_GE(shortTopic, 0);
    struct {
        const char* where;
        std::string input;
        int prompts; // topic prompts shown before the end
    } cases[] = {
        {"index", "", 0},
        {"more to come", std::to_string(longTopic) + "\n", 1},
        {"end of the topic", std::to_string(shortTopic) + "\n", 1},
        {"index after a topic", std::to_string(shortTopic) + "\nQ\n", 1},
    };
    for (const auto& c : cases) {
        PtyRun run = help(c.input);
        EXPECT_EQ(run.result, 0) << c.where << "\n" << run.screen;
        EXPECT_EQ(countOf(run.screen, kMore) + countOf(run.screen, kEnd), c.prompts) << c.where;
    }
}

} // namespace
