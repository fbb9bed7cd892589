// Confirm settings: the intervals chosen from the test flags and the
// server's time-out, the null record, the transaction timer's switch from
// the initial to the regular interval, and a data sender's Confirms against
// the stand-in with the session's time-out and the trace of the totals.
// test-label: server
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/confirm.h"
#include "protocol/cusignon.h"
#include "protocol/cutxn.h"
#include "protocol/sessdata.h"
#include "runtime/trace.h"
#include "tests/protocol/sessionkit.h"

namespace {

// The confirm timers' clock while a test turns it: seconds, set by the test.
double g_testNow = 0;
double testNow() { return g_testNow; }

// Puts the confirm timers on the test's clock for one scope.
class TestClock {
public:
    TestClock() : old_(kxSetConfirmTestClock(testNow)) { g_testNow = 1000; }
    ~TestClock() { kxSetConfirmTestClock(old_); }
    static void advance(double seconds) { g_testNow += seconds; }

private:
    ConfirmClockFn old_;
};

// Saves and restores the two test flags and the CONFIRM class.
class FlagGuard {
public:
    FlagGuard() : init_(trTestVec[TST_CONFIRMINIT]), txn_(trTestVec[TST_CONFIRMTXNTIME]), cls_(Trace[TR_CONFIRM]) {}
    ~FlagGuard()
    {
        trTestVec[TST_CONFIRMINIT] = init_;
        trTestVec[TST_CONFIRMTXNTIME] = txn_;
        Trace[TR_CONFIRM] = cls_;
    }
    static void set(int code, bool on, u32 value) { trTestVec[code] = TestFlagEntry{(u8)(on ? 1 : 0), value}; }

private:
    TestFlagEntry init_, txn_;
    u8 cls_;
};

// The records come from the tracked allocator of a started core.
class ConfirmSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core_.start("confirm_test")); }
    void TearDown() override { core_.stop(); }
    TestCore core_;
};

TEST_F(ConfirmSettingsTest, IntervalsFromTestFlagsAndServerTimeout)
{
    struct Case {
        bool initOn;
        u32 initValue;
        bool txnOn;
        u32 txnValue;
        u32 serverTimeout;
        u32 initial;
        u32 regular;
    };
    const Case cases[] = {
        {false, 0, false, 0, 0, 10, 45},    // not reported
        {false, 0, false, 0, 5, 10, 45},    // too short to subtract from
        {false, 0, false, 0, 10, 10, 45},
        {false, 0, false, 0, 11, 10, 1},
        {false, 0, false, 0, 30, 10, 20},
        {false, 0, false, 0, 54, 10, 44},
        {false, 0, false, 0, 55, 10, 45},
        {false, 0, false, 0, 3600, 10, 45},
        {true, 3, false, 0, 30, 3, 20},
        {false, 0, true, 0, 30, 10, 45},    // CONFIRMTXNTIME without a value
        {false, 0, true, 7, 30, 10, 7},
        {true, 1, true, 2, 0, 1, 2},
    };
    FlagGuard guard;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.serverTimeout << " init " << c.initOn << ":" << c.initValue << " txn "
                                        << c.txnOn << ":" << c.txnValue);
        FlagGuard::set(TST_CONFIRMINIT, c.initOn, c.initValue);
        FlagGuard::set(TST_CONFIRMTXNTIME, c.txnOn, c.txnValue);
        ConfirmSettings* cs = kxCreateConfirmSettings(1, c.serverTimeout, 0);
        ASSERT_NE(cs, nullptr);
        kxSetupConfirmThresholds(cs);
        EXPECT_EQ(cs->initialInterval, c.initial);
        EXPECT_EQ(cs->regularInterval, c.regular);
        EXPECT_NE(cs->txnTimer, nullptr);
        EXPECT_EQ(cs->txnTimerRunning, 1u);
        EXPECT_EQ(cs->objTimer, nullptr);
        kxDestroyConfirmSettings(cs);
    }
}

TEST_F(ConfirmSettingsTest, NullRecordIsAcceptedEverywhere)
{
    kxSetupConfirmThresholds(nullptr);
    kxStartTxnConfirmTimer(nullptr);
    kxStartObjConfirmTimer(nullptr);
    kxIncrNumberOfConfirmsDone(nullptr);
    kxInitNumberOfConfirmsDone(nullptr);
    EXPECT_EQ(kxHasTxnConfirmTimerPopped(nullptr), 0);
    EXPECT_EQ(kxHasObjConfirmTimerPopped(nullptr), 0);
    EXPECT_EQ(kxGetNumberOfConfirmsDone(nullptr), 0u);
    EXPECT_EQ(kxGetTotalConfirmsDone(nullptr), 0u);
    kxDestroyConfirmSettings(nullptr);
}

TEST_F(ConfirmSettingsTest, CountersAndTheAbsentObjectTimer)
{
    ConfirmSettings* cs = kxCreateConfirmSettings(0, 0, 0);
    ASSERT_NE(cs, nullptr);
    kxSetupConfirmThresholds(cs);
    kxIncrNumberOfConfirmsDone(cs);
    kxIncrNumberOfConfirmsDone(cs);
    EXPECT_EQ(kxGetNumberOfConfirmsDone(cs), 2u);
    kxInitNumberOfConfirmsDone(cs); // next transaction
    kxIncrNumberOfConfirmsDone(cs);
    EXPECT_EQ(kxGetNumberOfConfirmsDone(cs), 1u);
    EXPECT_EQ(kxGetTotalConfirmsDone(cs), 3u);
    kxStartObjConfirmTimer(cs);
    EXPECT_EQ(cs->objTimerRunning, 0u);
    EXPECT_EQ(kxHasObjConfirmTimerPopped(cs), 0);
    kxDestroyConfirmSettings(cs);
}

// Initial interval 1 s, regular 2 s: the first expiry comes after the
// initial interval, every later one (also in the next transaction) after
// the regular one, until the set-up starts over.
TEST_F(ConfirmSettingsTest, TimerSwitchesToTheRegularIntervalOnceItHasExpired)
{
    FlagGuard guard;
    TestClock clock;
    FlagGuard::set(TST_CONFIRMINIT, true, 1);
    FlagGuard::set(TST_CONFIRMTXNTIME, true, 2);
    ConfirmSettings* cs = kxCreateConfirmSettings(0, 0, 0);
    ASSERT_NE(cs, nullptr);
    kxSetupConfirmThresholds(cs);
    EXPECT_EQ(kxHasTxnConfirmTimerPopped(cs), 0); // set up, not started
    kxStartTxnConfirmTimer(cs);
    TestClock::advance(0.95);
    EXPECT_EQ(kxHasTxnConfirmTimerPopped(cs), 0);
    TestClock::advance(0.1);
    EXPECT_NE(kxHasTxnConfirmTimerPopped(cs), 0);
    EXPECT_EQ(cs->poppedOnce, 1u);

    // A new transaction now starts with the regular interval.
    kxInitNumberOfConfirmsDone(cs);
    kxStartTxnConfirmTimer(cs);
    TestClock::advance(1.05);
    EXPECT_EQ(kxHasTxnConfirmTimerPopped(cs), 0);
    TestClock::advance(1.0);
    EXPECT_NE(kxHasTxnConfirmTimerPopped(cs), 0);
    // It runs again from its expiry.
    TestClock::advance(1.5);
    EXPECT_EQ(kxHasTxnConfirmTimerPopped(cs), 0);
    TestClock::advance(0.5);
    EXPECT_NE(kxHasTxnConfirmTimerPopped(cs), 0);

    // The set-up goes back to the initial interval.
    kxSetupConfirmThresholds(cs);
    EXPECT_EQ(cs->poppedOnce, 0u);
    kxStartTxnConfirmTimer(cs);
    TestClock::advance(1.05);
    EXPECT_NE(kxHasTxnConfirmTimerPopped(cs), 0);
    kxDestroyConfirmSettings(cs);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ConfirmSessionTest : public StandInSessionFixture {
protected:
    ConfirmSessionTest() : StandInSessionFixture("confirm_test") {}
};

// A data sender's loop over 3.25 s of the test's clock: Confirms at 1 s
// (initial interval) and 3 s (a server time-out of 12 s less 10), each
// answered by the stand-in.
TEST_F(ConfirmSessionTest, SenderConfirmsOnTheTimerWithTheServersTimeout)
{
    FlagGuard guard;
    TestClock clock;
    FlagGuard::set(TST_CONFIRMINIT, true, 1);
    FlagGuard::set(TST_CONFIRMTXNTIME, false, 0);
    std::string traceFile = core_.dir() + "/trace.out";
    ASSERT_EQ(trBegin(traceFile.c_str()), 0);
    Trace[TR_CONFIRM] = 1;

    openSession(false);
    const u32 timeout = 12; // the server time-out the transaction list takes from the session
    ConfirmSettings* cs = kxCreateConfirmSettings(1, timeout, sess_->sessGetBool(sess_, SESS_EXTENDED_VERBS));
    ASSERT_NE(cs, nullptr);
    kxSetupConfirmThresholds(cs);
    EXPECT_EQ(cs->regularInterval, 2u);

    kxInitNumberOfConfirmsDone(cs);
    kxStartTxnConfirmTimer(cs);
    for (int step = 0; step < 14; ++step) { // a quarter of a second a step, up to 3.25 s
        if (kxHasTxnConfirmTimerPopped(cs)) {
            ASSERT_EQ(cuConfirm(sess_), 0);
            kxIncrNumberOfConfirmsDone(cs);
            kxStartTxnConfirmTimer(cs);
        }
        TestClock::advance(0.25);
    }
    EXPECT_EQ(kxGetNumberOfConfirmsDone(cs), 2u);
    EXPECT_EQ(cuPing(sess_), 0); // the stream is in step
    size_t confirms = 0;
    for (const standin::VerbLogEntry& e : srv_->log().entries())
        if (e.dir == standin::LogDir::In && e.code == VB_CONFIRM)
            ++confirms;
    EXPECT_EQ(confirms, 2u);

    kxInitNumberOfConfirmsDone(cs);
    EXPECT_EQ(kxGetNumberOfConfirmsDone(cs), 0u);
    EXPECT_EQ(kxGetTotalConfirmsDone(cs), 2u);
    kxDestroyConfirmSettings(cs);
    trClose();

    std::string trace = readFile(traceFile);
    for (const char* text : {"Compression Mode                 : On\n", "Extended Verbs Used              : No\n",
                             "Server Comm Timeout              : 12 Seconds\n",
                             "Time Before Initial cuConfirm    : 1 Seconds\n",
                             "Maximum cuConfirm/cuEndtxn Time  : 2 Seconds\n",
                             "kxDestroyConfirmSettings(): Total cuConfirms issued: 2 .\n"})
        EXPECT_NE(trace.find(text), std::string::npos) << text << "\n" << trace;
}

} // namespace
