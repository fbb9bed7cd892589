/*
 * Checks the timer calls, the callback-driven sleep and the time helpers by calling them and
 * comparing results. The timer tests do not wait: age() moves the start field back, so the next
 * call sees the time as already gone. The sleep tests hand bvtSleep a callback that logs each
 * event into a SleepLog and steers the loop with its return value; one of them really runs for a
 * second. Each test builds its own timer or log, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "runtime/date.h"
#include "runtime/timer.h"

namespace {

// Moves a timer's start into the past, as if seconds had gone by.
void age(timerObject* t, double seconds) { t->start -= seconds; }

struct SleepLog {
    std::vector<int> events;
    int stopAtPoll = 0; // KX_SLEEP_STOP on this poll (1 = first); 0 never
    int polls = 0;
};

// The context must point to a SleepLog. Because && stops early, only poll events advance the
// counter, and as it is at least 1 when compared, a stopAtPoll of 0 never matches.
int recordingCallback(i16 event, timerObject* timer, void* context)
{
    SleepLog* log = static_cast<SleepLog*>(context);
    log->events.push_back(event);
    EXPECT_NE(timer, nullptr);
    if (event == KX_SLEEP_POLL && ++log->polls == log->stopAtPoll)
        return KX_SLEEP_STOP;
    // Pausing 20 ms per wait event keeps a one-second sleep to about 50 logged rounds at most.
    if (event == KX_SLEEP_WAIT)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return KX_SLEEP_CONTINUE;
}

} // namespace

TEST(Timer, PopsOnceItsDurationHasPassedAndRestarts)
{
    timerObject* t = kxCreateTimer();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->active, 0u);
    // An inactive timer must report neither a pop nor time left, however old its start is.
    age(t, 100);
    EXPECT_EQ(kxHasTimerPopped(t), 0); // not started
    EXPECT_EQ(kxTimeRemaining(t), 0);

    kxStartTimer(t, 5);
    EXPECT_EQ(kxElapsedTime(t), 0);
    EXPECT_EQ(kxHasTimerPopped(t), 0);
    EXPECT_EQ(kxTimeRemaining(t), 5);
    age(t, 3.5);
    EXPECT_EQ(kxElapsedTime(t), 3); // whole seconds
    EXPECT_EQ(kxTimeRemaining(t), 2);
    EXPECT_EQ(kxHasTimerPopped(t), 0);
    // 3.5 + 1.6 = 5.1 s is past the duration of 5. The call that reports the pop also restarts the
    // timer, so asking twice gives 1, then 0.
    age(t, 1.6);
    EXPECT_EQ(kxHasTimerPopped(t), 1);
    EXPECT_EQ(kxHasTimerPopped(t), 0); // restarted from now
    EXPECT_EQ(kxElapsedTime(t), 0);
    // 5 - 50 would be -45 without the lower limit.
    age(t, 50);
    EXPECT_EQ(kxTimeRemaining(t), 0); // never below 0

    kxStopTimer(t);
    EXPECT_EQ(kxHasTimerPopped(t), 0);
    EXPECT_EQ(kxTimeRemaining(t), 0);
    kxDestroyTimer(t);
}

TEST(Timer, ZeroDurationNeverPops)
{
    timerObject* t = kxCreateTimer();
    ASSERT_NE(t, nullptr);
    kxStartTimer(t, 0);
    EXPECT_EQ(kxHasTimerPopped(t), 0);
    age(t, 1e6);
    EXPECT_EQ(kxHasTimerPopped(t), 0);
    kxDestroyTimer(t);
}

TEST(Timer, NullTimerIsHarmless)
{
    kxStartTimer(nullptr, 1);
    kxStopTimer(nullptr);
    EXPECT_EQ(kxElapsedTime(nullptr), 0);
    EXPECT_EQ(kxHasTimerPopped(nullptr), 0);
    EXPECT_EQ(kxTimeRemaining(nullptr), 0);
    kxDestroyTimer(nullptr);
}

TEST(Timer, FormatTimeSplitsTruncatedSeconds)
{
    // 3725.9 is cut to 3725 = 1 * 3600 + 2 * 60 + 5. Hours do not roll over into days, so 360000
    // gives 100.
    struct Case {
        double seconds;
        u32 h, m, s;
    } cases[] = {
        {0, 0, 0, 0}, {59.99, 0, 0, 59}, {60, 0, 1, 0}, {3725.9, 1, 2, 5}, {-5, 0, 0, 0}, {360000, 100, 0, 0},
    };
    for (const Case& c : cases) {
        // No case expects 9, so an output left unwritten fails.
        u32 h = 9, m = 9, s = 9;
        kxFormatTime(c.seconds, &h, &m, &s);
        EXPECT_EQ(h, c.h) << c.seconds;
        EXPECT_EQ(m, c.m) << c.seconds;
        EXPECT_EQ(s, c.s) << c.seconds;
    }
}

TEST(Timer, SleepRunsOutAfterItsSeconds)
{
    SleepLog log;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(bvtSleep(1, recordingCallback, &log), 1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 3.0);

    // 0, rounds of 1 2 5, then the last round's 2 and the end 4.
    const std::vector<int>& e = log.events;
    ASSERT_GE(e.size(), 6u);
    EXPECT_EQ(e.front(), KX_SLEEP_START);
    size_t i = 1;
    size_t rounds = 0;
    for (; i + 2 < e.size() && e[i] == KX_SLEEP_POLL; i += 3, ++rounds) {
        EXPECT_EQ(e[i + 1], KX_SLEEP_SHOW);
        EXPECT_EQ(e[i + 2], KX_SLEEP_WAIT);
    }
    EXPECT_GT(rounds, 1u);
    // The loop ends at the first triple that does not begin with a poll; exactly two events may
    // remain.
    ASSERT_EQ(e.size(), i + 2);
    EXPECT_EQ(e[i], KX_SLEEP_SHOW);
    EXPECT_EQ(e[i + 1], KX_SLEEP_RAN_OUT);
}

TEST(Timer, SleepStoppedByTheCallback)
{
    struct Case {
        u32 seconds;
        int stopAtPoll;
        std::vector<int> events;
    } cases[] = {
        {100, 1, {0, 1, 3}},
        {100, 3, {0, 1, 2, 5, 1, 2, 5, 1, 3}},
        // Zero seconds never run out; only the stop ends the wait.
        {0, 25, {}},
    };
    for (Case& c : cases) {
        SleepLog log;
        log.stopAtPoll = c.stopAtPoll;
        EXPECT_EQ(bvtSleep(c.seconds, recordingCallback, &log), 0);
        // An empty list is built here: a stop at poll 25 means the start, 24 full rounds and the
        // final poll and stop, 1 + 72 + 2 = 75 events.
        if (c.events.empty()) {
            c.events.push_back(0);
            for (int r = 1; r < c.stopAtPoll; ++r)
                c.events.insert(c.events.end(), {1, 2, 5});
            c.events.insert(c.events.end(), {1, 3});
        }
        EXPECT_EQ(log.events, c.events) << c.seconds << " s, stop at poll " << c.stopAtPoll;
    }
}

TEST(Timer, SubTodWrapsAtADay)
{
    // SubTod may change its first argument: with now at 1 s and then at 86399 s, a day of 86400 s
    // is added, leaving 86401 and a difference of 2 s.
    struct Case {
        timeval now, then;
        double micros;
        time_t nowSecondsAfter;
    } cases[] = {
        {{1, 0}, {86399, 0}, 2000000, 86401},
        {{10, 500}, {8, 700}, 1999800, 10},
        {{10, 0}, {10, 0}, 0, 10},
        {{1700000000, 999999}, {1699999999, 0}, 1999999, 1700000000},
    };
    for (Case& c : cases) {
        EXPECT_DOUBLE_EQ(SubTod(&c.now, &c.then), c.micros);
        EXPECT_EQ(c.now.tv_sec, c.nowSecondsAfter);
    }
}

TEST(Timer, ElapsedTimeGoesIntoTheTimeBytes)
{
    timeval now{}, then{};
    GetTod(&then);
    then.tv_sec -= 3725;
    // The month is preset to show that only the time bytes are written.
    nfDate out{};
    out.month = 7;
    numCalcElapsedTime(&out, &now, &then);
    EXPECT_GE(now.tv_sec, then.tv_sec + 3725);
    EXPECT_EQ(out.hour, 1);
    EXPECT_EQ(out.minute, 2);
    EXPECT_EQ(out.second, 5);
    EXPECT_EQ(out.month, 7);
    EXPECT_EQ(timerSleep(0), 1);
}
