// Run statistics: the printed blocks of the backup and restore commands byte
// for byte (empty, small, large and failed runs, the compression figure and
// the elapsed time), the events the stand-in receives while connected (the
// wanted messages only, the restore's cached events first, nothing once the
// session is gone), and the performance counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cli/bvcstats.h"
#include "cli/clcparse.h"
#include "protocol/cuoptset.h"
#include "protocol/sessdata.h"
#include "protocol/session.h"
#include "runtime/nlmsg.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "testserver/svoptset.h"
#include "tests/cli/clitestkit.h"
#include "tests/protocol/sessionkit.h"
#include "tests/support/testcore.h"
#include "tests/support/testfiles.h"

using clitest::withConsole;
using namespace std::chrono_literals;

namespace {

constexpr u64 KB = 1024, MB = KB * KB, GB = MB * KB;

// A record whose command started seconds ago.
bvtcStatRec startedAgo(double seconds)
{
    // Counters not set by the caller stay zero, so a test names just the fields it is about.
    bvtcStatRec s{};
    GetTod(&s.startTime);
    const long whole = (long)seconds;
    s.startTime.tv_sec -= whole;
    // The fraction of a second is taken off in microseconds and may go below zero. With 7.5
    // seconds and a clock at 200000 usec this gives -300000, which the branch below turns into
    // 700000 by borrowing one second, so tv_usec stays within 0 to 999999.
    long usec = s.startTime.tv_usec - (long)((seconds - (double)whole) * 1e6);
    if (usec < 0) {
        usec += 1000000;
        --s.startTime.tv_sec;
    }
    s.startTime.tv_usec = usec;
    return s;
}

// The message catalog and the trace belong to the running core, so each test starts its own
// TestCore. A failed start ends the test before its body runs.
class StatsDisplay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core_.start("bvcstats")); }
    void TearDown() override { core_.stop(); }
    TestCore core_;
};

// The aggregate rates below lie well above a hundredths boundary, so that
// the time a slow test run adds to the elapsed time (up to a third of a
// second) does not change them.
TEST_F(StatsDisplay, BackupBlockShowsEveryLineInOrder)
{
    struct Case {
        const char* name;
        u8 command;
        double seconds;
        // Holds counters alone; the loop supplies the start time, since a time fixed here would
        // age while earlier cases run.
        bvtcStatRec s;
        // The exact console text; an empty string means the block must not appear at all.
        const char* want;
    };
    // The arguments follow the order of the printed lines from inspected to failed, then the byte
    // and time figures. The net time is in microseconds: 1234567 prints as 1.23 sec.
    auto rec = [](u64 insp, u64 sent, u64 upd, u64 reb, u64 exp, u64 fail, u64 bytes, double net, u64 pre,
                  u64 post) {
        bvtcStatRec s{};
        s.objsInspected = insp;
        s.objsSent = sent;
        s.objsUpdated = upd;
        s.objsRebound = reb;
        s.objsExpired = exp;
        s.objsFailed = fail;
        s.bytesTransferred = bytes;
        s.netTime = net;
        s.bytesPreCompress = pre;
        s.bytesPostCompress = post;
        return s;
    };
    // Figures are cut, not rounded. In the second case 1050 bytes are 1.0254 KB, and over 7.5
    // seconds that is 0.1367 KB/sec, printed as 0.13. In the archive case 3.5 GB are 3670016 KB,
    // which over 3723.4 seconds gives 985.66, and 90061 seconds print as 25:01:01 because hours
    // run past 24 without a day field. The first case has other counters set to show that the
    // inspected count alone decides whether the block is printed.
    const Case cases[] = {
        {"nothing inspected", CMD_INCREMENTAL, 5, rec(0, 3, 1, 1, 1, 2, 100, 1e6, 100, 50), ""},
        {"small incremental, data did not shrink", CMD_INCREMENTAL, 7.5, rec(12, 3, 1, 0, 2, 0, 1050, 1234567, 3000, 3000),
         "\n"
         "Total number of objects inspected:           12\n"
         "Total number of objects backed up:            3\n"
         "Total number of objects updated:              1\n"
         "Total number of objects rebound:              0\n"
         "Total number of objects expired:              2\n"
         "Total number of objects failed:               0\n"
         "Total number of bytes transferred:      1.02 KB\n"
         "Data transfer time:                        1.23 sec\n"
         "Network data transfer rate:                0.83 KB/sec\n"
         "Aggregate data transfer rate:              0.13 KB/sec\n"
         "Objects compressed by:                        0%\n"
         "Elapsed processing time:               00:00:07\n"},
        {"large archive with failures, below one percent left", CMD_ARCHIVE, 90061.3,
         rec(5000000000ull, 4294967301ull, 0, 7, 0, 1234, 3 * GB + 512 * MB, 3723.4e6, 200 * GB, 1 * GB),
         "\n"
         "Total number of objects inspected:   5,000,000,000\n"
         "Total number of objects archived:    4,294,967,301\n"
         "Total number of objects updated:              0\n"
         "Total number of objects rebound:              7\n"
         "Total number of objects expired:              0\n"
         "Total number of objects failed:           1,234\n"
         "Total number of bytes transferred:      3.50 GB\n"
         "Data transfer time:                    3,723.40 sec\n"
         "Network data transfer rate:              985.66 KB/sec\n"
         "Aggregate data transfer rate:             40.75 KB/sec\n"
         "Objects compressed by:                       99%\n"
         "Elapsed processing time:               25:01:01\n"},
        {"selective that halved its data, nothing sent over no time", CMD_SELECTIVE, 61, rec(1, 1, 0, 0, 0, 0, 0, 0, 4096, 2048),
         "\n"
         "Total number of objects inspected:            1\n"
         "Total number of objects backed up:            1\n"
         "Total number of objects updated:              0\n"
         "Total number of objects rebound:              0\n"
         "Total number of objects expired:              0\n"
         "Total number of objects failed:               0\n"
         "Total number of bytes transferred:            0\n"
         "Data transfer time:                        0.00 sec\n"
         "Network data transfer rate:                0.00 KB/sec\n"
         "Aggregate data transfer rate:              0.00 KB/sec\n"
         "Objects compressed by:                       50%\n"
         "Elapsed processing time:               00:01:01\n"},
    };
    for (const Case& c : cases) {
        bvtcStatRec s = startedAgo(c.seconds);
        // The assignment of the case's record below overwrites the whole structure, so the start
        // time is saved here and put back after it.
        struct timeval start = s.startTime;
        s = c.s;
        s.startTime = start;
        // With a null session the block goes to the console without any event traffic.
        ConsoleRun run = withConsole("", [&] { DispInsertStats(s, nullptr, c.command); });
        EXPECT_EQ(run.out, c.want) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
    }
}

TEST_F(StatsDisplay, CompressionFigure)
{
    struct Case {
        u64 pre, post;
        i32 want;
    };
    // The figure is the share saved, cut to a whole percent: 1000 to 9 saves 99.1 and gives 99.
    // Zero bytes before compression give 0 rather than a division by zero, and a full saving (1000
    // to 0) is held at 99. Data that grew gives a negative figure, 1000 to 2000 being -100, and
    // growth too large for an i32 stops at INT32_MIN.
    const Case cases[] = {
        {0, 0, 0},          {0, 500, 0},          {1000, 1000, 0},   {1000, 500, 50},
        {1000, 9, 99},      {1000, 0, 99},        {1000, 2000, -100}, {1ull << 40, (1ull << 40) / 4, 75},
        {1, UINT64_MAX, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bvcCompressionPercent(c.pre, c.post), c.want) << c.pre << " " << c.post;
}

TEST_F(StatsDisplay, RestoreBlockShowsEvenWhenEveryObjectFailed)
{
    struct Case {
        const char* name;
        u8 command;
        u64 restored, failed, bytes;
        double net, seconds;
        const char* want;
    };
    // The block appears when either the restored or the failed count is nonzero; 999 bytes alone
    // print nothing. The retrieve case moves 5220 KB: 5.0977 MB is cut to 5.09, 2.5 seconds of
    // transfer give 2,088.00 KB/sec, and 360059 seconds of elapsed time give 100:00:59. Unlike the
    // backup block, this one has no compression line.
    const Case cases[] = {
        {"nothing restored, nothing failed", CMD_RESTORE, 0, 0, 999, 1e6, 3, ""},
        {"every object failed", CMD_RESTORE, 0, 3, 0, 0, 2.5,
         "\n"
         "Total number of objects restored:             0\n"
         "Total number of objects failed:               3\n"
         "Total number of bytes transferred:            0\n"
         "Data transfer time:                        0.00 sec\n"
         "Network data transfer rate:                0.00 KB/sec\n"
         "Aggregate data transfer rate:              0.00 KB/sec\n"
         "Elapsed processing time:               00:00:02\n"},
        {"retrieve", CMD_RETRIEVE, 1234567, 0, 5 * MB + 100 * KB, 2.5e6, 3600 * 100 + 59.5,
         "\n"
         "Total number of objects retrieved:    1,234,567\n"
         "Total number of objects failed:               0\n"
         "Total number of bytes transferred:      5.09 MB\n"
         "Data transfer time:                        2.50 sec\n"
         "Network data transfer rate:            2,088.00 KB/sec\n"
         "Aggregate data transfer rate:              0.01 KB/sec\n"
         "Elapsed processing time:              100:00:59\n"},
    };
    for (const Case& c : cases) {
        // The record is rebuilt for each case right before the display, which keeps the real time
        // added to the elapsed seconds small.
        bvtcStatRec s = startedAgo(c.seconds);
        s.objsRestored = c.restored;
        s.objsFailed = c.failed;
        s.bytesTransferred = c.bytes;
        s.netTime = c.net;
        ConsoleRun run = withConsole("", [&] { DispRestoreStats(s, nullptr, c.command); });
        EXPECT_EQ(run.out, c.want) << c.name;
    }
}

TEST_F(StatsDisplay, StatsTraceAddsTheRawTotalsAndTheAverageOnlyWhenObjectsWereSent)
{
    // The trace goes to the test core's own directory, and only the STATS class is enabled by this
    // test.
    const std::string traceFile = core_.dir() + "/trace.out";
    ASSERT_EQ(trBegin(traceFile.c_str()), 0);
    ASSERT_EQ(trEnable("STATS"), 0);
    // The average comes from the bytes before compression, not from the bytes transferred: 4 MB
    // over 4 objects is the 1.00 MB expected below. Going from 4 MB to 3 KB saves more than 99.9
    // percent and shows as 99%.
    bvtcStatRec s = startedAgo(2);
    s.objsInspected = 10;
    s.objsSent = 4;
    s.bytesTransferred = 123456789;
    s.bytesPreCompress = 4 * MB;
    s.bytesPostCompress = 3 * KB;
    withConsole("", [&] { DispInsertStats(s, nullptr, CMD_INCREMENTAL); });
    s.objsSent = 0; // no average of nothing
    // A second raw total, different from the first, shows that the second call was traced too,
    // even though it writes no average.
    s.bytesTransferred = 77;
    withConsole("", [&] { DispInsertStats(s, nullptr, CMD_INCREMENTAL); });
    s.objsRestored = 1;
    withConsole("", [&] { DispRestoreStats(s, nullptr, CMD_RESTORE); });
    // The trace is closed before it is read back, so that the file holds everything the three
    // calls wrote.
    trClose();
    const std::string t = readFile(traceFile);
    for (const char* part : {"Total number of bytes transferred: 123456789\n",
                             "Total number of bytes pre-compress:   4.00 MB\n",
                             "Total number of bytes post-compress:  3.00 KB\n",
                             "Average object size:                    1.00 MB\n",
                             "Objects compressed by:                       99%\n",
                             "Total number of bytes transferred: 77\n",
                             "Total number of objects restored:             1\n"})
        EXPECT_TRUE(clitest::has(t, part)) << part << "\n" << t;
    // Three display calls were traced but just the first had objects sent, so exactly one average
    // line may be found. The search resumes one character after each hit, so it moves on and ends.
    size_t averages = 0;
    for (size_t p = t.find("Average object size"); p != std::string::npos; p = t.find("Average object size", p + 1))
        ++averages;
    EXPECT_EQ(averages, 1u) << t;
}

TEST_F(StatsDisplay, TheDisplayFillsOnlyItsCopyAndClearStatsZeroesTheRecord)
{
    // The process-wide record is used here on purpose: a display that wrote its end time or
    // elapsed time back into it would change the figures of a later display.
    bvtcStatVar = startedAgo(4);
    bvtcStatVar.objsInspected = 1;
    withConsole("", [] { DispInsertStats(bvtcStatVar, nullptr, CMD_INCREMENTAL); });
    EXPECT_EQ(bvtcStatVar.endTime.tv_sec, 0);
    EXPECT_EQ(bvtcStatVar.elapsedTime, 0.0);
    ClearStats();
    // The comparison covers the whole structure, so a field added to the record but left out of
    // ClearStats is noticed once a test gives it a value.
    const bvtcStatRec zero{};
    EXPECT_EQ(std::memcmp(&bvtcStatVar, &zero, sizeof zero), 0);
}

TEST_F(StatsDisplay, PerformanceCountersStayInactiveHereAndComputeRatesWhenActive)
{
    PerformanceCounterData perf;
    // The record is filled with a nonzero pattern first, so the zeros checked below must come from
    // the init call and not from memory that happened to be clear.
    std::memset(&perf, 0x5A, sizeof perf);
    initPerformanceCounterData(&perf);
    EXPECT_EQ(perf.active, 0u);
    EXPECT_EQ(perf.timer, nullptr);
    EXPECT_EQ(perf.bytesSent, 0u);
    // Bytes are present but the record is inactive, so the report has to leave the rates alone.
    perf.bytesSent = 100;
    reportPerformanceCounterData(&perf);
    EXPECT_EQ(perf.rates[0], 0.0) << "inactive: nothing computed";
    cleanupPerformanceCounterData(&perf);

    // An active record (as a platform with counters would make it).
    perf.active = 1;
    // Reporting divides by the time this timer has run, so an active record needs one. The cleanup
    // at the end takes it back and sets the pointer to null.
    perf.timer = kxCreateTimer();
    ASSERT_NE(perf.timer, nullptr);
    reportPerformanceCounterData(&perf);
    EXPECT_EQ(perf.rates[0], 0.0) << "below one whole second";
    // Moving the start back makes the timer look 4.2 seconds old without waiting. The report
    // divides by whole seconds, here 4, so 4000 bytes give 1000 and a count of 8 gives 2. The test
    // may lose up to 0.8 seconds before the divisor would become 5.
    perf.timer->start -= 4.2;
    perf.bytesSent = 4000;
    perf.bytesCommitted = 8;
    perf.objsCommitted = 12;
    perf.counter4 = 16;
    perf.counter5 = 20;
    perf.counter6 = 24;
    reportPerformanceCounterData(&perf);
    const double want[PERF_RATE_COUNT] = {1000, 2, 3, 4, 5, 6};
    for (int i = 0; i < PERF_RATE_COUNT; ++i)
        EXPECT_DOUBLE_EQ(perf.rates[i], want[i]) << i;
    cleanupPerformanceCounterData(&perf);
    EXPECT_EQ(perf.active, 0u);
    EXPECT_EQ(perf.timer, nullptr);
}

// ---- Events at the server ----

class StatsEvents : public StandInSessionFixture {
protected:
    StatsEvents() : StandInSessionFixture("bvcstatsev") {}
    // The server keeps an event log and takes the enhanced sign-on
    // (function bit 6); it refuses event records it did not ask for.
    void configure(standin::StandInConfig& config) override
    {
        // The function map is a bit field: the option number divided by 8 picks the byte and the
        // remainder picks the mask, so bit 6 lies in byte 0. The bit is added with OR to keep what
        // the configuration already offers.
        config.funcMap[CU_FUNC_OPTION_SET / 8] |= bvtMaskTable[CU_FUNC_OPTION_SET % 8];
    }
    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        openSession(false);
    }
    standin::OptSetScript& script() { return standin::optSetScript(*srv_); }
    void wantEvents(const std::vector<u16>& msgNos)
    {
        script().wantEvents(msgNos);
        std::vector<u8> vec = script().eventVector();
        sess_->sessSetEventVector(sess_, vec.data(), (u16)vec.size());
        u8 map[SESS_FUNC_MAP_SIZE] = {};
        map[CU_FUNC_OPTION_SET / 8] = bvtMaskTable[CU_FUNC_OPTION_SET % 8];
        sess_->sessCopyFuncMap(sess_, map);
    }
    // Counts event verbs that reached the server, whatever the script did with their contents. The
    // log is consulted as well as the script so that a refused event would also be seen.
    size_t eventVerbs()
    {
        size_t n = 0;
        for (const standin::VerbLogEntry& e : srv_->log().entries())
            if (e.dir == standin::LogDir::In && e.code == VB_EVENTLOG)
                ++n;
        return n;
    }
};

// The range takes in the lines of both the backup and the restore block, so a test that wants them
// all cannot miss a line through the filter.
std::vector<u16> allStatMessages()
{
    std::vector<u16> v;
    for (u16 m = 14952; m <= 14968; ++m)
        v.push_back(m);
    return v;
}

TEST_F(StatsEvents, BackupLinesReachTheServerWithTheirValues)
{
    wantEvents(allStatMessages());
    bvtcStatRec s = startedAgo(3);
    s.objsInspected = 1500;
    s.objsSent = 20;
    s.objsFailed = 1;
    s.bytesTransferred = 2048;
    s.bytesPreCompress = 1000;
    s.bytesPostCompress = 600;
    ConsoleRun run = withConsole("", [&] { DispInsertStats(s, sess_, CMD_INCREMENTAL); });
    EXPECT_TRUE(clitest::has(run.out, "Total number of objects inspected:        1,500\n")) << run.out;
    // The server takes the verbs in on its own time, so the test waits for twelve events, one for
    // each line of the block, before it looks at them.
    ASSERT_TRUE(script().waitForEvents(12, 5s)) << "the display flushed its verbs";
    std::vector<standin::EventRecord> ev = script().events();
    ASSERT_EQ(ev.size(), 12u);
    // Events arrive in the order of the printed lines, which is not the order of the message
    // numbers: 14964, the elapsed time, comes last, after 14968.
    const u16 order[] = {14952, 14954, 14958, 14960, 14957, 14959, 14961, 14963, 14966, 14967, 14968, 14964};
    for (size_t i = 0; i < ev.size(); ++i)
        EXPECT_EQ(ev[i].msgNo, order[i]) << i;
    ASSERT_EQ(ev[0].inserts.size(), 1u);
    EXPECT_EQ(ev[0].inserts[0].text, "1,500");
    EXPECT_EQ(ev[0].text, "Total number of objects inspected:        1,500\n");
    // Counts, sizes and times travel as the formatted text of the console, so 2048 bytes arrive as
    // 2.00 KB.
    EXPECT_EQ(ev[6].inserts.at(0).text, "2.00 KB");
    ASSERT_EQ(ev[10].inserts.size(), 1u);
    // The compression figure is the exception and travels as a number: 1000 bytes reduced to 600
    // give 40.
    EXPECT_EQ(ev[10].inserts[0].kind, NL_ITEM_LONG);
    EXPECT_EQ(ev[10].inserts[0].number, 40u);
    EXPECT_EQ(ev[11].inserts.at(0).text, "00:00:03");
}

TEST_F(StatsEvents, OnlyWantedLinesAreSentAndTheRestoreSendsItsCachedEventsFirst)
{
    wantEvents({BVC_MSG_STAT_RESTORED, BVC_MSG_STAT_FAILED});
    // An event of the restore's callbacks, waiting in the cache.
    ASSERT_EQ(cuLogEvent(CU_EVT_CACHE | NL_EVT_ITEMS, sess_, BVC_MSG_STAT_FAILED, "9"), 0);
    bvtcStatRec s = startedAgo(1);
    s.objsRestored = 2;
    ConsoleRun run = withConsole("", [&] { DispRestoreStats(s, sess_, CMD_RESTORE); });
    EXPECT_TRUE(clitest::has(run.out, "Elapsed processing time:")) << "every line is shown";
    ASSERT_TRUE(script().waitForEvents(3, 5s));
    std::vector<standin::EventRecord> ev = script().events();
    // One cached event and two wanted lines make three; the other lines are printed but must not
    // be sent.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].msgNo, BVC_MSG_STAT_FAILED);
    EXPECT_EQ(ev[0].inserts.at(0).text, "9");
    EXPECT_EQ(ev[1].msgNo, BVC_MSG_STAT_RESTORED);
    EXPECT_EQ(ev[1].inserts.at(0).text, "2");
    EXPECT_EQ(ev[2].msgNo, BVC_MSG_STAT_FAILED);
    EXPECT_EQ(ev[2].inserts.at(0).text, "0");
}

TEST_F(StatsEvents, NothingIsSentOnceTheSessionIsGone)
{
    wantEvents(allStatMessages());
    sess_->sessClose(sess_);
    ASSERT_FALSE(sess_->sessIsSignedOn(sess_));
    bvtcStatRec s = startedAgo(1);
    // Both counts are set because each display prints nothing when its own counts are zero, and
    // the console checks below would then fail for the wrong reason.
    s.objsInspected = 4;
    s.objsRestored = 4;
    ConsoleRun run = withConsole("", [&] {
        DispInsertStats(s, sess_, CMD_SELECTIVE);
        DispRestoreStats(s, sess_, CMD_RETRIEVE);
    });
    EXPECT_TRUE(clitest::has(run.out, "Total number of objects inspected:            4\n")) << run.out;
    EXPECT_TRUE(clitest::has(run.out, "Total number of objects retrieved:            4\n")) << run.out;
    // Waiting until the connection has ended makes the zero count meaningful, since a late verb
    // would otherwise arrive after the check.
    waitForNoConnection();
    EXPECT_EQ(eventVerbs(), 0u);
    EXPECT_TRUE(script().events().empty());
}

} // namespace
