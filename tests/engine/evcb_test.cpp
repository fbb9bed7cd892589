// Engine event callbacks: the null-callback rule of every raise helper, the
// records the backup helpers build, the restore helpers' arguments, the
// re-open stage routines (alone and driven by the session layer's re-open
// loop against the stand-in), the event-number sets and the media-wait
// modes.
// test-label: server
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/evcb.h"
#include "protocol/commobj.h"
#include "protocol/cusignon.h"
#include "protocol/signon.h"
#include "runtime/optblock.h"
#include "tests/protocol/sessionkit.h"

namespace {

// What one callback call received.
struct Call {
    int event = 0;
    void* record = nullptr;
    void* data = nullptr;
    // Copies taken during the call (records live only that long).
    BackProgressBlock progress{};
    BackExaminedRecord examined{};
    // Both the abandoned and the system-drive events carry three 32-bit words. An abandon raised
    // with code 157 arrives here as 0, 0, 157.
    u32 words[3]{};
    // The re-open time text. backupCb stores "(null)" for a null pointer, so a missing text can be
    // told from an empty one; restoreCb leaves the string empty in that case.
    std::string text;
    int rc = 0;
    u32 low = 0, high = 0, kind = 0;
    double us = 0;
    RestNotifyInfo* info = nullptr;
};

// Handed over as the callback data, so that both callbacks reach it through their untyped data
// pointer. It keeps the calls in order and picks the answer; stopAtEvent starts at -1, which
// matches none of the event numbers raised here, so each call then gets the plain reply.
struct Recorder {
    std::vector<Call> calls;
    int reply = EVR_GO_ON;
    int stopAtEvent = -1; // reply EVR_STOP to this event
    int replyFor(int event) const { return event == stopAtEvent ? EVR_STOP : reply; }
};

// The type behind record depends on the event, so the event is tested before each cast. An event
// without a branch, such as BACK_EVT_SEND, has only its pointer kept and is not read through,
// which is why a test can pass the address of a plain int as its record.
int backupCb(int event, void* record, void* data)
{
    auto* r = static_cast<Recorder*>(data);
    Call c;
    c.event = event;
    c.record = record;
    c.data = data;
    if (event == BACK_EVT_PROGRESS)
        c.progress = *static_cast<BackProgressBlock*>(record);
    if (event == BACK_EVT_EXAMINED)
        c.examined = *static_cast<BackExaminedRecord*>(record);
    if (event == BACK_EVT_ABANDONED || event == BACK_EVT_SYSTEM_DRIVE)
        std::memcpy(c.words, record, sizeof c.words);
    // The re-open events are 72, 73, 80, 81 and 82, so a range starting at BACK_EVT_REOPEN_LOST
    // takes them in together with other numbers. The system-drive event must be left out, since
    // its record is three words and holds no timeText pointer.
    if (baIsBackupEvent(event) && event >= BACK_EVT_REOPEN_LOST && event != BACK_EVT_SYSTEM_DRIVE) {
        const char* t = static_cast<BackReopenRecord*>(record)->timeText;
        c.text = t != nullptr ? t : "(null)";
    }
    r->calls.push_back(c);
    return r->replyFor(event);
}

// Restore events come as separate arguments instead of a record, with the sink's own
// RestNotifyInfo beside them. info is read without a null test, and its text is copied at once
// because the re-open routine takes the pointer back after the call.
int restoreCb(int event, RestNotifyInfo* info, void* data, int rc, u32 low, u32 high, double us, u32 kind)
{
    auto* r = static_cast<Recorder*>(data);
    Call c;
    c.event = event;
    c.info = info;
    c.data = data;
    c.rc = rc;
    c.low = low;
    c.high = high;
    c.us = us;
    c.kind = kind;
    if (info->reopenText != nullptr)
        c.text = info->reopenText;
    r->calls.push_back(c);
    return r->replyFor(event);
}

TEST(EventCallbacks, NullSinkOrNullCallbackGoesOnWithoutACall)
{
    BackupEventSink noBackup{nullptr, nullptr};
    RestoreEventSink noRestore{};
    char text[] = "00:00:01";
    attrib a{};
    int dummy = 0;
    // The casts give both elements one type, since a braced list of nullptr and a pointer has no
    // common type to deduce. The two rounds cover a missing sink and a sink whose callback is
    // null.
    for (const BackupEventSink* s : {static_cast<const BackupEventSink*>(nullptr), static_cast<const BackupEventSink*>(&noBackup)}) {
        EXPECT_EQ(baRaiseEvent(s, BACK_EVT_SEND, &dummy), EVR_GO_ON);
        EXPECT_EQ(baRaiseProgress(s, BACK_PHASE_READ, 10, 1.0, BACK_DATA_PLAIN), EVR_GO_ON);
        EXPECT_EQ(baRaiseExamined(s, nullptr, &a), EVR_GO_ON);
        EXPECT_EQ(baRaiseAbandon(s, 157), EVR_GO_ON);
        EXPECT_EQ(baRaiseStatus(s, BACK_STATUS_PREPARING), EVR_GO_ON);
        // The routine wants a non-const sink pointer. Casting const away is allowed here because
        // noBackup itself is not a const object.
        EXPECT_EQ(tlHandleReopenCallBack(nullptr, REOPEN_STAGE_WAITING, const_cast<BackupEventSink*>(s), text),
                  EVR_GO_ON);
    }
    for (RestoreEventSink* s : {static_cast<RestoreEventSink*>(nullptr), &noRestore}) {
        // The listing of DELETE ARCHIVE runs without a callback: event 18
        // goes on as if answered 140.
        EXPECT_EQ(rcRaiseEvent(s, REST_EVT_LISTING, 0), EVR_GO_ON);
        EXPECT_EQ(rcRaiseProgress(s, 10, 1.0, REST_DATA_PLAIN), EVR_GO_ON);
        EXPECT_EQ(rcHandleReopenCallBack(nullptr, REOPEN_STAGE_WAITING, s, text), EVR_GO_ON);
    }
    // The text belongs to the test's stack, so even the path without a callback must not leave its
    // address in the sink.
    EXPECT_EQ(noRestore.info.reopenText, nullptr);
}

TEST(EventCallbacks, BackupHelpersBuildTheirRecordsAndReturnTheReply)
{
    Recorder r;
    r.reply = 777; // any reply comes back unchanged
    BackupEventSink sink{backupCb, &r};
    attrib a{};
    // Needs more than 32 bits on purpose: a record that kept only the lower half would show
    // 0x23456789 in the comparison further down.
    a.size = 0x123456789ull;
    auto* spec = reinterpret_cast<FileSpec*>(&a); // an opaque pointer is enough
    int item = 0;

    EXPECT_EQ(baRaiseEvent(&sink, BACK_EVT_SEND, &item), 777);
    // 0x100000005 is one times 2^32 plus 5, so the progress block has to show bytesHigh 1 and
    // bytesLow 5. With the upper half lost it would report a mere 5 bytes.
    EXPECT_EQ(baRaiseProgress(&sink, BACK_PHASE_DATA_SENT, 0x100000005ull, 2.5, BACK_DATA_COMPRESSED), 777);
    EXPECT_EQ(baRaiseExamined(&sink, spec, &a), 777);
    EXPECT_EQ(baRaiseAbandon(&sink, 157), 777);
    EXPECT_EQ(baRaiseStatus(&sink, BACK_STATUS_FAILED), 777);

    ASSERT_EQ(r.calls.size(), 5u);
    for (const Call& c : r.calls)
        EXPECT_EQ(c.data, &r);
    EXPECT_EQ(r.calls[0].event, BACK_EVT_SEND);
    EXPECT_EQ(r.calls[0].record, &item);

    const BackProgressBlock& p = r.calls[1].progress;
    EXPECT_EQ(r.calls[1].event, BACK_EVT_PROGRESS);
    EXPECT_EQ(p.phase, BACK_PHASE_DATA_SENT);
    EXPECT_EQ(p.reserved, 0u);
    EXPECT_EQ(p.bytesLow, 5u);
    EXPECT_EQ(p.bytesHigh, 1u);
    EXPECT_EQ(p.microseconds, 2.5);
    EXPECT_EQ(p.dataKind, BACK_DATA_COMPRESSED);

    const BackExaminedRecord& e = r.calls[2].examined;
    EXPECT_EQ(r.calls[2].event, BACK_EVT_EXAMINED);
    EXPECT_EQ(e.kind, BACK_EXAMINED_KIND);
    EXPECT_EQ(e.retryCount, 0u);
    // The record passes the caller's spec pointer on, but holds the attributes as a member of its
    // own, so the spec is compared by address and the attributes by content.
    EXPECT_EQ(e.spec, spec);
    EXPECT_EQ(e.attr.size, a.size);

    EXPECT_EQ(r.calls[3].event, BACK_EVT_ABANDONED);
    EXPECT_EQ(r.calls[3].words[0], 0u);
    EXPECT_EQ(r.calls[3].words[1], 0u);
    EXPECT_EQ(r.calls[3].words[2], 157u);

    // Same three-word layout as the abandoned event, with the first word 1 instead of 0. The value
    // the caller gave is again in the third word.
    EXPECT_EQ(r.calls[4].event, BACK_EVT_SYSTEM_DRIVE);
    EXPECT_EQ(r.calls[4].words[0], 1u);
    EXPECT_EQ(r.calls[4].words[1], 0u);
    EXPECT_EQ(r.calls[4].words[2], BACK_STATUS_FAILED);
}

TEST(EventCallbacks, RestoreHelpersPassTheBlockTheCodeAndTheProgressOnly)
{
    Recorder r;
    r.reply = EVR_SKIP_FILE;
    RestoreEventSink sink{restoreCb, &r, {}};

    EXPECT_EQ(rcRaiseEvent(&sink, REST_EVT_DISK_FULL, 111), EVR_SKIP_FILE);
    // 0x200000007 is two times 2^32 plus 7 and must arrive as high 2 and low 7. Progress fills the
    // four progress arguments and leaves the code 0; rcRaiseEvent does the reverse.
    EXPECT_EQ(rcRaiseProgress(&sink, 0x200000007ull, 12.0, REST_DATA_EXPANDED), EVR_SKIP_FILE);
    // Events 12 and 13 are never raised by the engines, but pass like any.
    EXPECT_EQ(rcRaiseEvent(&sink, REST_EVT_READ_ONLY, 0), EVR_SKIP_FILE);

    ASSERT_EQ(r.calls.size(), 3u);
    const Call& full = r.calls[0];
    EXPECT_EQ(full.event, REST_EVT_DISK_FULL);
    EXPECT_EQ(full.info, &sink.info);
    EXPECT_EQ(full.data, &r);
    EXPECT_EQ(full.rc, 111);
    EXPECT_EQ(full.low, 0u);
    EXPECT_EQ(full.high, 0u);
    EXPECT_EQ(full.us, 0.0);
    EXPECT_EQ(full.kind, 0u);

    const Call& prog = r.calls[1];
    EXPECT_EQ(prog.event, REST_EVT_PROGRESS);
    EXPECT_EQ(prog.rc, 0);
    EXPECT_EQ(prog.low, 7u);
    EXPECT_EQ(prog.high, 2u);
    EXPECT_EQ(prog.us, 12.0);
    EXPECT_EQ(prog.kind, REST_DATA_EXPANDED);
}

// The backup numbers have a gap: stage waiting is 73 but the next stage is 80, so they cannot be
// had by adding a constant to the stage. The restore numbers run from 20 to 24 without one. Both
// routines report to one Recorder, so calls[0] is the backup call and calls[1] the restore call.
TEST(EventCallbacks, ReopenStagesBecomeTheirEvents)
{
    struct Case {
        u32 stage;
        int backupEvent;
        int restoreEvent;
    };
    const Case cases[] = {
        {REOPEN_STAGE_LOST, 72, 20},   {REOPEN_STAGE_WAITING, 73, 21}, {REOPEN_STAGE_RESUME_REFUSED, 80, 22},
        {REOPEN_STAGE_REOPENED, 81, 23}, {REOPEN_STAGE_FAILED, 82, 24},
    };
    char text[] = "00:00:09";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        Recorder r;
        r.reply = 555;
        BackupEventSink b{backupCb, &r};
        RestoreEventSink s{restoreCb, &r, {}};
        EXPECT_EQ(tlHandleReopenCallBack(nullptr, c.stage, &b, text), 555);
        EXPECT_EQ(rcHandleReopenCallBack(nullptr, c.stage, &s, text), 555);
        ASSERT_EQ(r.calls.size(), 2u);
        EXPECT_EQ(r.calls[0].event, c.backupEvent);
        EXPECT_EQ(r.calls[0].text, text);
        EXPECT_EQ(r.calls[1].event, c.restoreEvent);
        EXPECT_EQ(r.calls[1].rc, 0);
        EXPECT_EQ(r.calls[1].text, text); // reopenText during the call
        // The info block lives on after the call while the text is the caller's, so the pointer
        // must be gone once the routine returns.
        EXPECT_EQ(s.info.reopenText, nullptr);
    }
    // A stage outside 1 to 5 raises nothing.
    Recorder r;
    BackupEventSink b{backupCb, &r};
    RestoreEventSink s{restoreCb, &r, {}};
    // The direct neighbours of the valid range, where a wrong bound would show first.
    for (u32 stage : {0u, 6u}) {
        EXPECT_EQ(tlHandleReopenCallBack(nullptr, stage, &b, text), EVR_GO_ON);
        EXPECT_EQ(rcHandleReopenCallBack(nullptr, stage, &s, text), EVR_GO_ON);
    }
    EXPECT_TRUE(r.calls.empty());
}

// Runs through every number from 0 to 90, so the ends of both sets and the backup gap from 74 to
// 79 are tested, not just the named events.
TEST(EventCallbacks, EventNumberSets)
{
    for (int e = 0; e <= 90; ++e) {
        bool backup = (e >= 64 && e <= 73) || (e >= 80 && e <= 83);
        EXPECT_EQ(baIsBackupEvent(e) != 0, backup) << e;
        EXPECT_EQ(rcIsRestoreEvent(e) != 0, e >= 1 && e <= 24) << e;
    }
}

TEST(EventCallbacks, MediaWaitModes)
{
    struct Case {
        u32 tapePrompt;
        i32 msgMode;
        int backupMode;
        int restoreMode;
    };
    const Case cases[] = {
        {1, 4, EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT_ASK},
        {1, 0, EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT}, // quiet: the restore engine waits unasked
        {0, 4, EVR_MOUNT_WAIT, EVR_MOUNT_WAIT},
        {0, 0, EVR_MOUNT_WAIT, EVR_MOUNT_WAIT},
    };
    // For the backup engine tapePrompt alone decides in these cases, while the restore engine also
    // looks at msgMode. With tapePrompt 1 and msgMode 0 the first asks and the second waits.
    // Missing options, tested below, must come out as the unasked wait.
    for (const Case& c : cases) {
        optionBlock opts{};
        opts.tapePrompt = c.tapePrompt;
        opts.msgMode = c.msgMode;
        EXPECT_EQ(baInitMediaWaitMode(&opts), c.backupMode) << c.tapePrompt << "/" << c.msgMode;
        EXPECT_EQ(rcInitMediaWaitMode(&opts), c.restoreMode) << c.tapePrompt << "/" << c.msgMode;
    }
    EXPECT_EQ(baInitMediaWaitMode(nullptr), EVR_MOUNT_WAIT);
    EXPECT_EQ(rcInitMediaWaitMode(nullptr), EVR_MOUNT_WAIT);

    for (int mode : {EVR_MOUNT_WAIT_ASK, EVR_MOUNT_WAIT, EVR_MOUNT_SKIP, EVR_MOUNT_SKIP_VOLUME, EVR_MOUNT_SKIP_ALL}) {
        EXPECT_EQ(baMediaWaitAsks(mode) != 0, mode == EVR_MOUNT_WAIT_ASK) << mode;
        // Skipping one object says nothing about the next mount, so the restore engine has to ask
        // again after EVR_MOUNT_SKIP. The backup predicate asks in the asking mode only.
        EXPECT_EQ(rcMediaWaitAsks(mode) != 0, mode == EVR_MOUNT_WAIT_ASK || mode == EVR_MOUNT_SKIP) << mode;
    }
}

TEST(EventCallbacks, NotifyInfoOfTheTwoRestoreRoads)
{
    // An address that is stored and compared but not followed, so no session is needed. The loop
    // shows that allowSkipVolume simply takes the value of the no-query argument.
    auto* sess = reinterpret_cast<SessionObject*>(0x1000);
    for (u32 noQuery : {0u, 1u}) {
        RestoreEventSink s{};
        rcInitNotifyInfo(&s, sess, noQuery);
        EXPECT_EQ(s.info.sessP, sess);
        EXPECT_EQ(s.info.mountFlag, 1u);
        EXPECT_EQ(s.info.allowSkipVolume, noQuery);
        EXPECT_STREQ(s.info.volumeName1, "N/A");
        EXPECT_STREQ(s.info.volumeName2, "N/A");
    }
    rcInitNotifyInfo(nullptr, sess, 1); // accepted
}

// ---- Driven by the session layer's re-open loop ----

class ReopenEventsTest : public StandInSessionFixture {
protected:
    ReopenEventsTest() : StandInSessionFixture("evcb_test") {}
    void SetUp() override
    {
        StandInSessionFixture::SetUp();
        // The setter returns the value it replaces. That value is kept for TearDown, because the
        // setting lies outside the fixture and would otherwise reach the tests that run later.
        second_ = scSetReopenTestSecond(20);
    }
    void configure(standin::StandInConfig& config) override
    {
        config.nodes = {standin::NodeEntry{"NODE1", "secret", false, false, ""}};
    }
    void TearDown() override
    {
        scSetReopenTestSecond(second_);
        StandInSessionFixture::TearDown();
    }
    // A signed-on session whose connection the stand-in then drops.
    void loseSession(u16 intervalSeconds)
    {
        openSession(false);
        opts_->commRestartDuration = 1;
        opts_->commRestartInterval = intervalSeconds;
        std::snprintf(opts_->machineName, sizeof opts_->machineName, "NODE1"); // the node signed on again
        std::snprintf(opts_->curVerifier, sizeof opts_->curVerifier, "secret");
        // The fault makes the connection drop on the ping below, whose RC_COMM_FAILED confirms
        // that the session is lost. The restart options and the sign-on names are set before this,
        // so that they are in place when a test calls ReopenSess.
        srv_->setFault(VB_PING, standin::Fault{standin::FaultKind::Drop, 0, {}, 1});
        ASSERT_EQ(cuPing(sess_), RC_COMM_FAILED);
    }
    static std::vector<int> events(const Recorder& r)
    {
        std::vector<int> out;
        for (const Call& c : r.calls)
            out.push_back(c.event);
        return out;
    }
    u32 second_ = 0;
};

TEST_F(ReopenEventsTest, StopDuringTheWaitEndsTheReopenWithTheStop)
{
    loseSession(3);
    Recorder r;
    r.stopAtEvent = BACK_EVT_REOPEN_WAIT;
    BackupEventSink sink{backupCb, &r};
    // ReopenSess hands back the callback's own stop code. An interval of 3 would bring further
    // waits, so the single wait event in the list shows that the stop took effect at once, and the
    // given-up event still closes the sequence.
    EXPECT_EQ(ReopenSess(sess_, tlHandleReopenCallBack, &sink), EVR_STOP);
    EXPECT_EQ(events(r), (std::vector<int>{BACK_EVT_REOPEN_LOST, BACK_EVT_REOPEN_WAIT, BACK_EVT_REOPEN_GIVEN_UP}));
    EXPECT_EQ(r.calls[1].text.size(), 8u); // HH:MM:SS
}

TEST_F(ReopenEventsTest, RestoreCallbackSeesTheWaitAndTheReopen)
{
    loseSession(2);
    Recorder r;
    RestoreEventSink sink{restoreCb, &r, {}};
    EXPECT_EQ(ReopenSess(sess_, rcHandleReopenCallBack, &sink), 0);
    EXPECT_TRUE(sess_->sessIsSignedOn(sess_));
    std::vector<int> seen = events(r);
    // Guards front() and back() against an empty list, and asks for at least the lost event, one
    // wait and the final event.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), REST_EVT_REOPEN_LOST);
    EXPECT_EQ(seen.back(), REST_EVT_REOPEN_DONE);
    // About once a second of the interval, each with the time left.
    size_t waits = 0;
    for (const Call& c : r.calls)
        if (c.event == REST_EVT_REOPEN_WAIT) {
            ++waits;
            EXPECT_EQ(c.text.size(), 8u);
        }
    EXPECT_EQ(waits, 2u);
    EXPECT_EQ(sink.info.reopenText, nullptr);
    // The flag alone could be stale; an answered ping shows that the re-opened connection carries
    // verbs again.
    EXPECT_EQ(cuPing(sess_), 0);
}

} // namespace
