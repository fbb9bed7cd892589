// Command grammar and parser: a table of command lines with the command,
// subcommand, operands and messages each must give; options stored in the
// control block or the option block; loop-mode lines, macro files, the
// argument joiner and over-long input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/clcparse.h"
#include "runtime/bvtmem.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"

using clitest::has;
using clitest::withConsole;

namespace {

// Gives each test a fresh control block and option object, because the parser works on the globals
// bvtcCb and optionObjectP.
class Parser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("clcparse"));
        optionObjectP = new_optionObject(0, nullptr);
        ASSERT_NE(optionObjectP, nullptr);
        // Clearing the block drops its pointers without releasing anything, so it depends on
        // TearDown having closed the macro files and freed the operands.
        std::memset(&bvtcCb, 0, sizeof bvtcCb);
        InitBvtcCB(&bvtcCb);
        clcResetPersistentOptions();
    }
    void TearDown() override
    {
        // macroDepth counts the open files, so the decrement comes before the index: at depth 3,
        // entry 2 is closed first. The macro test ends with files still open and relies on this
        // loop.
        while (bvtcCb.macroDepth > 0)
            std::fclose(bvtcCb.macroFiles[--bvtcCb.macroDepth]);
        if (bvtcCb.operands != nullptr)
            BVT_FREE(bvtcCb.operands);
        bvtcCb.operands = nullptr;
        bvtcCb.operandSlots = 0;
        delete_optionObject(optionObjectP);
        optionObjectP = nullptr;
        core_.stop();
    }

    optionBlock* opts() { return optGetOptionP(optionObjectP); }

    // Parses line as the program's first command line.
    int parse(const std::string& line, ConsoleRun* run = nullptr)
    {
        int rc = 0;
        // With argc 0 the parser takes its text from cmdLine. The return code leaves the lambda
        // through rc, since withConsole hands back only the captured output.
        ConsoleRun r = withConsole("", [&] {
            std::snprintf(bvtcCb.cmdLine, sizeof bvtcCb.cmdLine, "%s", line.c_str());
            rc = clcParseCmdLine(0, nullptr, nullptr);
        });
        if (run != nullptr)
            *run = r;
        return rc;
    }

    std::vector<std::string> operands()
    {
        std::vector<std::string> v;
        for (int i = 0; i < bvtcCb.operandCount; ++i)
            v.emplace_back(bvtcCb.operands[i]);
        return v;
    }

    TestCore core_;
};

using Ops = std::vector<std::string>;

struct LineCase {
    std::string line;
    int rc;
    u32 command, subCommand;
    Ops ops;
    const char* message; // identifier that must appear, or null
};

// The rows share one fixture with no reset between them, so each line must also clear what the
// line before it left: after "Q F" the "qui" row expects no subcommand and no operands.
TEST_F(Parser, CommandLinesParseToCommandSubcommandAndOperands)
{
    const LineCase cases[] = {
        {"q backup /home/*", 0, CMD_QUERY, SUBCMD_BACKUP, {"backup", "/home/*"}, nullptr},
        {"Q F", 0, CMD_QUERY, SUBCMD_FILESPACE, {"F"}, nullptr},
        {"qui", 0, CMD_QUIT, 0, {}, nullptr},
        {"res /a /b", 0, CMD_RESTORE, 0, {"/a", "/b"}, nullptr},
        {"resta restore", 0, CMD_RESTART, SUBCMD_RESTORE, {"restore"}, nullptr},
        {"s /x", 0, CMD_SELECTIVE, 0, {"/x"}, nullptr},
        {"set password old new", 0, CMD_SET, SUBCMD_PASSWORD, {"password", "old", "new"}, nullptr},
        {"? ", 0, CMD_HELP, 0, {}, nullptr},
        {"", 0, CMD_LOOP, 0, {}, nullptr},                      // no word: the default command
        {"i \"/a b\" '/c d'", 0, CMD_INCREMENTAL, 0, {"/a b", "/c d"}, nullptr},
        {"del ar /x/*", 0, CMD_DELETE, SUBCMD_ARCHIVE, {"ar", "/x/*"}, nullptr},
        {"\x1b" "abc /x", 0, CMD_ESCAPE, 0, {}, nullptr},
        {"l", -1, CMD_LOOP, 0, {}, "GRZ1820E"},                 // LOOP needs 4 letters; L became an operand
        {"/home/file", -1, CMD_LOOP, 0, {}, "GRZ1820E"},
        {"q s", -1, CMD_QUERY, 0, {}, "GRZ1139E"},
        {"q -subdir=yes", -1, CMD_QUERY, 0, {}, "GRZ1138E"},
        {"q", -1, CMD_QUERY, 0, {}, "GRZ1138E"},
        {"help topic", -1, CMD_HELP, 0, {}, "GRZ1820E"},
        {"q access /x", -1, CMD_QUERY, SUBCMD_ACCESS, {"access"}, "GRZ1820E"},
        {"macro a b", -1, CMD_MACRO, 0, {"a"}, "GRZ1102E"},
        {"res /a /b /c", -1, CMD_RESTORE, 0, {"/a", "/b"}, "GRZ1102E"},
        {"i \"/a b", RC_UNCLOSED_QUOTE, CMD_INCREMENTAL, 0, {}, "GRZ1125E"},
    };
    for (const LineCase& c : cases) {
        ConsoleRun run;
        int rc = parse(c.line, &run);
        EXPECT_EQ(rc, c.rc) << "'" << c.line << "'\n" << run.out << run.err;
        EXPECT_EQ(bvtcCb.command, c.command) << c.line;
        EXPECT_EQ(bvtcCb.subCommand, c.subCommand) << c.line;
        // A failing row with an empty list says nothing about its operands: "l" skips this check,
        // while "macro a b" must still hold "a".
        if (c.rc == 0 || !c.ops.empty()) {
            EXPECT_EQ(operands(), c.ops) << c.line;
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(has(run.out + run.err, c.message)) << c.line << ": " << run.out << run.err;
        }
    }
}

TEST_F(Parser, TwentyOneTransferOperandsAreTooMany)
{
    // Builds "i /f0 ... /f19", exactly 20 operands, which is still accepted; adding /f20 below
    // makes 21.
    std::string line = "i";
    for (int i = 0; i < 20; ++i)
        line += " /f" + std::to_string(i);
    EXPECT_EQ(parse(line), 0);
    EXPECT_EQ(bvtcCb.operandCount, 20);
    ConsoleRun run;
    EXPECT_EQ(parse(line + " /f20", &run), -1);
    EXPECT_TRUE(has(run.err, "GRZ1102E") && has(run.err, "GRZ1133I")) << run.err;
}

struct OptionCase {
    std::string line;
    int rc;
    const char* message;
};

TEST_F(Parser, OptionsAreCheckedAgainstTheCommand)
{
    // Return code and message are both checked because neither implies the other: GRZ1107E comes
    // with 400 for an unknown option but with -1 for an empty -fromnode. Options that exclude each
    // other, such as -latest and -pick, give 1.
    const OptionCase cases[] = {
        {"i /home -subdir=yes -quiet", 0, nullptr},
        {"i /a -language=en_US", 400, "GRZ1107E"},
        {"i /a -nosuchoption", 400, "GRZ1107E"},
        {"i /a -fromnode=x", -1, "GRZ1108E"},      // INCREMENTAL has a list without it
        {"q access -detail", 400, "GRZ1108E"},     // neither QUERY nor ACCESS has a list
        {"q mgmt -detail", 0, nullptr},
        {"res /a -latest -pick", 1, "GRZ1117E"},
        {"sel /a -dirsonly -filesonly", 1, "GRZ1143E"},
        {"res /a -pp=nob", 400, "GRZ1038E"},
        {"res /a -fromnode=", -1, "GRZ1107E"},
        {"res /a -fromowner=" + std::string(65, 'o'), -1, "GRZ1107E"},
        {"res /a -todate=notadate", -1, "GRZ1107E"},
        {"res /a -description=x", -1, "GRZ1108E"},
        {"arch /a -archmc=", -1, "GRZ1107E"},
        {"res /a -nodename=other", 0, nullptr},    // applied by the pre-scan, skipped here
        {"i /a -subdir=perhaps", 400, "GRZ1107E"},
        {"i /a -description=\"unclosed", RC_UNCLOSED_QUOTE, "GRZ1125E"},
    };
    for (const OptionCase& c : cases) {
        ConsoleRun run;
        int rc = parse(c.line, &run);
        EXPECT_EQ(rc, c.rc) << c.line << "\n" << run.out << run.err;
        if (c.message != nullptr) {
            EXPECT_TRUE(has(run.out + run.err, c.message)) << c.line << ": " << run.out << run.err;
        }
    }
}

TEST_F(Parser, ClientOnlyOptionsLandInTheControlBlock)
{
    ASSERT_EQ(parse("arch /a -description=\"two words\" -archmc=monthly -deletefiles"), 0);
    EXPECT_STREQ(bvtcCb.description, "two words");
    ASSERT_NE(opts()->archMC.mcName, nullptr);
    EXPECT_STREQ(opts()->archMC.mcName, "MONTHLY");
    EXPECT_EQ(bvtcCb.deleteFiles, 1u);

    // A description of 300 characters is cut to BVTC_DESCRIPTION_MAX and the line still succeeds,
    // whereas the 1500-character one in the long-input test is refused with -1.
    ASSERT_EQ(parse("arch /a -description=" + std::string(300, 'd')), 0);
    EXPECT_EQ(std::strlen(bvtcCb.description), BVTC_DESCRIPTION_MAX);

    // The last row carries a pp above BVTC_PP_NOBASE to mark a value that must be refused. This
    // works only while BVTC_PP_NOBASE is the largest real value in the table.
    struct {
        const char* value;
        u16 pp;
    } pp[] = {{"flat", BVTC_PP_NONE}, {"COMPLETE", BVTC_PP_COMPLETE}, {"sub", BVTC_PP_PARTIAL},
              {"nobase", BVTC_PP_NOBASE}, {"a", BVTC_PP_COMPLETE + 100}};
    for (const auto& c : pp) {
        int rc = parse(std::string("res /a -pp=") + c.value);
        if (c.pp > BVTC_PP_NOBASE) {
            EXPECT_EQ(rc, 400) << c.value; // "A" is too short for ALL
            continue;
        }
        EXPECT_EQ(rc, 0) << c.value;
        EXPECT_EQ(bvtcCb.preservePath, c.pp) << c.value;
    }

    ASSERT_EQ(parse("res /a -fromnode=NODE1 -fromowner=joe -inactive -ifnewer"), 0);
    EXPECT_STREQ(bvtcCb.fromNode, "NODE1");
    EXPECT_STREQ(bvtcCb.fromOwner, "joe");
    EXPECT_EQ(bvtcCb.inactive, 1u);
    EXPECT_EQ(bvtcCb.ifNewer, 1u);
    EXPECT_EQ(bvtcCb.toDate.hour, 23);

    // The next parse clears every one of them.
    ASSERT_EQ(parse("q tr -on"), 0);
    EXPECT_EQ(bvtcCb.traceStatusSel, BVTC_TRSEL_ENABLED);
    EXPECT_STREQ(bvtcCb.fromNode, "");
    EXPECT_EQ(bvtcCb.inactive, 0u);
    EXPECT_EQ(bvtcCb.preservePath, BVTC_PP_PARTIAL);
    EXPECT_EQ(opts()->archMC.mcName, nullptr);
}

TEST_F(Parser, OptionValuesReachTheOptionBlockAndSetVerbose)
{
    ASSERT_EQ(parse("i /home -subdir=yes -quiet"), 0);
    EXPECT_EQ(opts()->subdir, 1);
    EXPECT_EQ(bvtcCb.verbose, 0u);
    ASSERT_EQ(parse("i /home -verbose"), 0);
    EXPECT_EQ(bvtcCb.verbose, 1u);
}

TEST_F(Parser, LoopLinesRefuseConnectionOptionsAndKeepNoSubdirAcrossCommands)
{
    i32 subdirBefore = opts()->subdir;
    // In loop mode each call reads one line from the console input instead of cmdLine, so the four
    // calls below consume the four lines in order, the blank one included.
    bvtcCb.loopMode = 1;
    int rc1 = 9, rc2 = 9, rc3 = 9, rc4 = 9;
    ConsoleRun run = withConsole("  i /a -subdir=yes\n\ni /b\nq sched -nodename=x\n", [&] {
        rc1 = clcParseCmdLine(0, nullptr, nullptr);
        EXPECT_EQ(opts()->subdir, 1);
        rc2 = clcParseCmdLine(0, nullptr, nullptr);
        rc3 = clcParseCmdLine(0, nullptr, nullptr);
        EXPECT_EQ(opts()->subdir, subdirBefore);
        rc4 = clcParseCmdLine(0, nullptr, nullptr);
    });
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, CLC_RC_BLANK_OR_CONFLICT);
    EXPECT_EQ(rc3, 0);
    EXPECT_EQ(rc4, 400);
    EXPECT_TRUE(has(run.err, "GRZ1808E")) << run.err;
}

TEST_F(Parser, UnknownWordInLoopModeIsNoCommand)
{
    // Outside loop mode the same word falls to the default command LOOP and fails as its operand
    // with GRZ1820E; here it has to be a command itself.
    bvtcCb.loopMode = 1;
    int rc = 0;
    ConsoleRun run = withConsole("/home/file\n", [&] { rc = clcParseCmdLine(0, nullptr, nullptr); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(has(run.out, "GRZ1141E")) << run.out;
}

TEST_F(Parser, LongInputIsRefusedWithoutOverflow)
{
    std::string huge(100000, 'x');
    // As the program's arguments.
    {
        std::string a0 = "bvtc", a1 = "i", a2 = "/" + huge;
        char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
        int rc = 0;
        ConsoleRun run = withConsole("", [&] {
            bvtcCb.cmdLine[0] = '\0';
            rc = clcParseCmdLine(3, argv, nullptr);
        });
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(has(run.err, "GRZ1107E"));
    }
    // A token longer than a token buffer inside a line that fits.
    {
        ConsoleRun run;
        EXPECT_EQ(parse("i /" + std::string(1500, 'y')), -1);
        EXPECT_EQ(parse("i /a -description=" + std::string(1500, 'y'), &run), -1);
        EXPECT_TRUE(has(run.err, "GRZ1107E"));
    }
    // A loop line: refused whole, the next line parses on its own.
    {
        // Switched on only after the parse() calls, which pass their text in cmdLine and not
        // through the console.
        bvtcCb.loopMode = 1;
        bvtcCb.cmdLine[0] = '\0';
        int rc1 = 0, rc2 = 0;
        ConsoleRun run = withConsole(huge + "\nquit\n", [&] {
            rc1 = clcParseCmdLine(0, nullptr, nullptr);
            // The first call has to consume the long line up to its newline. If it stopped at a
            // full buffer, this call would read leftover x characters and not quit.
            rc2 = clcParseCmdLine(0, nullptr, nullptr);
        });
        EXPECT_EQ(rc1, -1);
        EXPECT_EQ(rc2, 0);
        // rc2 starts at 0 and should end at 0, so the command is what proves that the second line
        // was parsed.
        EXPECT_EQ(bvtcCb.command, CMD_QUIT);
        EXPECT_TRUE(has(run.err, "GRZ1107E"));
    }
}

TEST_F(Parser, MacroFilesAreReadLineByLineAndNest)
{
    std::string path = core_.dir() + "/m1.mac";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("q session\n\nsel /x\n", f);
    std::fclose(f);

    ConsoleRun run;
    // Parsing only stores the file name as an operand; BvcMacro opens the file. That is why a
    // missing file or a missing name still parses with 0 further down.
    ASSERT_EQ(parse("macro " + path), 0);
    EXPECT_EQ(bvtcCb.command, CMD_MACRO);
    int rc = 9;
    std::vector<int> rcs;
    std::vector<u32> cmds;
    run = withConsole("", [&] {
        rc = BvcMacro();
        // The call that meets the end of the file lowers macroDepth and so ends the loop. Three
        // lines therefore give four results: 0 for q session, 1 for the blank line, 0 for sel /x,
        // and 0 with command 0 for the end.
        while (bvtcCb.macroDepth > 0) {
            rcs.push_back(clcParseCmdLine(0, nullptr, nullptr));
            cmds.push_back(bvtcCb.command);
        }
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rcs, (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(cmds, (std::vector<u32>{CMD_QUERY, 0, CMD_SELECTIVE, 0}));
    EXPECT_TRUE(has(run.out, "q session")) << "verbose echo of macro lines";
    EXPECT_EQ(bvtcCb.input, stdin);

    // Errors: a missing file, no name, and the eleventh level.
    ASSERT_EQ(parse("macro " + core_.dir() + "/none.mac"), 0);
    run = withConsole("", [&] { rc = BvcMacro(); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(has(run.err, "GRZ1146E"));
    ASSERT_EQ(parse("macro"), 0);
    run = withConsole("", [&] { rc = BvcMacro(); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(has(run.err, "GRZ1079E"));
    ASSERT_EQ(parse("macro " + path), 0);
    // BvcMacro takes the name from the last parse, so repeated calls open the same file one level
    // deeper each time. Once the levels are full, the next call must fail.
    for (int i = 0; i < BVTC_MAX_MACRO_DEPTH; ++i)
        ASSERT_EQ(BvcMacro(), 0);
    run = withConsole("", [&] { rc = BvcMacro(); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(has(run.err, "GRZ1145E"));
}

TEST_F(Parser, PreScanFindsTheLocalOptions)
{
    int rc = 0;
    withConsole("", [&] {
        std::snprintf(bvtcCb.cmdLine, sizeof bvtcCb.cmdLine, "i /a -optfile=/etc/x.opt -nodename=\"N 1\"");
        rc = clcParseCmdLine(0, nullptr, clcLocalOptions);
    });
    ASSERT_EQ(rc, 0);
    // Each table entry points to the variable that receives its value. Entry 0 takes -optfile and
    // entry 6 -nodename; entry 1 wasn't given and stays null.
    ASSERT_NE(*clcLocalOptions[0].value, nullptr);
    EXPECT_STREQ(*clcLocalOptions[0].value, "/etc/x.opt");
    ASSERT_NE(*clcLocalOptions[6].value, nullptr);
    EXPECT_STREQ(*clcLocalOptions[6].value, "N 1");
    EXPECT_EQ(*clcLocalOptions[1].value, nullptr);
    // The values are allocated and outlive the parse, so they are freed and set to null; a stale
    // pointer would look like a given option.
    for (int i = 0; i < CLC_LOCAL_OPTIONS; ++i) {
        if (*clcLocalOptions[i].value != nullptr)
            BVT_FREE(*clcLocalOptions[i].value);
        *clcLocalOptions[i].value = nullptr;
    }
}

TEST(RemakeCmdLine, QuotesBlanksAndHidesThePassword)
{
    std::string a[] = {"bvtc", "i", "/a b", "-description=x y", "-passw=secret", "-pa=keep"};
    char* argv[6];
    for (int i = 0; i < 6; ++i)
        argv[i] = a[i].data();
    char buf[BVTC_CMDLINE_SIZE];
    // Each argument after the program name is followed by one blank, the last one too. An option's
    // value is quoted after the equals sign, a plain argument as a whole.
    ASSERT_EQ(remakeCmdLine(6, argv, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "i \"/a b\" -description=\"x y\" -passw=secret -pa=keep ");
    EXPECT_STREQ(argv[4], "-passw");
    EXPECT_STREQ(argv[5], "-pa=keep"); // PA is too short for PASSWORD
    char small[8];
    // The first two arguments need 9 characters and a terminator, 10 bytes against 8. On failure
    // the buffer is left empty and not half filled.
    EXPECT_EQ(remakeCmdLine(3, argv, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST(ParseCommandWords, AbbreviationsFollowTableOrder)
{
    // A word must be long enough and not too long: RE is too short for RESTORE, RES suffices, and
    // RESTA is needed to reach RESTART. INCREMENTALX runs past the full name and matches nothing.
    struct {
        const char* word;
        u32 code;
    } cases[] = {{"Q", CMD_QUERY},    {"QUI", CMD_QUIT},   {"RES", CMD_RESTORE}, {"RE", 0},
                 {"RESTA", CMD_RESTART}, {"S", CMD_SELECTIVE}, {"SET", CMD_SET}, {"SCH", CMD_SCHEDULE},
                 {"L", 0},        {"loop", CMD_LOOP},  {"MA", CMD_MACRO},   {"M", 0},
                 {"INCREMENTALX", 0}, {"\x1b", CMD_ESCAPE}};
    for (const auto& c : cases) {
        u32 row = 99;
        EXPECT_EQ(ParseCommand(c.word, &row), c.code) << c.word;
    }
    bvtcCb.cmdRunning = 1;
    u32 row = 0;
    EXPECT_EQ(ParseCommand("SCHEDULE", &row), 0u);
    // No fixture resets the global block here, so the flag is put back by hand.
    bvtcCb.cmdRunning = 0;
}

} // namespace
