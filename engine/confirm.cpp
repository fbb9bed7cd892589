// Confirm settings: the intervals and the transaction timer that decide
// when a data sender interposes a Confirm verb (see engine/confirm.h).
#include "engine/confirm.h"

#include <cmath>
#include <ctime>

#include "runtime/bvtmem.h"
#include "runtime/timer.h"
#include "runtime/trace.h"

namespace {

// Decides when a data sender owes the server a Confirm, by measuring seconds on one clock that a
// test can replace. kxSetupConfirmThresholds picks an initial and a regular interval and makes the
// timer, kxStartTxnConfirmTimer arms it, and kxHasTxnConfirmTimerPopped reports an expiry and
// notes it in poppedOnce. That mark outlives the transaction, so later starts use the regular
// interval. Nothing here sends the verb; the caller does that and then counts it.
ConfirmClockFn g_testClock = nullptr;

// Seconds on the confirm timers' clock: the monotonic clock, or a test's.
double clockNow()
{
    if (g_testClock != nullptr)
        return g_testClock();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The timer object's start and expiry on that clock: it pops once the
// whole seconds since its start reach its duration, then runs from now.
void startOnClock(timerObject* t, u32 seconds)
{
    kxStartTimer(t, seconds);
    // Set after kxStartTimer, so that poppedOnClock subtracts two readings of the same clock even
    // when a test clock is in use.
    t->start = clockNow();
}

int poppedOnClock(timerObject* t)
{
    if (!t->active || t->duration <= 0)
        return 0;
    double now = clockNow();
    // With a duration of 10 and a start at 100.5, a call at 110.4 sees 9 whole seconds and reports
    // nothing; one at 110.5 sees 10 and pops.
    if (std::floor(now - t->start) < t->duration)
        return 0;
    // Restarting from now, not from the moment of expiry, makes a late call report one expiry
    // instead of several in a row.
    t->start = now;
    return 1;
}

u32 initialInterval()
{
    const TestFlagEntry& flag = trTestVec[TST_CONFIRMINIT];
    return flag.on ? flag.value : CONFIRM_INITIAL_SECONDS;
}

// A server time-out of 11 to 54 seconds leaves the Confirms 10 seconds
// inside it; shorter, unknown (0) and longer ones keep the default.
u32 regularInterval(u32 serverTimeout)
{
    const TestFlagEntry& flag = trTestVec[TST_CONFIRMTXNTIME];
    if (flag.on) {
        u32 seconds = flag.value != 0 ? flag.value : CONFIRM_REGULAR_SECONDS;
        if (Trace[TR_CONFIRM])
            trPrintf(TR_POS, "kxSetupConfirmThesholds(): Time betwen Txn cuConfirms = %d Seconds.\n", (int)seconds);
        return seconds;
    }
    // The open range keeps the unsigned subtraction from reaching 0 or wrapping: 11 gives 1, 30
    // gives 20 and 54 gives 44, while 10 and 55 both fall through to 45.
    if (serverTimeout > CONFIRM_TIMEOUT_MARGIN && serverTimeout < CONFIRM_TIMEOUT_LONG)
        return serverTimeout - CONFIRM_TIMEOUT_MARGIN;
    return CONFIRM_REGULAR_SECONDS;
}

} // namespace

ConfirmSettings* kxCreateConfirmSettings(u32 compression, u32 serverTimeout, u32 extendedVerbs)
{
    auto* cs = static_cast<ConfirmSettings*>(BVT_CALLOC(1, sizeof(ConfirmSettings)));
    if (cs == nullptr)
        return nullptr;
    cs->compression = compression;
    cs->serverTimeout = serverTimeout;
    cs->extendedVerbs = extendedVerbs;
    return cs;
}

void kxSetupConfirmThresholds(ConfirmSettings* cs)
{
    if (cs == nullptr)
        return;
    cs->confirmsThisTxn = 0;
    cs->poppedOnce = 0;
    cs->txnTimerRunning = 1;
    // A second set-up of the same record reuses its timer. confirmsTotal is not reset here, so it
    // goes on counting.
    if (cs->txnTimer == nullptr)
        cs->txnTimer = kxCreateTimer();
    cs->initialInterval = initialInterval();
    cs->regularInterval = regularInterval(cs->serverTimeout);
    if (Trace[TR_CONFIRM])
        trPrintf(TR_POS,
                 "kxSetupConfirmThesholds(): Confirm Parameters: \n\n"
                 "   Calculation Method               : Total Txn Time\n"
                 "   Compression Mode                 : %s\n"
                 "   Extended Verbs Used              : %s\n"
                 "   Server Comm Timeout              : %d Seconds\n"
                 "   Time Before Initial cuConfirm    : %d Seconds\n"
                 "   Maximum cuConfirm/cuEndtxn Time  : %d Seconds\n",
                 cs->compression ? "On" : "Off", cs->extendedVerbs ? "Yes" : "No", (int)cs->serverTimeout,
                 (int)cs->initialInterval, (int)cs->regularInterval);
}

void kxStartTxnConfirmTimer(ConfirmSettings* cs)
{
    if (cs == nullptr || cs->txnTimer == nullptr || cs->regularInterval == 0)
        return;
    // With the default intervals this is 10 seconds until the first expiry and 45 afterwards, also
    // in later transactions; only a new set-up returns to the initial interval.
    startOnClock(cs->txnTimer, cs->poppedOnce ? cs->regularInterval : cs->initialInterval);
    cs->txnTimerRunning = 1;
}

int kxHasTxnConfirmTimerPopped(ConfirmSettings* cs)
{
    if (cs == nullptr || cs->txnTimer == nullptr || !cs->txnTimerRunning)
        return 0;
    if (!poppedOnClock(cs->txnTimer))
        return 0;
    // The timer is already running again with its old duration; the regular interval takes effect
    // at the next kxStartTxnConfirmTimer.
    cs->poppedOnce = 1;
    return 1;
}

void kxStartObjConfirmTimer(ConfirmSettings* cs)
{
    if (cs == nullptr || cs->objTimer == nullptr || cs->objInterval == 0)
        return;
    startOnClock(cs->objTimer, cs->objInterval);
    cs->objTimerRunning = 1;
}

int kxHasObjConfirmTimerPopped(ConfirmSettings* cs)
{
    if (cs == nullptr || cs->objTimer == nullptr || !cs->objTimerRunning)
        return 0;
    return poppedOnClock(cs->objTimer);
}

void kxIncrNumberOfConfirmsDone(ConfirmSettings* cs)
{
    if (cs == nullptr)
        return;
    cs->confirmsThisTxn++;
    cs->confirmsTotal++;
}

void kxInitNumberOfConfirmsDone(ConfirmSettings* cs)
{
    if (cs != nullptr)
        cs->confirmsThisTxn = 0;
}

u32 kxGetNumberOfConfirmsDone(ConfirmSettings* cs) { return cs != nullptr ? cs->confirmsThisTxn : 0; }

u32 kxGetTotalConfirmsDone(ConfirmSettings* cs) { return cs != nullptr ? cs->confirmsTotal : 0; }

void kxDestroyConfirmSettings(ConfirmSettings* cs)
{
    if (cs == nullptr)
        return;
    kxDestroyTimer(cs->objTimer);
    kxDestroyTimer(cs->txnTimer);
    if (Trace[TR_CONFIRM])
        trPrintf(TR_POS, "kxDestroyConfirmSettings(): Total cuConfirms issued: %d .\n", (int)cs->confirmsTotal);
    BVT_FREE(cs);
}

ConfirmClockFn kxSetConfirmTestClock(ConfirmClockFn clock)
{
    // A timer started before the switch keeps a start read from the old clock, so it has to be
    // started again before its expiry means anything.
    ConfirmClockFn old = g_testClock;
    g_testClock = clock;
    return old;
}
