// Clock services: the timer object, the callback-driven wait bvtSleep,
// time-of-day differences and plain sleeps.
#include "runtime/timer.h"

#include "runtime/kxcore.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "runtime/bvtmem.h"
#include "runtime/date.h"

namespace {

constexpr u32 SECONDS_PER_MINUTE = 60;
constexpr u32 SECONDS_PER_HOUR = 3600;
constexpr long SECONDS_PER_DAY = 86400;
constexpr double MICROS_PER_SECOND = 1000000.0;

double monotonicSeconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Whole seconds since the timer's start.
double wholeElapsed(const timerObject* timer) { return std::floor(monotonicSeconds() - timer->start); }

} // namespace

timerObject* kxCreateTimer()
{
    timerObject* t = static_cast<timerObject*>(BVT_MALLOC(sizeof(timerObject)));
    if (!t)
        return nullptr;
    // BVT_MALLOC is not relied on to clear the memory, so each field is set here; with active 0
    // the timer cannot pop before kxStartTimer.
    t->start = monotonicSeconds();
    t->duration = 0;
    t->active = 0;
    return t;
}

void kxDestroyTimer(timerObject* timer)
{
    if (timer)
        BVT_FREE(timer);
}

void kxStartTimer(timerObject* timer, u32 seconds)
{
    if (!timer)
        return;
    timer->start = monotonicSeconds();
    timer->duration = seconds;
    timer->active = 1;
}

void kxStopTimer(timerObject* timer)
{
    if (timer)
        timer->active = 0;
}

double kxElapsedTime(timerObject* timer)
{
    return timer ? wholeElapsed(timer) : 0;
}

int kxHasTimerPopped(timerObject* timer)
{
    if (!timer || !timer->active || timer->duration <= 0)
        return 0;
    // Elapsed time is floored first: a 5-second timer at 4.9 s compares 4 with 5 and does not pop.
    if (wholeElapsed(timer) < timer->duration)
        return 0;
    // The timer stays active, so it can pop again after another full duration.
    timer->start = monotonicSeconds();
    return 1;
}

double kxTimeRemaining(timerObject* timer)
{
    if (!timer || !timer->active)
        return 0;
    // Moves in whole-second steps: with duration 10 and 3.7 s gone, 7 is left.
    double left = timer->duration - kxElapsedTime(timer);
    return left > 0 ? left : 0;
}

void kxFormatTime(double seconds, u32* hours, u32* minutes, u32* secs)
{
    double whole = std::trunc(seconds);
    u32 s = 0;
    // The cap comes before the cast because converting a double beyond the u32 range is undefined.
    // For example, 3725.9 becomes 3725 and splits into 1 h, 2 min, 5 s.
    if (whole > 0)
        s = whole >= (double)UINT32_MAX ? UINT32_MAX : (u32)whole;
    *hours = s / SECONDS_PER_HOUR;
    *minutes = s % SECONDS_PER_HOUR / SECONDS_PER_MINUTE;
    *secs = s % SECONDS_PER_MINUTE;
}

int bvtSleep(u32 seconds, kxSleepCallback callback, void* context)
{
    timerObject* timer = kxCreateTimer();
    if (!timer)
        return timerSleep(seconds);
    callback(KX_SLEEP_START, timer, context);
    // Started only after START returns, so time spent in that callback does not count towards the
    // wait.
    kxStartTimer(timer, seconds);
    int poll = KX_SLEEP_CONTINUE;
    bool ranOut = false;
    for (;;) {
        // Asked once a round, because a pop restarts the timer; ranOut keeps the result for the
        // rest of the round.
        if (kxHasTimerPopped(timer))
            ranOut = true;
        else
            poll = callback(KX_SLEEP_POLL, timer, context);
        // When the time ran out, poll still holds an earlier result other than KX_SLEEP_STOP, so a
        // last SHOW precedes RAN_OUT.
        if (poll != KX_SLEEP_STOP)
            callback(KX_SLEEP_SHOW, timer, context);
        if (ranOut || poll == KX_SLEEP_STOP)
            break;
        callback(KX_SLEEP_WAIT, timer, context);
    }
    callback(ranOut ? KX_SLEEP_RAN_OUT : KX_SLEEP_STOPPED, timer, context);
    kxDestroyTimer(timer);
    return ranOut ? 1 : 0;
}

void GetTod(struct timeval* now) { gettimeofday(now, nullptr); }

double SubTod(struct timeval* now, struct timeval* then)
{
    if (now->tv_sec < then->tv_sec)
        now->tv_sec += SECONDS_PER_DAY;
    // A negative microsecond part needs no borrow: from 10 s 900000 to 12 s 100000 gives 2000000 -
    // 800000 = 1200000.
    return (double)(now->tv_sec - then->tv_sec) * MICROS_PER_SECOND + (double)(now->tv_usec - then->tv_usec);
}

int timerSleep(u32 seconds)
{
    // nanosleep writes the unslept time back into left, so a resumed sleep does not start over.
    struct timespec left {(time_t)seconds, 0};
    // An interrupt resumes the sleep unless the program was asked to stop.
    while (seconds && nanosleep(&left, &left) != 0 && errno == EINTR && !kxStopRequested()) {
    }
    return 1;
}

void numCalcElapsedTime(nfDate* out, struct timeval* now, struct timeval* then)
{
    GetTod(now);
    double micros = SubTod(now, then);
    u32 h = 0, m = 0, s = 0;
    kxFormatTime(micros / MICROS_PER_SECOND, &h, &m, &s);
    // Only the hour can exceed a byte, as minutes and seconds stay below 60; 300 hours is stored
    // as 255.
    constexpr u32 MAX_HOUR_BYTE = 255;
    out->hour = (u8)(h > MAX_HOUR_BYTE ? MAX_HOUR_BYTE : h);
    out->minute = (u8)m;
    out->second = (u8)s;
}
