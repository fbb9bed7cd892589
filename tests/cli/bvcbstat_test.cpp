// Backup progress callback: counting by event and kind, what QUIET leaves
// out, the object line's length in full width (the spinner's newline after
// long names), 64-bit sizes, deletion after archive, unknown events and a
// stop request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "cli/bvcbstat.h"
#include "cli/bvcstats.h"
#include "cli/bvtccb.h"
#include "engine/evcb.h"
#include "engine/txnlist.h"
#include "filesys/fmfspec.h"
#include "runtime/kxcore.h"
#include "tests/cli/clitestkit.h"
#include "tests/support/testcore.h"

using clitest::has;
using clitest::withConsole;

namespace {

// Feeds hand-built transaction items to the backup progress callback and checks its return code,
// the console text and the global counters in bvtcStatVar and bvtcCb. The fixture sets those
// globals and the status block st_ to a known state before a test; item() then builds a record,
// and raise() hands it to the callback together with st_. Calls whose text matters run inside
// withConsole, which gives back stdout and stderr separately.
constexpr u64 GB = 1024ull * 1024 * 1024;

class BackNotify : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core_.start("bvcbstat"));
        ClearStats();
        // Starts at 1 so that a test can see a failure clear it, and an exclusion leave it alone.
        bvtcCb.allSucceeded = 1;
        cgInitBackupStatus(&st_);
        // These three fields are set after cgInitBackupStatus so that the initialisation cannot
        // overwrite them: object lines on, output treated as a file, 79 columns.
        st_.verbose = 1;
        st_.stdoutRedirected = 1;
        st_.screenCols = 79;
    }
    void TearDown() override
    {
        // The stop request is not part of st_, so without this it would outlast the test that
        // raised it and turn later EVR_GO_ON answers into EVR_STOP.
        kxClearStop();
        cgCleanupBackupStatus(&st_);
        if (spec_ != nullptr)
            fmDeleteFileSpec(spec_);
        core_.stop();
    }
    TxnItem item(u32 kind, const std::string& ll, u64 size = 100, i32 rc = 0)
    {
        // The fixture owns one spec at a time and the item only borrows it: each call frees the
        // spec made by the call before, and TearDown frees the last one.
        if (spec_ != nullptr)
            fmDeleteFileSpec(spec_);
        spec_ = fmNewFileSpec("/home", "/u", ll.c_str());
        TxnItem it{};
        it.kind = kind;
        it.spec = spec_;
        it.attr.size = size;
        it.attr.type = 9;
        it.rc = rc;
        it.rawBytes = size;
        // Half of the raw size, so that the byte counts before and after compression differ (100
        // and 50 by default) and a mix-up of the two shows.
        it.bytesSent = size / 2;
        return it;
    }
    int raise(int event, void* record) { return BackNotifyFunc(event, record, &st_); }

    TestCore core_;
    cgBackupStatus st_{};
    FileSpec* spec_ = nullptr;
};

TEST_F(BackNotify, CommittedObjectsAreCountedByKind)
{
    struct Case {
        u32 kind;
        // A pointer to member, so that one loop can check a different counter for each kind.
        u64 bvtcStatRec::*counter;
    };
    const Case cases[] = {{1, &bvtcStatRec::objsSent},      {2, &bvtcStatRec::objsSent},
                          {29, &bvtcStatRec::objsSent},     {5, &bvtcStatRec::objsExpired},
                          {7, &bvtcStatRec::objsExpired},   {8, &bvtcStatRec::objsRebound},
                          {9, &bvtcStatRec::objsUpdated},   {27, &bvtcStatRec::objsUpdated}};
    for (const Case& c : cases) {
        // Cleared for each case because several kinds share a counter; otherwise the second sent
        // kind would find 2 instead of 1.
        ClearStats();
        TxnItem it = item(c.kind, "/f");
        EXPECT_EQ(raise(BACK_EVT_COMMITTED, &it), EVR_GO_ON);
        EXPECT_EQ(bvtcStatVar.*c.counter, 1u) << c.kind;
        // Byte totals are expected to grow for sent objects only; expiring, rebinding or updating
        // leaves both at 0.
        bool sent = c.counter == &bvtcStatRec::objsSent;
        EXPECT_EQ(bvtcStatVar.bytesPreCompress, sent ? 100u : 0u) << c.kind;
        EXPECT_EQ(bvtcStatVar.bytesPostCompress, sent ? 50u : 0u) << c.kind;
    }
}

TEST_F(BackNotify, AFailureIsCountedAndShownAnExclusionIsNot)
{
    // The event is the same as for a real failure; the item's code 185 alone makes it an
    // exclusion, which still prints a line but touches neither objsFailed nor allSucceeded.
    TxnItem excluded = item(1, "/skip", 10, 185);
    ConsoleRun r = withConsole("", [&] { EXPECT_EQ(raise(BACK_EVT_FAILED, &excluded), EVR_GO_ON); });
    EXPECT_EQ(bvtcStatVar.objsFailed, 0u);
    EXPECT_EQ(bvtcCb.allSucceeded, 1u);
    EXPECT_TRUE(has(r.out, "excluded")) << r.out;

    TxnItem failed = item(1, "/bad", 10, 175);
    r = withConsole("", [&] { raise(BACK_EVT_FAILED, &failed); });
    EXPECT_EQ(bvtcStatVar.objsFailed, 1u);
    EXPECT_EQ(st_.failedCount, 1u);
    EXPECT_EQ(bvtcCb.allSucceeded, 0u);
    // The object line goes to stdout and the reason to stderr, so the two are looked for in
    // different streams.
    EXPECT_TRUE(has(r.out, "/home/u/bad' failed")) << r.out;
    EXPECT_TRUE(has(r.err, "Not the owner")) << r.err;
}

TEST_F(BackNotify, QuietPrintsNoObjectLinesButFailuresAndCountsAll)
{
    st_.verbose = 0;
    TxnItem it = item(1, "/f");
    TxnItem bad = item(1, "/g", 10, 153);
    ConsoleRun r = withConsole("", [&] {
        raise(BACK_EVT_SEND, &it);
        raise(BACK_EVT_SENT, &it);
        raise(BACK_EVT_EXAMINED, &it);
        raise(BACK_EVT_COMMITTED, &it);
        raise(BACK_EVT_FAILED, &bad);
    });
    EXPECT_FALSE(has(r.out, "Normal File")) << r.out;
    EXPECT_FALSE(has(r.out, "[Sent]")) << r.out;
    EXPECT_TRUE(has(r.out, "/home/u/g' failed")) << r.out;
    EXPECT_TRUE(has(r.err, "changed while it was sent")) << r.err;
    // Counting does not depend on verbose: the examined event raises objsInspected and the commit
    // raises objsSent although neither printed a line.
    EXPECT_EQ(bvtcStatVar.objsInspected, 1u);
    EXPECT_EQ(bvtcStatVar.objsSent, 1u);
}

TEST_F(BackNotify, TheObjectLineMakesRoomForTheSpinnerAfterLongNames)
{
    st_.stdoutRedirected = 0; // the line is laid out for a terminal
    // Kind text (18) + the size field (17) + a blank + "/home" "/u" name: 305
    // characters, column 68 of 79, too close to the end for the spinner (14);
    // an 8-bit sum would see 49 and leave the spinner to wrap.
    const std::string prefix = "/home/u/";
    // The prefix already counts the slash that begins ll, so 305 - 18 - 18 - 8 gives 261 letters,
    // and the whole line comes to 305 characters.
    std::string ll = "/" + std::string(305 - 18 - 18 - prefix.size(), 'n');
    TxnItem it = item(1, ll);
    ConsoleRun r = withConsole("", [&] { raise(BACK_EVT_SEND, &it); });
    ASSERT_TRUE(has(r.out, ll)) << r.out;
    EXPECT_EQ(r.out.size(), 306u) << "305 columns and the newline";
    EXPECT_EQ(r.out.back(), '\n');

    std::string shortName = "/s";
    // Here the line is 18 + 18 + 9 = 45 columns; with the spinner's 14 that makes 59 of 79, so no
    // newline is due.
    TxnItem it2 = item(1, shortName);
    r = withConsole("", [&] { raise(BACK_EVT_SEND, &it2); });
    EXPECT_NE(r.out.back(), '\n') << "room enough on the line";
}

TEST_F(BackNotify, SizesAbove4GBAreShownWhole)
{
    // Cut to 32 bits, this size would show as 1,073,741,824.
    TxnItem it = item(1, "/big", 5 * GB);
    ConsoleRun r = withConsole("", [&] { raise(BACK_EVT_SEND, &it); });
    EXPECT_TRUE(has(r.out, "5,368,709,120 /home/u/big")) << r.out;
}

TEST_F(BackNotify, ArchiveAndDeleteRemovesTheFileOnlyAtCommit)
{
    std::string path = core_.dir() + "/gone.txt";
    std::ofstream(path) << "x";
    if (spec_ != nullptr)
        fmDeleteFileSpec(spec_);
    spec_ = fmNewFileSpec("/", core_.dir().c_str(), "/gone.txt");
    TxnItem it{};
    it.kind = 25;
    it.spec = spec_;
    it.rawBytes = 1;
    // Sending alone must not delete: until the commit, the file on disk may be the only copy.
    ConsoleRun r = withConsole("", [&] {
        raise(BACK_EVT_SEND, &it);
        raise(BACK_EVT_SENT, &it);
    });
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "still there before the commit";
    r = withConsole("", [&] { raise(BACK_EVT_COMMITTED, &it); });
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(has(r.out, "(Successful)")) << r.out;
    EXPECT_EQ(bvtcStatVar.objsSent, 1u);
    // The same commit again finds no file left to delete, which brings out the text for a failed
    // deletion.
    r = withConsole("", [&] { raise(BACK_EVT_COMMITTED, &it); });
    EXPECT_TRUE(has(r.out, "(Unsuccessful)")) << r.out;
}

TEST_F(BackNotify, UnknownEventsAndAStopRequest)
{
    TxnItem it = item(1, "/f");
    EXPECT_EQ(raise(74, &it), EVR_UNKNOWN_EVENT);
    EXPECT_EQ(raise(99, &it), EVR_UNKNOWN_EVENT);
    BackReopenRecord reopen{};
    // The same record is raised before and after the stop request, so the change from EVR_GO_ON to
    // EVR_STOP can come only from the request.
    ConsoleRun r = withConsole("", [&] { EXPECT_EQ(raise(BACK_EVT_REOPEN_LOST, &reopen), EVR_GO_ON); });
    kxRequestStop();
    r = withConsole("", [&] {
        EXPECT_EQ(raise(BACK_EVT_REOPEN_LOST, &reopen), EVR_STOP) << "no reopen after a stop request";
        EXPECT_EQ(raise(BACK_EVT_EXAMINED, &it), EVR_STOP);
        EXPECT_EQ(raise(BACK_EVT_SEND, &it), EVR_STOP);
    });
}

} // namespace
