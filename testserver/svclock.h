// The stand-in's one clock: the current time of the server, set and moved by
// tests. It stamps the server date of IdentifyResp and the sign-on
// answers, the insert and deactivation dates of stored objects, the backup
// dates FSUpd records, and it is the "now" of the expiry of versions and
// archive copies. It starts at the configured server date, or at
// SV_CLOCK_START when the configuration sets none, and moves only when a
// test moves it, so that every answer is reproducible.
//
// Whoever must act when the time moves (the object store's expiry) adds a
// listener; listeners run on the thread that moved the clock, after the
// move, outside the clock's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/bvttypes.h"
#include "testserver/svfs.h"

namespace standin {

class StandIn;

// 2024-01-02 03:04:05.
extern const SvDate SV_CLOCK_START;

// Thread-safe.
class SvClock {
public:
    explicit SvClock(const SvDate& start = SV_CLOCK_START);
    SvDate now() const;
    void nowBytes(u8 out[7]) const;
    // Sets the time (it may go back); the listeners run.
    void set(const SvDate& date);
    // Moves the time on by days and seconds; the listeners run.
    void advance(u32 days, u32 seconds = 0);
    void addListener(std::function<void()> fn);

private:
    void moved();
    mutable std::mutex mutex_;
    SvDate now_;
    std::vector<std::function<void()>> listeners_;
};

// The server's clock (made by its constructor, before any handler).
SvClock& svClock(StandIn& server);
std::shared_ptr<SvClock> svClockShared(StandIn& server);
void installClock(StandIn& server);

// ---- Date arithmetic on the verbs' dates ----
// Days since 1970-01-01 of the date's day (its time ignored).
i64 svDayNumber(const SvDate& d);
// The date plus days and seconds (negative: back), a valid date.
SvDate svDateAdd(const SvDate& d, i64 days, i64 seconds = 0);
// Whole days from earlier to later (by the calendar day), 0 when later is
// not after earlier.
i64 svDaysBetween(const SvDate& earlier, const SvDate& later);
SvDate svDateFromBytes(const u8 b[7]);

} // namespace standin
