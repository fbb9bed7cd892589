// The sleep callback of the scheduler's waits: countdown output only while
// verbose on a terminal, each countdown text followed by as many
// backspaces, and the Q-key poll result.
#include <gtest/gtest.h>

#include <string>

#include "cli/bvtccb.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"

namespace {

// Calls the sleep callback directly and checks its return value and console output. The fixture
// starts a TestCore, initialises a control block and starts a 3725-second timer; the tests hand
// both to clcSleepCallbackFunc, one event at a time, inside clitest::withConsole, which captures
// what is printed. TearDown destroys the timer before it stops the core.
class SleepCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("bvtccb"));
        InitBvtcCB(&cb_);
        timer_ = kxCreateTimer();
        ASSERT_NE(timer_, nullptr);
        kxStartTimer(timer_, 3725);
    }
    void TearDown() override
    {
        kxDestroyTimer(timer_);
        core_.stop();
    }
    TestCore core_;
    bvtcCB cb_{};
    timerObject* timer_ = nullptr;
};

TEST_F(SleepCallback, CountdownOverwritesItselfOnlyWhenVerboseOnATerminal)
{
    struct {
        u32 verbose, redirected;
        bool shown;
    } cases[] = {{1, 0, true}, {0, 0, false}, {1, 1, false}};
    for (const auto& c : cases) {
        cb_.verbose = c.verbose;
        cb_.stdoutRedirected = c.redirected;
        int r0 = 0, r2 = 0, r3 = 0, r4 = 0;
        ConsoleRun run = clitest::withConsole("", [&] {
            r0 = clcSleepCallbackFunc(KX_SLEEP_START, timer_, &cb_);
            r2 = clcSleepCallbackFunc(KX_SLEEP_SHOW, timer_, &cb_);
            r3 = clcSleepCallbackFunc(KX_SLEEP_STOPPED, timer_, &cb_);
            r4 = clcSleepCallbackFunc(KX_SLEEP_RAN_OUT, timer_, &cb_);
        });
        EXPECT_EQ(r0, KX_SLEEP_CONTINUE);
        EXPECT_EQ(r2, KX_SLEEP_CONTINUE);
        EXPECT_EQ(r3, KX_SLEEP_CONTINUE);
        EXPECT_EQ(r4, KX_SLEEP_CONTINUE);
        if (!c.shown) {
            EXPECT_EQ(run.out, "");
            continue;
        }
        // 3725 s is 1 h, 2 min and 5 s. Leaving the last digit out accepts 01:02:05 down to
        // 01:02:00, so a slow run does not fail.
        size_t at = run.out.find("01:02:0"); // 3725 s left, less a moment
        ASSERT_NE(at, std::string::npos) << run.out;
        // Without an earlier newline rfind gives npos, and npos + 1 wraps to 0, the start of the
        // output.
        size_t lineStart = run.out.rfind('\n', at) + 1;
        size_t textEnd = run.out.find('\b', at);
        ASSERT_NE(textEnd, std::string::npos);
        // Measures the unbroken run of backspaces, which must equal the length of the text from
        // lineStart to textEnd.
        size_t backs = run.out.find_first_not_of('\b', textEnd) - textEnd;
        EXPECT_EQ(backs, textEnd - lineStart) << "the countdown is not overwritten in place";
        EXPECT_TRUE(clitest::has(run.out, "stopped by the user"));
    }
}

TEST_F(SleepCallback, PollWithoutAKeyGoesOn)
{
    cb_.verbose = 1;
    cb_.stdoutRedirected = 0;
    int r = 0;
    // The console input is empty, so the poll finds no key to read.
    clitest::withConsole("", [&] { r = clcSleepCallbackFunc(KX_SLEEP_POLL, timer_, &cb_); });
    EXPECT_EQ(r, KX_SLEEP_CONTINUE);
}

} // namespace
