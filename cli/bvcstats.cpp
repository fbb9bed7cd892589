// Run statistics of the backup-archive client: the process's statistics
// record, the end-of-command statistics blocks (catalog messages on standard
// output and, when the server asks for them, events in its log) and the
// performance-counter record of the progress status blocks.
#include "cli/bvcstats.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cli/clcparse.h"
#include "protocol/cuoptset.h"
#include "protocol/session.h"
#include "protocol/signon.h"
#include "runtime/nls.h"
#include "runtime/numtext.h"
#include "runtime/pssys.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// Holds the process's counters and turns them into the statistics shown at the end of a command.
// While a command runs, its callbacks add to bvtcStatVar; DispInsertStats or DispRestoreStats then
// receives a copy, fillTexts stamps the end time and renders each value once, and the same texts
// go to the messages and the trace. Start time must be set after ClearStats, which zeroes it with
// the rest. The performance record is separate: it is initialized, reported from running totals
// and cleaned up, and an inactive one reports nothing.
bvtcStatRec bvtcStatVar;

namespace {

constexpr double MICROS_PER_SECOND = 1000000.0;
constexpr double MICROS_PER_HUNDREDTH = 10000.0;
constexpr u8 HUNDREDTHS = 2;
constexpr u64 SECONDS_PER_HOUR = 3600;
constexpr u64 SECONDS_PER_MINUTE = 60;
// Digits of a u64 and the terminator.
constexpr size_t DIGITS_SIZE = 24;

// A non-negative double truncated to u64; negative or not-a-number gives 0,
// values past 64 bits the largest.
u64 truncU64(double value)
{
    constexpr double U64_LIMIT = 18446744073709551616.0;
    // Written as a negated comparison because every comparison with not-a-number is false, so that
    // case also ends here.
    if (!(value > 0))
        return 0;
    // Converting a double of 2^64 or more to u64 is undefined, so the limit is tested before the
    // cast.
    if (value >= U64_LIMIT)
        return UINT64_MAX;
    return (u64)value;
}

// value with the locale's separators and decimals digits behind the decimal
// separator (value counted in units of 10^-decimals); out holds
// BVC_STAT_COUNT_SIZE bytes. Returns the text's first character.
const char* formatCount(u64 value, char* out, u8 decimals)
{
    char digits[DIGITS_SIZE];
    std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    // numStrFormat works on digit text, hence the detour through snprintf. With 2 decimals, 12345
    // reads 123.45 where the locale uses a point.
    const char* text = numStrFormat(digits, out, BVC_STAT_COUNT_SIZE, decimals);
    // Callers pass the result on as a message insert, so a failed conversion gives an empty text
    // instead of null.
    return text != nullptr ? text : "";
}

// The value texts of one statistics block, computed once for the display
// and its trace.
struct StatTexts {
    char inspected[BVC_STAT_COUNT_SIZE], sent[BVC_STAT_COUNT_SIZE], updated[BVC_STAT_COUNT_SIZE];
    char rebound[BVC_STAT_COUNT_SIZE], expired[BVC_STAT_COUNT_SIZE], failed[BVC_STAT_COUNT_SIZE];
    char restored[BVC_STAT_COUNT_SIZE], netTime[BVC_STAT_COUNT_SIZE];
    char bytesBuf[BVC_STAT_BYTES_WIDTH + NUM_MEGKB_EXTRA];
    char netRate[NUM_XFER_RATE_SIZE], aggrRate[NUM_XFER_RATE_SIZE];
    char elapsed[BVC_STAT_TIME_SIZE];
    // These may point into the buffers above, so a copied StatTexts would still refer to the
    // original's memory. The struct is filled in place and passed by reference.
    const char *inspectedP, *sentP, *updatedP, *reboundP, *expiredP, *failedP, *restoredP, *netTimeP, *bytesP;
};

// Stamps endTime and elapsedTime in the copy and formats what both
// displays show.
void fillTexts(bvtcStatRec& s, StatTexts& t)
{
    // Must come first: the elapsed time, the aggregate rate and the elapsed text below all depend
    // on it.
    GetTod(&s.endTime);
    s.elapsedTime = SubTod(&s.endTime, &s.startTime);
    t.inspectedP = formatCount(s.objsInspected, t.inspected, 0);
    t.sentP = formatCount(s.objsSent, t.sent, 0);
    t.updatedP = formatCount(s.objsUpdated, t.updated, 0);
    t.reboundP = formatCount(s.objsRebound, t.rebound, 0);
    t.expiredP = formatCount(s.objsExpired, t.expired, 0);
    t.failedP = formatCount(s.objsFailed, t.failed, 0);
    t.restoredP = formatCount(s.objsRestored, t.restored, 0);
    // Network time is kept in microseconds and shown in hundredths of a second: 1234567 / 10000 is
    // cut to 123 and shown as 1.23.
    t.netTimeP = formatCount(truncU64(s.netTime / MICROS_PER_HUNDREDTH), t.netTime, HUNDREDTHS);
    t.bytesP = numFormatUint64ToMegKB(s.bytesTransferred, t.bytesBuf, BVC_STAT_BYTES_WIDTH);
    // Both rates use the same bytes but different times. For 10 MB with 2 seconds of network time
    // in a command of 5 seconds, the network rate is 5 MB per second and the aggregate rate 2.
    numCalcXferRate(s.bytesTransferred, s.netTime, t.netRate);
    numCalcXferRate(s.bytesTransferred, s.elapsedTime, t.aggrRate);
    bvcFormatElapsed(s.elapsedTime, t.elapsed);
}

bool connected(SessionObject* sess) { return sess != nullptr && IsConnected(sess) != 0; }

} // namespace

void ClearStats() { std::memset(&bvtcStatVar, 0, sizeof bvtcStatVar); }

char* bvcFormatElapsed(double microseconds, char* out)
{
    // Fractions of a second are dropped, not rounded. 3725.9 seconds become 3725, which is 1 hour,
    // 2 minutes and 5 seconds: 01:02:05 with a colon as separator.
    const u64 total = truncU64(microseconds / MICROS_PER_SECOND);
    const char sep = nlsInfo()->timeSep;
    // Hours are not wrapped into days, so 100 hours print as 100; the width of 2 is only a
    // minimum.
    std::snprintf(out, BVC_STAT_TIME_SIZE, "%02" PRIu64 "%c%02" PRIu64 "%c%02" PRIu64, total / SECONDS_PER_HOUR, sep,
                  total % SECONDS_PER_HOUR / SECONDS_PER_MINUTE, sep, total % SECONDS_PER_MINUTE);
    return out;
}

i32 bvcCompressionPercent(u64 preCompress, u64 postCompress)
{
    // Nothing to compress counts as 100 percent left, so the result is 0 and no division by zero
    // can arise.
    i64 percent = preCompress == 0 ? 100 : (i64)Percent64(postCompress, preCompress);
    // A remainder below one percent is raised to 1, so the reported compression never exceeds 99.
    if (percent == 0)
        percent = 1;
    // 400 bytes left of 1000 give 100 - 40 = 60. Data that grew gives a negative result: 3000 from
    // 1000 is 100 - 300 = -200. Extreme growth is held at the smallest i32 instead of wrapping in
    // the cast.
    const i64 shrunk = 100 - percent;
    return shrunk < INT32_MIN ? INT32_MIN : (i32)shrunk;
}

// The record comes by value, so the end and elapsed times set by fillTexts do not reach the
// caller's statistics.
void DispInsertStats(bvtcStatRec stats, SessionObject* sess, u8 command)
{
    // Only the inspected count decides: a command that inspected nothing prints no block at all.
    if (stats.objsInspected == 0)
        return;
    StatTexts t;
    fillTexts(stats, t);
    const i32 compression = bvcCompressionPercent(stats.bytesPreCompress, stats.bytesPostCompress);
    const u32 sentMsg = command == CMD_ARCHIVE ? BVC_MSG_STAT_ARCHIVED : BVC_MSG_STAT_BACKED_UP;

    // Asked once, so the log flags of every line and the final flush agree on whether there is a
    // session.
    const bool online = connected(sess);
    const u8 flags = online ? BVC_STAT_FLAGS_CONNECTED : BVC_STAT_FLAGS_LOCAL;
    std::fputs("\n", stdout);
    cuLogEvent(flags, sess, BVC_MSG_STAT_INSPECTED, t.inspectedP);
    cuLogEvent(flags, sess, sentMsg, t.sentP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_UPDATED, t.updatedP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_REBOUND, t.reboundP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_EXPIRED, t.expiredP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_FAILED, t.failedP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_BYTES, t.bytesP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_NET_TIME, t.netTimeP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_NET_RATE, t.netRate);
    cuLogEvent(flags, sess, BVC_MSG_STAT_AGGR_RATE, t.aggrRate);
    cuLogEvent(flags, sess, BVC_MSG_STAT_COMPRESSION, (int)compression);
    cuLogEvent(flags, sess, BVC_MSG_STAT_ELAPSED, t.elapsed);

    // The trace repeats the finished texts, so it shows the same end time and rates as the
    // display, and adds exact byte counts and the average size.
    if (Trace[TR_STATS]) {
        trNlsPrintf(TR_POS, BVC_MSG_STAT_INSPECTED, t.inspectedP);
        trNlsPrintf(TR_POS, sentMsg, t.sentP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_UPDATED, t.updatedP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_REBOUND, t.reboundP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_EXPIRED, t.expiredP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_FAILED, t.failedP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_BYTES, t.bytesP);
        trPrintf(TR_POS, "Total number of bytes transferred: %" PRIu64 "\n", stats.bytesTransferred);
        char pre[BVC_STAT_BYTES_WIDTH + NUM_MEGKB_EXTRA], post[BVC_STAT_BYTES_WIDTH + NUM_MEGKB_EXTRA];
        trPrintf(TR_POS, "Total number of bytes pre-compress:  %8s\n",
                 numFormatUint64ToMegKB(stats.bytesPreCompress, pre, BVC_STAT_BYTES_WIDTH));
        trPrintf(TR_POS, "Total number of bytes post-compress: %8s\n",
                 numFormatUint64ToMegKB(stats.bytesPostCompress, post, BVC_STAT_BYTES_WIDTH));
        // Guards the division below. The average is an integer: 1000 bytes over 3 objects give
        // 333.
        if (stats.objsSent != 0) {
            char avg[BVC_STAT_BYTES_WIDTH + NUM_MEGKB_EXTRA];
            trNlsPrintf(TR_POS, BVC_MSG_STAT_AVG_SIZE,
                        numFormatUint64ToMegKB(stats.bytesPreCompress / stats.objsSent, avg, BVC_STAT_BYTES_WIDTH));
        }
        trNlsPrintf(TR_POS, BVC_MSG_STAT_NET_TIME, t.netTimeP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_NET_RATE, t.netRate);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_AGGR_RATE, t.aggrRate);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_COMPRESSION, (int)compression);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_ELAPSED, t.elapsed);
    }
    if (Trace[TR_TEST])
        trPrintf(TR_POS, "the time_sep is '%c'\n", nlsInfo()->timeSep);
    if (online)
        sess->sessFlushVerb(sess);
}

void DispRestoreStats(bvtcStatRec stats, SessionObject* sess, u8 command)
{
    // A run in which every object failed still gets its block; only one with neither restored nor
    // failed objects stays silent.
    if (stats.objsRestored == 0 && stats.objsFailed == 0)
        return;
    StatTexts t;
    fillTexts(stats, t);
    const u32 doneMsg = command == CMD_RESTORE ? BVC_MSG_STAT_RESTORED : BVC_MSG_STAT_RETRIEVED;

    const bool online = connected(sess);
    // Comes before the first statistics line is logged, while sessFlushVerb follows after the last
    // one.
    if (online)
        sess->sessFlushEvent(sess);
    const u8 flags = online ? BVC_STAT_FLAGS_CONNECTED : BVC_STAT_FLAGS_LOCAL;
    std::fputs("\n", stdout);
    cuLogEvent(flags, sess, doneMsg, t.restoredP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_FAILED, t.failedP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_BYTES, t.bytesP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_NET_TIME, t.netTimeP);
    cuLogEvent(flags, sess, BVC_MSG_STAT_NET_RATE, t.netRate);
    cuLogEvent(flags, sess, BVC_MSG_STAT_AGGR_RATE, t.aggrRate);
    cuLogEvent(flags, sess, BVC_MSG_STAT_ELAPSED, t.elapsed);

    if (Trace[TR_STATS]) {
        trNlsPrintf(TR_POS, doneMsg, t.restoredP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_FAILED, t.failedP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_BYTES, t.bytesP);
        trPrintf(TR_POS, "Total number of bytes transferred: %" PRIu64 "\n", stats.bytesTransferred);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_NET_TIME, t.netTimeP);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_NET_RATE, t.netRate);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_AGGR_RATE, t.aggrRate);
        trNlsPrintf(TR_POS, BVC_MSG_STAT_ELAPSED, t.elapsed);
    }
    if (online)
        sess->sessFlushVerb(sess);
}

// ---- Performance counters ----

void initPerformanceCounterData(PerformanceCounterData* perf)
{
    // Wipes the timer pointer along with the counters, so an active record has to be cleaned up
    // before it is initialized again.
    std::memset(perf, 0, sizeof *perf);
    perf->active = psInitPerformanceCounterData() != 0 ? 1 : 0;
    if (perf->active) {
        perf->timer = kxCreateTimer();
        // The rates need elapsed time, so without a timer the record is marked inactive and later
        // reports return at once.
        if (perf->timer == nullptr)
            perf->active = 0;
    }
}

void reportPerformanceCounterData(PerformanceCounterData* perf)
{
    if (!perf->active)
        return;
    const double seconds = kxElapsedTime(perf->timer);
    // Waiting for a full second avoids dividing by zero or by a tiny time that would give wild
    // rates. Until then the rates keep the zeros from initialization. Later ones are averages over
    // the whole time: 10,000,000 bytes in 4 seconds give 2,500,000 per second.
    if (seconds >= 1) {
        const double counters[PERF_RATE_COUNT] = {(double)perf->bytesSent, (double)perf->bytesCommitted,
                                                  (double)perf->objsCommitted, (double)perf->counter4,
                                                  (double)perf->counter5, (double)perf->counter6};
        for (int i = 0; i < PERF_RATE_COUNT; ++i)
            perf->rates[i] = counters[i] / seconds;
    }
    psReportPerformanceCounterData(perf);
}

void cgStartProgressCounters(u32* enabled, PerformanceCounterData* perf)
{
    // With the flag off neither argument is touched, so the caller must have zeroed both
    // beforehand.
    if (!trTestVec[TST_PERFMON].on)
        return;
    *enabled = 1;
    initPerformanceCounterData(perf);
}

void cgReleaseProgress(timerObject** spinner, timerObject** key, u32* enabled, PerformanceCounterData* perf)
{
    kxDestroyTimer(*spinner);
    kxDestroyTimer(*key);
    *spinner = *key = nullptr;
    // Only a record that was started is cleaned up; an untouched perf is not read.
    if (*enabled) {
        cleanupPerformanceCounterData(perf);
        *enabled = 0;
    }
}

void cleanupPerformanceCounterData(PerformanceCounterData* perf)
{
    if (!perf->active)
        return;
    // Cleared before the release, so a second cleanup or a late report returns at its first check
    // and never uses the destroyed timer.
    perf->active = 0;
    kxDestroyTimer(perf->timer);
    perf->timer = nullptr;
    psCleanupPerformanceCounterData();
}
