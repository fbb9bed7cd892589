// Clock services: the second-resolution timer object, the callback-driven
// wait bvtSleep, microsecond time-of-day differences and plain sleeps.
//
// Timers run on the monotonic clock, so a change of the system's wall clock
// neither ends a wait early nor stretches it, and count whole seconds from
// their own start: a timer of n seconds pops no earlier than n seconds on.
#pragma once

#include <sys/time.h>

#include "runtime/bvttypes.h"

struct nfDate;

// Made by kxCreateTimer, released by kxDestroyTimer.
struct timerObject {
    double start;    // monotonic clock, seconds
    double duration; // seconds
    u32 active;      // 1 between kxStartTimer and kxStopTimer
};

// New inactive timer started now (tracked allocation), or null.
timerObject* kxCreateTimer();
// Releases the timer; null is ignored.
void kxDestroyTimer(timerObject* timer);
// start = now, duration = seconds, active.
void kxStartTimer(timerObject* timer, u32 seconds);
void kxStopTimer(timerObject* timer);
// Whole seconds since the start; 0 for null.
double kxElapsedTime(timerObject* timer);
// 1 when the timer is active with a positive duration and the whole seconds
// elapsed have reached it; the timer then restarts from now. Else 0 (also
// for null).
int kxHasTimerPopped(timerObject* timer);
// duration - elapsed, never below 0; 0 when not active or null.
double kxTimeRemaining(timerObject* timer);
// seconds truncated toward zero (0 when negative) and split.
void kxFormatTime(double seconds, u32* hours, u32* minutes, u32* secs);

// Events of the bvtSleep callback.
constexpr i16 KX_SLEEP_START = 0;   // the wait begins
constexpr i16 KX_SLEEP_POLL = 1;    // may stop the wait by returning KX_SLEEP_STOP
constexpr i16 KX_SLEEP_SHOW = 2;    // after each round unless stopped
constexpr i16 KX_SLEEP_STOPPED = 3; // the callback stopped the wait
constexpr i16 KX_SLEEP_RAN_OUT = 4; // the time ran out
constexpr i16 KX_SLEEP_WAIT = 5;    // between rounds: the callback sleeps here
// Poll results.
constexpr int KX_SLEEP_CONTINUE = 140;
constexpr int KX_SLEEP_STOP = 101;

typedef int (*kxSleepCallback)(i16 event, timerObject* timer, void* context);

// Waits seconds through callback: START, then rounds of POLL, SHOW and WAIT
// until the timer pops or POLL returns KX_SLEEP_STOP, then RAN_OUT or
// STOPPED. The loop never sleeps itself; the callback does at WAIT. A wait
// of 0 seconds only ends by KX_SLEEP_STOP. Returns 1 when the time ran out,
// 0 when the callback stopped it. When no timer can be allocated the wait
// is a plain sleep of seconds without callbacks, and the result 1.
int bvtSleep(u32 seconds, kxSleepCallback callback, void* context);

// gettimeofday.
void GetTod(struct timeval* now);
// Microseconds from then to now. When now's seconds are below then's, a day
// (86,400 seconds) is first added to now's seconds, in place.
double SubTod(struct timeval* now, struct timeval* then);
// Sleeps seconds (none for 0), resuming after signals. Returns 1.
int timerSleep(u32 seconds);
// GetTod into now, then the whole seconds from then to now into out's hour
// (at most 255), minute and second bytes.
void numCalcElapsedTime(nfDate* out, struct timeval* now, struct timeval* then);
