// The stand-in's one clock and the day arithmetic of its dates.
#include "testserver/svclock.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "testserver/standin.h"

namespace standin {

// Keeps one clock per server in a map keyed by the server's address, and does the date arithmetic
// that moves it. installClock makes the entry and must run before svClockShared or svClock, which
// throw without one. set and advance change the time under the clock's own mutex, release it, and
// then call moved to run the listeners. Arithmetic goes through a day number: svDateAdd turns a
// date into days, adds, and turns the sum back into a date.
const SvDate SV_CLOCK_START = {0x07, 0xE8, 1, 2, 3, 4, 5};

namespace {

std::mutex g_clocksMutex;
std::map<const StandIn*, std::shared_ptr<SvClock>> g_clocks;

u16 yearOf(const SvDate& d) { return (u16)((d[0] << 8) | d[1]); }

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
i64 daysFromCivil(i64 y, unsigned m, unsigned d)
{
    // January and February count with the previous year, so a leap day is the last day of the
    // counted year.
    y -= m <= 2;
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years; 719468 shifts day 0 from 0000-03-01 to
    // 1970-01-01.
    return era * 146097 + (i64)doe - 719468;
}

void civilFromDays(i64 z, i64& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const i64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = (i64)yoe + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

} // namespace

SvClock::SvClock(const SvDate& start) : now_(start) {}

SvDate SvClock::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void SvClock::nowBytes(u8 out[7]) const
{
    SvDate d = now();
    std::memcpy(out, d.data(), d.size());
}

void SvClock::set(const SvDate& date)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = date;
    }
    moved();
}

void SvClock::advance(u32 days, u32 seconds)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = svDateAdd(now_, days, seconds);
    }
    moved();
}

void SvClock::addListener(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(fn));
}

void SvClock::moved()
{
    // The copy lets a listener read the clock or add a listener without a deadlock on mutex_. One
    // added meanwhile first runs at the next move.
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fns = listeners_;
    }
    for (auto& fn : fns)
        fn();
}

void installClock(StandIn& server)
{
    SvDate start = SV_CLOCK_START;
    const auto& configured = server.config().serverDate;
    if (configured != std::array<u8, SV_DATE_LEN>{})
        std::memcpy(start.data(), configured.data(), start.size());
    std::lock_guard<std::mutex> lock(g_clocksMutex);
    // Assignment replaces a clock already held under this address; whoever shares the old one
    // keeps it alive.
    g_clocks[&server] = std::make_shared<SvClock>(start);
}

std::shared_ptr<SvClock> svClockShared(StandIn& server)
{
    std::lock_guard<std::mutex> lock(g_clocksMutex);
    auto it = g_clocks.find(&server);
    if (it == g_clocks.end())
        throw std::logic_error("the stand-in has no clock");
    return it->second;
}

SvClock& svClock(StandIn& server) { return *svClockShared(server); }

// A month or day of 0 counts as 1, so an unset date still gives a day number.
i64 svDayNumber(const SvDate& d) { return daysFromCivil(yearOf(d), d[2] != 0 ? d[2] : 1, d[3] != 0 ? d[3] : 1); }

SvDate svDateAdd(const SvDate& d, i64 days, i64 seconds)
{
    i64 secs = (i64)d[4] * 3600 + (i64)d[5] * 60 + d[6] + seconds;
    // Rounds down for negative sums too: one second before midnight gives secs -1, carry -1, and
    // then 86399, which is 23:59:59 of the day before.
    i64 carry = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    secs -= carry * 86400;
    i64 y = 0;
    unsigned m = 0, day = 0;
    civilFromDays(svDayNumber(d) + days + carry, y, m, day);
    return {(u8)((u16)y >> 8), (u8)(u16)y, (u8)m, (u8)day, (u8)(secs / 3600), (u8)(secs / 60 % 60), (u8)(secs % 60)};
}

i64 svDaysBetween(const SvDate& earlier, const SvDate& later)
{
    i64 n = svDayNumber(later) - svDayNumber(earlier);
    return n > 0 ? n : 0;
}

SvDate svDateFromBytes(const u8 b[7])
{
    SvDate d{};
    std::memcpy(d.data(), b, d.size());
    return d;
}

} // namespace standin
