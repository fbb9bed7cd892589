// The backup engine's event callback of the command-line client: object
// lines, spinner, counting, mount dialogue, deletion after archive, quit key.
#include "cli/bvcbstat.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/bvcmount.h"
#include "cli/bvcutil.h"
#include "cli/clcparse.h"
#include "cli/bvtccb.h"
#include "cli/clcutil.h"
#include "engine/evcb.h"
#include "engine/txnlist.h"
#include "filesys/fioattr.h"
#include "filesys/fmfspec.h"
#include "filesys/fmparse.h"
#include "protocol/signon.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/psproc.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// Turns the events of the backup engine into console lines, run statistics and a reply that tells
// the engine whether to go on. BackNotifyFunc is the entry: it picks a handler by event code,
// keeps the handler's reply, and lets a stop request or the quit key override it. The handlers
// share one cgBackupStatus block, which cgInitBackupStatus must fill before the first event and
// cgCleanupBackupStatus releases after the last. A send event sets the object's size and zeroes
// its byte count, and progress events then add to that count to drive the spinner.
const char progressStyles[CG_PROGRESS_STYLES][20] = {"<%02d%%> [-  ]", "<%02d%%> [ - ]", "<%02d%%> [  -]",
                                                     "<%02d%%> [ - ]"};

namespace {

constexpr u32 MSG_REOPEN_LOST = 1809;
constexpr u32 MSG_REOPEN_WAIT = 11025;
constexpr u32 MSG_REOPEN_DONE = 11551;
constexpr u32 MSG_REOPEN_GIVEN_UP = 11552;
constexpr u32 MSG_DRIVE_PREPARING = 1445;
constexpr u32 MSG_DRIVE_PREPARED = 1446;
constexpr u32 MSG_UNKNOWN_EVENT = 21960;

// Result codes of the items the callback tells apart.
constexpr i32 RC_EXCLUDED = 185;
constexpr i32 RC_NOT_OWNER = 175;
constexpr i32 RC_CHANGED = 153;
constexpr i32 RC_VANISHED = 152;
constexpr i32 RC_GREW = 155;
constexpr i32 RC_TXN_ENDED = 12;

// Room of the mount dialogue's object name.
constexpr size_t CG_MOUNT_NAME_SIZE = 1024;

// The three inserts of an object's name.
struct ObjName {
    const char* fs;
    const char* hl;
    const char* ll;
};

// Missing parts become empty strings, so the inserts can go straight into a message. hl and ll
// point into the spec's own strings, so the result must not outlive the spec.
ObjName nameOf(FileSpec* spec)
{
    if (spec == nullptr)
        return {"", "", ""};
    const char* hl = spec->hl != nullptr ? spec->hl : "";
    const char* ll = spec->ll != nullptr ? spec->ll : "";
    const char* fs = strCheckRoot(spec->fs != nullptr ? spec->fs : "", hl);
    return {fs != nullptr ? fs : "", hl, ll};
}

// Returns its own copy, unlike nameOf, and an empty string for a null spec.
std::string joined(FileSpec* spec)
{
    ObjName n = nameOf(spec);
    return std::string(n.fs) + n.hl + n.ll;
}

// The full name is built only when the audit trace is on, so an untraced run does not pay for the
// string.
void traceEntry(const char* handler, FileSpec* spec)
{
    if (Trace[TR_ENTER])
        trPrintf(TR_POS, "Entering %s\n", handler);
    if (spec != nullptr && Trace[TR_AUDIT])
        trPrintf(TR_POS, "%s: %s\n", handler, joined(spec).c_str());
}

// Gives the number of the message that opens an object's line, or 0 for a kind without one, which
// cgMsgStart takes as nothing to print. Kind 1, for example, gives 11138 for a special file and
// 11124 otherwise.
u32 kindMessage(const TxnItem* item)
{
    switch (item->kind) {
    case 1: case 6: case 23: case 25:
        return (item->attr.type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_SPECIAL ? 11138 : 11124;
    case 21: return 11124;
    case 2: case 29: return 11127;
    case 4: case 31: case 32: return 11126;
    case 5: return 11128;
    case 7: return 11129;
    case 8: return 11130;
    case 9: case 26: case 27: return 11131;
    case 24: case 28: return 11125;
    case 30: return 11132;
    default: return 0;
    }
}

int cgMsgStart(cgBackupStatus* st, TxnItem* item)
{
    traceEntry("cgMsgStart", item->spec);
    if (st->verbose != 1)
        return EVR_GO_ON;
    // Size, count and timers serve only the spinner, which is not drawn into redirected output.
    // Starting the timers anew for each object also delays its first redraw.
    if (st->stdoutRedirected == 0) {
        st->progressBytes = 0;
        st->objectSize = item->attr.size;
        st->spinnerIndex = 0;
        kxStartTimer(st->spinnerTimer, CG_TIMER_SECONDS);
        kxStartTimer(st->keyTimer, CG_TIMER_SECONDS);
    }
    // The printed width is summed in full: an 8-bit sum wraps after long
    // names and the spinner lands in the wrong place.
    u64 printed = 0;
    // Both retry counters are shown as one number: 1 and 2 print as 3.
    if (item->retries != 0 || item->changedRetries != 0)
        printed += (u64)nlprintf(CG_MSG_RETRY, (unsigned)(item->retries + item->changedRetries));
    if (u32 msg = kindMessage(item))
        printed += (u64)nlprintf(msg);
    char size[48];
    // If the formatted size cannot be made, the plain digits are shown instead.
    if (itoca64(item->attr.size, size, sizeof size) == nullptr)
        std::snprintf(size, sizeof size, "%llu", (unsigned long long)item->attr.size);
    ObjName n = nameOf(item->spec);
    printed += (u64)nlprintf(CG_MSG_SIZE_NAME, size, n.fs, n.hl, n.ll);
    if (st->stdoutRedirected == 0) {
        // A width of (u32)-1 counts as unknown, like 0, and then no line break is added.
        u64 cols = st->screenCols == (u32)-1 ? 0 : st->screenCols;
        u64 column = cols != 0 ? printed % cols : printed;
        size_t spinnerWidth = std::strlen(progressStyles[0]);
        // The spinner is erased with backspaces, so it must fit on one row. At 80 columns, 150
        // printed characters leave column 70; the style's 14 characters would reach 84, so a new
        // line is started. The 14 is the length of the format text, slightly more than the 11
        // characters shown.
        if (cols != 0 && column + spinnerWidth > cols)
            std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return EVR_GO_ON;
}

void countSent(cgBackupStatus* st, const TxnItem* item)
{
    // Raw bytes go into the pre-compression total and sent bytes into the other; the performance
    // record takes the raw figure.
    st->statVar->bytesPreCompress += item->rawBytes;
    st->statVar->bytesPostCompress += item->bytesSent;
    st->statVar->objsSent += 1;
    if (st->perfEnabled) {
        st->perfData.bytesCommitted += item->rawBytes;
        st->perfData.objsCommitted += 1;
        reportPerformanceCounterData(&st->perfData);
    }
}

int cgMsgCommitted(cgBackupStatus* st, TxnItem* item)
{
    traceEntry("cgMsgCommitted", item->spec);
    // Counting waits for the commit, so an object whose transaction fails is not counted as sent.
    // Kinds outside the cases change no counter.
    switch (item->kind) {
    case 1: case 2: case 4: case 6: case 21: case 23: case 24: case 29: case 30: case 31:
        countSent(st, item);
        break;
    case 25: case 28: case 32: {
        // Archive and delete: the local object goes only now that its
        // transaction is committed.
        int rc = fioDelete(item->spec);
        nlprintf(CG_MSG_DELETED, rc == 0 ? "Successful" : "Unsuccessful", fmGetFullName(item->spec));
        // Counted whether or not the local delete worked, because the archive copy is committed
        // either way; rc only chooses the word in the message.
        countSent(st, item);
        break;
    }
    case 5: case 7:
        st->statVar->objsExpired += 1;
        break;
    case 8:
        st->statVar->objsRebound += 1;
        break;
    case 9: case 27:
        st->statVar->objsUpdated += 1;
        break;
    default:
        break;
    }
    return EVR_GO_ON;
}

int cgMsgFailed(cgBackupStatus* st, TxnItem* item)
{
    traceEntry("cgMsgFailed", item->spec);
    ObjName n = nameOf(item->spec);
    // An excluded object is no failure: it leaves the counters and the allSucceeded flag alone and
    // is mentioned only in verbose mode.
    if (item->rc == RC_EXCLUDED) {
        if (st->verbose == 1)
            nlprintf(CG_MSG_EXCLUDED, joined(item->spec).c_str());
        return EVR_GO_ON;
    }
    st->statVar->objsFailed += 1;
    st->failedCount += 1;
    // This flag lives in the control block, so the failure stays visible after the command's
    // status block is gone.
    if (st->allSucceededP != nullptr)
        *st->allSucceededP = 0;
    nlprintf(CG_MSG_FAILED, n.fs, n.hl, n.ll);
    // The reason follows on stderr in several cases, so stdout is flushed first to keep the two in
    // order on a shared console.
    std::fflush(stdout);
    switch (item->rc) {
    case RC_NOT_OWNER:
        nlfprintf(stderr, CG_MSG_NOT_OWNER);
        break;
    case RC_CHANGED:
        nlfprintf(stderr, CG_MSG_CHANGED, n.fs, n.hl, n.ll);
        break;
    case RC_TXN_ENDED:
        nlfprintf(stderr, CG_MSG_TXN_ENDED);
        break;
    default:
        ProcessError2(item->rc, st->session, joined(item->spec).c_str(), nullptr, nullptr, 0, TR_POS);
        break;
    }
    return EVR_GO_ON;
}

int cgMsgTimer(cgBackupStatus* st, const BackProgressBlock* block)
{
    traceEntry("cgMsgTimer", nullptr);
    // The count arrives in two halves, and the high one is widened before the shift. High 1 and
    // low 5 give 4294967301.
    u64 bytes = ((u64)block->bytesHigh << 32) | block->bytesLow;
    // Network totals are taken before the display checks below, so quiet and redirected runs have
    // them too.
    if (block->phase == BACK_PHASE_DATA_SENT) {
        st->statVar->netTime += block->microseconds;
        st->statVar->bytesTransferred += bytes;
        if (st->perfEnabled) {
            st->perfData.bytesSent += bytes;
            reportPerformanceCounterData(&st->perfData);
        }
    }
    // Reads move the spinner whatever their data kind, sent data only when it is plain. A zero
    // object size ends the handler below, before a percentage is worked out from it.
    bool counted = (block->phase == BACK_PHASE_DATA_SENT && block->dataKind == BACK_DATA_PLAIN) ||
                   block->phase == BACK_PHASE_READ;
    if (st->verbose != 1 || st->stdoutRedirected != 0 || !counted || st->objectSize == 0)
        return EVR_GO_ON;
    cgProgressTick(st->spinnerTimer, &st->spinnerIndex, &st->progressBytes, bytes, st->objectSize);
    return EVR_GO_ON;
}

int cgMsgProcessed(cgBackupStatus* st)
{
    st->statVar->objsInspected += 1;
    // The count is raised first, so the line appears at 500, 1000 and so on, and not at 0. It is
    // also printed when output is redirected.
    if (st->verbose == 1 && st->statVar->objsInspected % CG_PROCESSED_EVERY == 0) {
        char count[48];
        if (itoca64(st->statVar->objsInspected, count, sizeof count) == nullptr)
            count[0] = '\0';
        nlprintf(CG_MSG_PROCESSED, count);
    }
    return EVR_GO_ON;
}

int cgMsgSent(cgBackupStatus* st, TxnItem* item)
{
    traceEntry("cgMsgSent", item->spec);
    if (st->verbose != 1)
        return EVR_GO_ON;
    st->progressBytes = 0;
    std::string name = joined(item->spec);
    // Only the line's ending is chosen here. The statistics are left to the committed and failed
    // events.
    switch (item->rc) {
    case 0: nlprintf(CG_MSG_SENT); break;
    case RC_VANISHED: nlprintf(CG_MSG_VANISHED, name.c_str()); break;
    case RC_CHANGED: nlprintf(CG_MSG_CHANGED_SENT, name.c_str()); break;
    case RC_GREW: nlprintf(CG_MSG_GREW, name.c_str()); break;
    default: nlprintf(CG_MSG_SEND_FAILED); break;
    }
    std::fflush(stdout);
    return EVR_GO_ON;
}

int cgMsgWait(cgBackupStatus* st, TxnItem* item)
{
    traceEntry("cgMsgWait", item->spec);
    // With a nonzero result the wait is only announced, and no dialogue is opened.
    if (item->rc != 0) {
        nlprintf(CG_MSG_MOUNT_WAIT);
        return EVR_GO_ON;
    }
    std::string name = joined(item->spec);
    if (name.size() >= CG_MOUNT_NAME_SIZE)
        name.resize(CG_MOUNT_NAME_SIZE - 1); // the dialogue shows at most its buffer's worth
    st->mountReply = (u32)ciDoMountPrompt(name.c_str(), "N/A", "N/A", 0, 0);
    // The session may have been lost while the user was answering, so a failed check replaces the
    // answer as the reply.
    if (int rc = CheckSession(st->session, 0))
        return rc;
    return (int)st->mountReply;
}

int cgMsgReopen(int event, const BackReopenRecord* rec)
{
    switch (event) {
    case BACK_EVT_REOPEN_LOST:
        std::fputc('\n', stdout);
        nlprintf(MSG_REOPEN_LOST);
        std::fflush(stdout);
        break;
    case BACK_EVT_REOPEN_WAIT:
        // A missing record or time text prints as an empty insert.
        nlprintf(MSG_REOPEN_WAIT, rec != nullptr && rec->timeText != nullptr ? rec->timeText : "");
        std::fflush(stdout);
        break;
    case BACK_EVT_REOPEN_UNUSABLE:
        std::fputc('\n', stdout);
        break;
    case BACK_EVT_REOPEN_DONE:
        nlprintf(MSG_REOPEN_DONE);
        break;
    default:
        nlprintf(MSG_REOPEN_GIVEN_UP);
        break;
    }
    return EVR_GO_ON;
}

int cgMsgStatus(cgBackupStatus* st, const BackStatusRecord* rec)
{
    char count[48];
    if (itoca64(st->statVar->objsInspected, count, sizeof count) == nullptr)
        count[0] = '\0';
    // Both messages carry the number of objects inspected so far; other phases print nothing.
    if (rec->phase == BACK_STATUS_PREPARING)
        nlprintf(MSG_DRIVE_PREPARING, count);
    else if (rec->phase == BACK_STATUS_PREPARED)
        nlprintf(MSG_DRIVE_PREPARED, count);
    return EVR_GO_ON;
}

bool isQuitKey(int c) { return c == 'Q' || c == 'q'; }

} // namespace

// The whole block is overwritten before it is filled, so a second call without
// cgCleanupBackupStatus in between would lose the first call's timers.
void cgInitBackupStatus(cgBackupStatus* st)
{
    if (st == nullptr)
        return;
    const bvtcCB& cb = bvtcCb;
    optionBlock* opts = optGetOptionP(optionObjectP);
    *st = cgBackupStatus{};
    // Points at the program-wide statistics, so the counts of successive commands add up.
    st->statVar = &bvtcStatVar;
    st->verbose = opts != nullptr && opts->msgMode == CLC_MSG_MODE_VERBOSE ? 1 : 0;
    st->stdoutRedirected = cb.stdoutRedirected;
    st->mountReply = EVR_GO_ON;
    st->spinnerTimer = kxCreateTimer();
    st->keyTimer = kxCreateTimer();
    st->screenRows = cb.screenRows;
    st->screenCols = cb.screenCols;
    st->allSucceededP = &bvtcCb.allSucceeded;
    st->session = cb.session;
    cgStartProgressCounters(&st->perfEnabled, &st->perfData);
}

void cgCleanupBackupStatus(cgBackupStatus* st)
{
    if (st == nullptr)
        return;
    // Only the timers and performance data are released. The statistics, the flag and the session
    // are borrowed and stay.
    cgReleaseProgress(&st->spinnerTimer, &st->keyTimer, &st->perfEnabled, &st->perfData);
}

int BackNotifyFunc(int event, void* record, void* data)
{
    auto* st = static_cast<cgBackupStatus*>(data);
    // What the record points to depends on the event. This cast is used only for the item events;
    // the progress, reopen and status cases cast the record themselves.
    auto* item = static_cast<TxnItem*>(record);
    int reply;
    // The handler runs before the stop and quit checks, so a committed object is counted even if
    // the reply then becomes EVR_STOP.
    switch (event) {
    case BACK_EVT_SEND: reply = cgMsgStart(st, item); break;
    case BACK_EVT_COMMITTED: reply = cgMsgCommitted(st, item); break;
    case BACK_EVT_FAILED: reply = cgMsgFailed(st, item); break;
    case BACK_EVT_PROGRESS: reply = cgMsgTimer(st, static_cast<BackProgressBlock*>(record)); break;
    case BACK_EVT_EXAMINED: reply = cgMsgProcessed(st); break;
    case BACK_EVT_SENT: reply = cgMsgSent(st, item); break;
    case BACK_EVT_MEDIA_WAIT: reply = cgMsgWait(st, item); break;
    case BACK_EVT_ABANDONED: reply = EVR_GO_ON; break;
    case BACK_EVT_REOPEN_LOST:
    case BACK_EVT_REOPEN_WAIT:
    case BACK_EVT_REOPEN_UNUSABLE:
    case BACK_EVT_REOPEN_DONE:
    case BACK_EVT_REOPEN_GIVEN_UP:
        reply = cgMsgReopen(event, static_cast<BackReopenRecord*>(record));
        break;
    case BACK_EVT_SYSTEM_DRIVE: reply = cgMsgStatus(st, static_cast<BackStatusRecord*>(record)); break;
    default:
        if (Trace[TR_GENERAL])
            trNlsPrintf(TR_POS, MSG_UNKNOWN_EVENT, event);
        reply = EVR_UNKNOWN_EVENT;
        break;
    }
    // A signal asked the program to stop: the engine ends at once, and a
    // lost session is not reopened.
    if (kxStopRequested())
        return EVR_STOP;
    // The keyboard is looked at only once the key timer has popped, not on every event.
    if (st->verbose == 1 && st->stdoutRedirected == 0 && kxHasTimerPopped(st->keyTimer)) {
        char key = 0;
        if (psKeyhit(&key) == 1 && isQuitKey(key)) {
            nlprintf(CG_MSG_QUIT_AGAIN);
            std::fflush(stdout);
            // The first Q only asks, and the next key decides: another Q stops the engine,
            // anything else returns the handler's reply.
            if (isQuitKey(psGetkey()))
                return EVR_STOP;
        }
    }
    return reply;
}

void cgProgressTick(timerObject* spinner, u16* spinnerIndex, u64* progressBytes, u64 bytes, u64 objectSize)
{
    *progressBytes += bytes;
    // The bytes are already added at this point, so calls that draw nothing still count towards
    // the next percentage.
    if (!kxHasTimerPopped(spinner))
        return;
    u32 percent = Percent64(*progressBytes, objectSize);
    // The cap keeps the number at two digits and so the text at a constant width, even if more
    // bytes arrive than the object's size.
    if (percent > 99)
        percent = 99;
    char text[32];
    // The index runs 0, 1, 2, 3, 0, moving the dash left, middle, right, middle. It must stay
    // below CG_PROGRESS_STYLES.
    std::snprintf(text, sizeof text, progressStyles[*spinnerIndex], (int)percent);
    *spinnerIndex = (u16)((*spinnerIndex + 1) % CG_PROGRESS_STYLES);
    u8 n = putString(text);
    // Steps back by the width just written, so that the next redraw lands on top of this one.
    doBackSpace(n, 0);
    std::fflush(stdout);
}
