// The scheduler's run-command callback by a direct call: one line parsed
// whole and run, a MACRO line running its whole file and stopping at the
// first code other than 0 and 4; and the per-command reset.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "cli/bvcmain.h"
#include "cli/bvtccb.h"
#include "cli/clcparse.h"
#include "runtime/bvtmem.h"
#include "runtime/nlsglobal.h"
#include "runtime/optobj.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"

using clitest::has;
using clitest::withConsole;

namespace {

class SchedCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("bvcmain"));
        optionObjectP = new_optionObject(0, nullptr);
        ASSERT_NE(optionObjectP, nullptr);
        std::memset(&bvtcCb, 0, sizeof bvtcCb);
        InitBvtcCB(&bvtcCb);
        clcResetPersistentOptions();
        nlsGlobalObject.schedLogMode = 1; // the scheduler's lines are taken whole
    }
    void TearDown() override
    {
        nlsGlobalObject.schedLogMode = 0;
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
    int call(const std::string& line, ConsoleRun* run)
    {
        int rc = 0;
        std::string copy = line;
        *run = withConsole("", [&] { rc = schCallBack(copy.data(), &bvtcCb); });
        return rc;
    }
    TestCore core_;
};

TEST_F(SchedCallback, RunsOneLineAndGivesItsCode)
{
    ConsoleRun r;
    EXPECT_EQ(call("quit", &r), 0);
    EXPECT_EQ(call("frobnicate /a", &r), -1);
    EXPECT_TRUE(has(r.out + r.err, "'frobnicate' is not a command")) << r.out << r.err;
    EXPECT_EQ(bvtcCb.operands[0], nullptr) << "the reset follows every line";
}

TEST_F(SchedCallback, AMacroLineRunsTheFileUntilACodeOtherThan0Or4)
{
    std::string mac = core_.dir() + "/sched.mac";
    std::ofstream(mac) << "quit\nfrobnicate\nunknownword /x\n";
    ConsoleRun r;
    EXPECT_EQ(call("macro " + mac, &r), -1) << r.out << r.err;
    // The unknown word stopped it: the third line never ran.
    EXPECT_TRUE(has(r.out + r.err, "'frobnicate' is not a command")) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "unknownword")) << r.out << r.err;
    EXPECT_EQ(bvtcCb.macroDepth, 0) << "the macro files are closed once the callback returns";
}

TEST_F(SchedCallback, LoopIsRefusedAsTheLineAndAsAMacroLine)
{
    std::string mac = core_.dir() + "/loop.mac";
    std::ofstream(mac) << "quit\nloop\nunknownword\n";
    ConsoleRun r;
    EXPECT_EQ(call("loop", &r), 1);
    EXPECT_TRUE(has(r.out + r.err, "may not be 'LOOP'")) << r.out << r.err;
    EXPECT_EQ(call("macro " + mac, &r), 1) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "unknownword")) << "the line after LOOP never ran";
    EXPECT_EQ(bvtcCb.loopMode, 0u);
    EXPECT_EQ(bvtcCb.macroDepth, 0);
    // An unknown command word is refused, never taken for the default command.
    EXPECT_EQ(call("frobnicate /x", &r), -1);
    EXPECT_TRUE(has(r.out + r.err, "'frobnicate' is not a command")) << r.out << r.err;
}

} // namespace
