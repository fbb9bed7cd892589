// Engine event callbacks: the raise helpers, the re-open stage routines and
// the media-wait mode rules shared by the backup and restore engines (see
// engine/evcb.h).
#include "engine/evcb.h"

#include "protocol/signon.h"
#include "runtime/optblock.h"
#include "runtime/trace.h"

namespace {

// Sizes both event tables and is the upper bound of the stage check in both re-open routines, so a
// further stage needs an entry in each table.
constexpr u32 REOPEN_STAGES = 5;
// Events of re-open stages 1 to 5.
constexpr int BACK_REOPEN_EVENTS[REOPEN_STAGES] = {BACK_EVT_REOPEN_LOST, BACK_EVT_REOPEN_WAIT,
                                                   BACK_EVT_REOPEN_UNUSABLE, BACK_EVT_REOPEN_DONE,
                                                   BACK_EVT_REOPEN_GIVEN_UP};
constexpr int REST_REOPEN_EVENTS[REOPEN_STAGES] = {REST_EVT_REOPEN_LOST, REST_EVT_REOPEN_WAIT,
                                                   REST_EVT_REOPEN_UNUSABLE, REST_EVT_REOPEN_DONE,
                                                   REST_EVT_REOPEN_GIVEN_UP};
// The tables are indexed with stage - 1, which holds only while the stages start at 1 and the last
// one equals the table size.
static_assert(REOPEN_STAGE_LOST == 1 && REOPEN_STAGE_FAILED == REOPEN_STAGES, "re-open stages 1 to 5");

constexpr i32 MSG_MODE_QUIET = 0;

// The restore raise helpers end here. Without a sink or callback the answer is EVR_GO_ON, so an
// engine runs on unattended. The callback gets the address of the sink's own info block, so what
// it changes there is still set at the next event.
int callRestore(RestoreEventSink* sink, int event, int rc, u32 low, u32 high, double us, u32 kind)
{
    if (sink == nullptr || sink->callback == nullptr)
        return EVR_GO_ON;
    return sink->callback(event, &sink->info, sink->callbackData, rc, low, high, us, kind);
}

} // namespace

int baRaiseEvent(const BackupEventSink* sink, int event, void* record)
{
    if (sink == nullptr || sink->callback == nullptr)
        return EVR_GO_ON;
    return sink->callback(event, record, sink->callbackData);
}

// The 64-bit count travels as two 32-bit halves: 0x100000002 bytes give bytesLow 2 and bytesHigh
// 1. The block lives on this stack frame, so a callback must copy what it wants to keep.
int baRaiseProgress(const BackupEventSink* sink, u32 phase, u64 bytes, double microseconds, u8 dataKind)
{
    BackProgressBlock block{};
    block.phase = phase;
    block.bytesLow = (u32)bytes;
    block.bytesHigh = (u32)(bytes >> 32);
    block.microseconds = microseconds;
    block.dataKind = dataKind;
    return baRaiseEvent(sink, BACK_EVT_PROGRESS, &block);
}

int baRaiseExamined(const BackupEventSink* sink, FileSpec* spec, const attrib* attr)
{
    BackExaminedRecord record{};
    record.kind = BACK_EXAMINED_KIND;
    record.spec = spec;
    // With null attributes the record keeps the zeros of its initialisation.
    if (attr != nullptr)
        record.attr = *attr;
    return baRaiseEvent(sink, BACK_EVT_EXAMINED, &record);
}

int baRaiseAbandon(const BackupEventSink* sink, int rc)
{
    BackAbandonRecord record{};
    // The cast keeps the bit pattern: an rc of -1 arrives as 0xFFFFFFFF and the callback must cast
    // it back.
    record.rc = (u32)rc;
    return baRaiseEvent(sink, BACK_EVT_ABANDONED, &record);
}

int baRaiseStatus(const BackupEventSink* sink, u32 phase)
{
    BackStatusRecord record{};
    record.one = 1;
    record.phase = phase;
    return baRaiseEvent(sink, BACK_EVT_SYSTEM_DRIVE, &record);
}

int rcRaiseEvent(RestoreEventSink* sink, int event, int rc) { return callRestore(sink, event, rc, 0, 0, 0.0, 0); }

int rcRaiseProgress(RestoreEventSink* sink, u64 bytes, double microseconds, u32 dataKind)
{
    return callRestore(sink, REST_EVT_PROGRESS, 0, (u32)bytes, (u32)(bytes >> 32), microseconds, dataKind);
}

// Sets only the fields named below; the rest of info keeps its values.
void rcInitNotifyInfo(RestoreEventSink* sink, SessionObject* sess, u32 noQuery)
{
    if (sink == nullptr)
        return;
    RestNotifyInfo& info = sink->info;
    info.sessP = sess;
    info.mountFlag = 1;
    info.allowSkipVolume = noQuery ? 1 : 0;
    // The callbacks print these texts; a no-query restore replaces them with
    // the volumes of the server's mount request.
    info.volumeName1 = const_cast<char*>(REST_NO_VOLUME);
    // The cast only fits the field's type; the text must not be written through these pointers.
    info.volumeName2 = const_cast<char*>(REST_NO_VOLUME);
}

// Two ranges are tested because numbers between BACK_EVT_REOPEN_WAIT and BACK_EVT_REOPEN_UNUSABLE
// are not taken as backup events.
int baIsBackupEvent(int event)
{
    return (event >= BACK_EVT_FIRST && event <= BACK_EVT_REOPEN_WAIT) ||
           (event >= BACK_EVT_REOPEN_UNUSABLE && event <= BACK_EVT_LAST);
}

int rcIsRestoreEvent(int event) { return event >= REST_EVT_FIRST && event <= REST_EVT_LAST; }

// The handle must point to a BackupEventSink, as the cast cannot check it; null is allowed and
// gives EVR_GO_ON.
int tlHandleReopenCallBack(SessionObject*, u32 stage, void* handle, char* text)
{
    auto* sink = static_cast<const BackupEventSink*>(handle);
    // Checked before the table is read: stage 0 would wrap to a huge index.
    if (stage < REOPEN_STAGE_LOST || stage > REOPEN_STAGES) {
        if (Trace[TR_GENERAL])
            trPrintf(TR_POS, "tlHandleReopenCallBack(): unknown stage %u\n", stage);
        return EVR_GO_ON;
    }
    BackReopenRecord record{};
    record.timeText = text;
    // Stage 4, for example, reads index 3 and raises BACK_EVT_REOPEN_DONE.
    return baRaiseEvent(sink, BACK_REOPEN_EVENTS[stage - 1], &record);
}

int rcHandleReopenCallBack(SessionObject*, u32 stage, void* handle, char* text)
{
    auto* sink = static_cast<RestoreEventSink*>(handle);
    if (stage < REOPEN_STAGE_LOST || stage > REOPEN_STAGES) {
        if (Trace[TR_GENERAL])
            trPrintf(TR_POS, "rcHandleReopenCallBack(): unknown stage %u\n", stage);
        return EVR_GO_ON;
    }
    // callRestore tests this too, but the sink is written to before that call.
    if (sink == nullptr || sink->callback == nullptr)
        return EVR_GO_ON;
    // The text is the re-open loop's; the block keeps it only for the call.
    sink->info.reopenText = text;
    int reply = rcRaiseEvent(sink, REST_REOPEN_EVENTS[stage - 1], 0);
    // Cleared so that later events do not show a stale pointer to the loop's text.
    sink->info.reopenText = nullptr;
    return reply;
}

int baInitMediaWaitMode(const optionBlock* opts)
{
    return opts != nullptr && opts->tapePrompt ? EVR_MOUNT_WAIT_ASK : EVR_MOUNT_WAIT;
}

// Unlike the backup rule, a quiet message mode suppresses the prompt even when tapePrompt is set;
// null options give EVR_MOUNT_WAIT.
int rcInitMediaWaitMode(const optionBlock* opts)
{
    return opts != nullptr && opts->tapePrompt && opts->msgMode != MSG_MODE_QUIET ? EVR_MOUNT_WAIT_ASK
                                                                                   : EVR_MOUNT_WAIT;
}

int baMediaWaitAsks(int mode) { return mode == EVR_MOUNT_WAIT_ASK; }

// For a restore, EVR_MOUNT_SKIP counts as an asking mode as well; the backup test accepts
// EVR_MOUNT_WAIT_ASK alone.
int rcMediaWaitAsks(int mode) { return mode == EVR_MOUNT_WAIT_ASK || mode == EVR_MOUNT_SKIP; }
