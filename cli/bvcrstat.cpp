// The restore engine's event callback of the command-line client: object
// lines, spinner, counting, the restore dialogues, failed objects, quit key.
#include "cli/bvcrstat.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/bvcbstat.h"
#include "cli/bvcmain.h"
#include "cli/bvcmount.h"
#include "cli/bvcutil.h"
#include "cli/bvtccb.h"
#include "cli/clcparse.h"
#include "cli/clcutil.h"
#include "cli/clutlunx.h"
#include "engine/evcb.h"
#include "filesys/ctable.h"
#include "filesys/fioattr.h"
#include "filesys/fmparse.h"
#include "protocol/cuoptset.h"
#include "runtime/kxcore.h"
#include "runtime/nlmsg.h"
#include "runtime/optblock.h"
#include "runtime/optobj.h"
#include "runtime/psargs.h"
#include "runtime/psproc.h"
#include "runtime/timer.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

// Answers the events the restore engine raises: it prints, counts, asks the user where a decision
// is needed, and returns the code that tells the engine how to go on. Control enters at
// RestNotifyFunc, which looks at stop requests and the quit key, then hands the event to dispatch,
// which picks the handler. The handlers share the caller's cgRestoreStatus (timers, spinner, size
// of the object in hand) and add to the process-wide bvtcStatVar. The start event has to come
// before the first object, because it makes the spinner timer that later handlers use. The end
// event releases the timers and the performance record.
constexpr u32 MSG_REOPEN_LOST = 1809;
constexpr u32 MSG_REOPEN_WAIT = 11025;
constexpr u32 MSG_REOPEN_DONE = 11551;
constexpr u32 MSG_REOPEN_GIVEN_UP = 11552;

// The attribute block's source byte of an object stored through the
// programming interface: its size is not shown.
constexpr u8 ATTRIB_SOURCE_API = 2;
// Reply positions of the dialogues (the letters of their prompts).
constexpr int POS_1 = 1, POS_2 = 2, POS_3 = 3, POS_4 = 4, POS_5 = 5;
// Columns kept free beside the spinner.
constexpr u64 SPINNER_MARGIN = 2;

// The names go on to std::string and to message inserts, and building a std::string from a null
// pointer is undefined, so a missing string becomes an empty one here.
const char* text(const char* s) { return s != nullptr ? s : ""; }

// The three inserts of a name: file space (as strCheckRoot shows it), path, name.
struct Name3 {
    // Borrowed pointers: the struct owns no text and is good only while the strings it was built
    // from live.
    const char* fs;
    const char* hl;
    const char* ll;
    // Adds no separators: "/home", "/docs" and "/a.txt" give "/home/docs/a.txt". The result is a
    // temporary, so its c_str() may be passed straight to a call but not kept.
    std::string joined() const { return std::string(fs) + hl + ll; }
};

Name3 destName(const RestNotifyInfo* info)
{
    // The path is made non-null first because strCheckRoot takes it together with the file space.
    // The strings in info may be null, info itself may not.
    const char* hl = text(info->destHl);
    return {text(strCheckRoot(text(info->destFs), hl)), hl, text(info->destLl)};
}

bool isDirectory(const RestNotifyInfo* info)
{
    // An object without attributes counts as a file, which only affects the wording of the
    // messages.
    return info->attrP != nullptr && (info->attrP->type & ATTRIB_TYPE_KIND_MASK) == ATTRIB_TYPE_DIR;
}

bool isRestoreCommand() { return bvtcCb.command == CMD_RESTORE; }

// The dialogue's reply: the position, or 0 at end of standard input.
int ask(u32 prompt)
{
    nlprintf(prompt);
    // The prompt may not end in a newline, so without the flush it could stay in the buffer while
    // CheckResp already waits. Folding end of input to 0 keeps it apart from the reply positions,
    // which start at 1.
    std::fflush(stdout);
    int reply = CheckResp(prompt);
    return reply == CLC_RESP_END_OF_INPUT ? 0 : reply;
}

void logEvent(SessionObject* sess, u32 msg, const std::string& name)
{
    cuLogEvent(CU_EVT_CALLBACK_FLAGS, sess, msg, name.c_str());
}

int cgMsgStart(cgRestoreStatus* st)
{
    if (nlMessage(isRestoreCommand() ? CG_MSG_OP_RESTORE : CG_MSG_OP_RETRIEVE, st->operationText) != 0)
        st->operationText[0] = '\0';
    // nlMessage fills a full message buffer; the field keeps its own size.
    st->operationText[CG_OPERATION_TEXT_SIZE - 1] = '\0';
    // A second start event must not leak the earlier spinner timer. The key timer is kept instead,
    // since RestNotifyFunc may already have made and started it before this event was dispatched.
    kxDestroyTimer(st->spinnerTimer);
    st->spinnerTimer = kxCreateTimer();
    if (st->keyTimer == nullptr)
        st->keyTimer = kxCreateTimer();
    st->spinnerIndex = 0;
    return EVR_GO_ON;
}

int cgMsgRestoring(cgRestoreStatus* st, RestNotifyInfo* info)
{
    const bvtcCB& cb = bvtcCb;
    const char* serverFs = "";
    if (cb.corrSTable != nullptr) {
        CorrSEntry* e = cb.corrSTable->ctFindItem(cb.corrSTable, info->fsID, nullptr);
        if (e != nullptr)
            serverFs = text(cb.corrSTable->ctGetFilespaceName(cb.corrSTable, e));
    }
    // Outside verbose mode nothing below is needed: objectSize stays as it was, and cgMsgWakeup
    // draws no spinner either.
    if (st->verbose == 0)
        return EVR_GO_ON;
    const attrib* a = info->attrP;
    st->progressBytes = 0;
    st->objectSize = a != nullptr ? a->size : 0;
    // Both timers restart with each object, so the quit key is next looked for only after this
    // interval has run out.
    kxStartTimer(st->spinnerTimer, CG_REST_TIMER_SECONDS);
    kxStartTimer(st->keyTimer, CG_REST_TIMER_SECONDS);

    char verb[NL_MSG_BUFFER_SIZE];
    if (nlMessage(isRestoreCommand() ? CG_MSG_VERB_RESTORE : CG_MSG_VERB_RETRIEVE, verb) != 0)
        verb[0] = '\0';
    char size[48] = " ";
    // The blank set above stays for an object without attributes or from the programming
    // interface; if itoca64 fails, the plain digits are printed without separators.
    if (a != nullptr && a->source != ATTRIB_SOURCE_API && itoca64(a->size, size, sizeof size) == nullptr)
        std::snprintf(size, sizeof size, "%llu", (unsigned long long)a->size);
    const char* srcHl = text(info->srcHl);
    const char* srcFs = text(strCheckRoot(serverFs, srcHl));
    int printed;
    if (info->destDiffers == 1) {
        Name3 d = destName(info);
        printed = nlprintf(CG_MSG_OBJECT_TO, verb, size, srcFs, srcHl, text(info->srcLl), d.fs, d.hl, d.ll);
    } else {
        printed = nlprintf(CG_MSG_OBJECT, verb, size, srcFs, srcHl, text(info->srcLl));
    }
    if (cb.stdoutRedirected == 0 && printed > 0) {
        // A width of (u32)-1 is taken as unknown and becomes 0, which also keeps it out of the
        // modulo below.
        u64 cols = cb.screenCols == (u32)-1 ? 0 : cb.screenCols;
        u64 column = cols != 0 ? (u64)printed % cols : (u64)printed;
        u64 room = std::strlen(progressStyles[0]) + SPINNER_MARGIN;
        // Starts a new line when the spinner would not fit behind the text. With 80 columns and a
        // room of 6, a line of 156 characters ends in column 156 % 80 = 76, past 74, so a newline
        // follows; one of 150 ends in column 70 and stays. Testing cols > room first keeps the
        // unsigned subtraction from wrapping.
        if (cols > room && column > cols - room)
            std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return EVR_GO_ON;
}

int cgMsgRestored(cgRestoreStatus* st, RestNotifyInfo* info)
{
    if (st->perfEnabled) {
        // The committed totals only grow; reportPerformanceCounterData turns them into rates.
        st->perfData.bytesCommitted += info->attrP != nullptr ? info->attrP->size : 0;
        st->perfData.objsCommitted += 1;
        reportPerformanceCounterData(&st->perfData);
    }
    if (st->verbose == 1)
        nlprintf(CG_MSG_RESTORED);
    bvtcStatVar.objsRestored += 1;
    // Incremented just before, so the count is shown at 50, 100, 150 and so on, never at 0.
    if (bvtcStatVar.objsRestored % CG_RESTORED_EVERY == 0) {
        char count[48];
        if (itoca64(bvtcStatVar.objsRestored, count, sizeof count) == nullptr)
            count[0] = '\0';
        nlprintf(isRestoreCommand() ? CG_MSG_COUNT_RESTORED : CG_MSG_COUNT_RETRIEVED, count);
    }
    std::fflush(stdout);
    return EVR_GO_ON;
}

int cgMsgFailed(RestNotifyInfo* info, int rc)
{
    Name3 n = destName(info);
    // A skipped object gets its own message and is not counted as failed.
    if (rc == EVR_SKIP_OBJECT) {
        nlprintf(CG_MSG_MOUNT_SKIPPED, n.fs, n.hl, n.ll);
        return EVR_GO_ON;
    }
    bvtcStatVar.objsFailed += 1;
    nlprintf(CG_MSG_REST_FAILED);
    // Puts the failure line out ahead of whatever ProcessError2 writes.
    std::fflush(stdout);
    ProcessError2(rc, info->sessP, n.joined().c_str(), nullptr, nullptr, 1, TR_POS);
    return EVR_GO_ON;
}

int cgMsgFileExists(RestNotifyInfo* info)
{
    Name3 n = destName(info);
    // Only the low byte of replaceMode holds the mode, so higher bits must be masked off before
    // the comparison. In a mode other than ask, the existing object is kept with a message and no
    // question.
    if ((info->replaceMode & 0xFF) != REST_REPLACE_ASK) {
        nlprintf(isDirectory(info) ? CG_MSG_DIR_KEPT : CG_MSG_FILE_KEPT, n.fs, n.hl, n.ll);
        return EVR_KEEP;
    }
    std::fputc('\n', stdout);
    nlprintf(CG_MSG_QUESTION);
    nlprintf(isDirectory(info) ? CG_MSG_DIR_EXISTS : CG_MSG_FILE_EXISTS, n.fs, n.hl, n.ll);
    nlprintf(CG_MSG_CHOOSE);
    nlprintf(CG_MSG_CH_REPLACE, POS_1);
    nlprintf(CG_MSG_CH_REPLACE_ALL, POS_2);
    nlprintf(CG_MSG_CH_SKIP, POS_3);
    nlprintf(CG_MSG_CH_SKIP_ALL, POS_4);
    nlprintf(CG_MSG_CH_STOP);
    for (;;) {
        // Only an unusable reply repeats the prompt; the list of choices above is not printed
        // again.
        switch (ask(CG_MSG_PROMPT_CHOICE)) {
        case POS_1: return EVR_REPLACE;
        case POS_2: return EVR_ALL;
        case POS_3: return EVR_KEEP;
        case POS_4: return EVR_SKIP_ALL;
        case POS_5: return EVR_STOP;
        case 0: return EVR_STOP; // end of input
        default: break;          // a number or character reply: ask again
        }
    }
}

int cgMsgAccessDenied(RestNotifyInfo* info)
{
    std::fputc('\n', stdout);
    Name3 n = destName(info);
    // The user has already chosen to skip all denied files: the object is logged and counted, but
    // no question is asked.
    if (info->skipAllDenied != 0) {
        logEvent(info->sessP, CG_MSG_LOG_DENIED, n.joined());
        bvtcStatVar.objsFailed += 1;
        return EVR_SKIP_FILE;
    }
    nlprintf(CG_MSG_QUESTION);
    nlprintf(CG_MSG_ACCESS_DENIED, n.fs, n.hl, n.ll);
    nlprintf(CG_MSG_CHOOSE);
    nlprintf(CG_MSG_CH_RETRY, POS_1);
    nlprintf(CG_MSG_CH_RETRY_ALL, POS_2);
    nlprintf(CG_MSG_CH_SKIP, POS_3);
    nlprintf(CG_MSG_CH_SKIP_ALL_DENIED, POS_4);
    nlprintf(CG_MSG_CH_STOP);
    int reply;
    switch (ask(CG_MSG_PROMPT_CHOICE)) {
    // Both retry replies return here, before the log entry and the failure count, because the
    // object gets another attempt and its outcome is still open.
    case POS_1: return EVR_RETRY;
    case POS_2: return EVR_ALL;
    case POS_3: reply = EVR_SKIP_FILE; break;
    case POS_4: reply = EVR_SKIP_ALL; break;
    case POS_5: reply = EVR_STOP; break;
    // End of input stops: retrying for ever on a closed input would never end.
    case 0: reply = EVR_STOP; break;
    default: reply = EVR_RETRY; break;
    }
    logEvent(info->sessP, CG_MSG_LOG_DENIED, n.joined());
    bvtcStatVar.objsFailed += 1;
    return reply;
}

int cgMsgDiskFull(cgRestoreStatus* st, RestNotifyInfo* info)
{
    bvtcStatVar.objsFailed += 1;
    std::fputc('\n', stdout);
    Name3 n = destName(info);
    nlprintf(CG_MSG_QUESTION);
    nlprintf(CG_MSG_DISK_FULL, st->operationText, n.fs, n.hl, n.ll);
    nlprintf(CG_MSG_CHOOSE);
    nlprintf(CG_MSG_CH_RETRY_DISK, POS_1);
    nlprintf(CG_MSG_CH_SKIP, POS_2);
    nlprintf(CG_MSG_CH_STOP);
    int reply;
    switch (ask(CG_MSG_PROMPT_DISK)) {
    case POS_1: return EVR_RETRY;
    // This dialogue has three choices, so skip is 2 and stop is 3, while the five-choice dialogues
    // have them at 3 and 5. The positions must match the numbers printed above.
    case POS_2: reply = EVR_SKIP_FILE; break;
    case POS_3: reply = EVR_STOP; break;
    case 0: reply = EVR_STOP; break; // end of input
    default: reply = EVR_RETRY; break;
    }
    logEvent(info->sessP, CG_MSG_LOG_DISK_FULL, n.joined());
    return reply;
}

int cgMsgWait(RestNotifyInfo* info)
{
    Name3 n = destName(info);
    // The flag is narrowed to exactly 0 or 1; only a value of 1 in allowSkipVolume lets the user
    // skip the volume.
    return ciDoMountPrompt(n.joined().c_str(), text(info->volumeName1), text(info->volumeName2), 1,
                           info->allowSkipVolume == 1 ? 1 : 0);
}

int cgMsgFinished(cgRestoreStatus* st, int rc)
{
    if (st->verbose == 1)
        nlprintf(rc != 0 ? CG_MSG_OP_FAILED : CG_MSG_OP_DONE, st->operationText);
    // Released here as well as by the driver. The second call finds null timers and a cleared
    // flag, so nothing is released twice.
    cgCleanupRestoreStatus(st);
    return EVR_GO_ON;
}

int cgMsgWakeup(cgRestoreStatus* st, u64 bytes, double microseconds, u32 dataKind)
{
    if (st->perfEnabled) {
        st->perfData.bytesSent += bytes;
        reportPerformanceCounterData(&st->perfData);
    }
    // Expanded data is the unpacked form of bytes already counted as compressed, so it must not
    // enter the network totals. If 400 bytes arrive and unpack to 1000, bytesTransferred grows by
    // 400.
    if (dataKind != REST_DATA_EXPANDED) {
        bvtcStatVar.netTime += microseconds;
        bvtcStatVar.bytesTransferred += bytes;
    }
    // The spinner follows the object's real size, so it skips compressed bytes and counts expanded
    // or plain ones; in the example of 400 bytes unpacked to 1000 it advances by 1000. A size of 0
    // gives nothing to measure against, and redirected output gets no spinner.
    if (st->verbose != 1 || dataKind == REST_DATA_COMPRESSED || bvtcCb.stdoutRedirected != 0 || st->objectSize == 0)
        return EVR_GO_ON;
    cgProgressTick(st->spinnerTimer, &st->spinnerIndex, &st->progressBytes, bytes, st->objectSize);
    return EVR_GO_ON;
}

int cgMsgRestartNotPossible()
{
    nlprintf(CG_MSG_NO_RESTART);
    nlprintf(CG_MSG_NO_RESTART_ASK);
    std::fflush(stdout);
    // Waits without printing the question again until the reply is 1, 2 or end of input.
    for (;;) {
        int reply = CheckResp(CG_MSG_NO_RESTART);
        if (reply == POS_1)
            return EVR_RETRY;
        if (reply == POS_2 || reply == CLC_RESP_END_OF_INPUT)
            return EVR_STOP;
    }
}

int cgMsgReopen(int event, const RestNotifyInfo* info)
{
    // Reports the stages of reopening a lost session; none of them asks anything, so the engine is
    // told to go on each time. The default branch is the given-up event, since dispatch passes on
    // only the five reopen events.
    switch (event) {
    case REST_EVT_REOPEN_LOST:
        std::fputc('\n', stdout);
        nlprintf(MSG_REOPEN_LOST);
        break;
    case REST_EVT_REOPEN_WAIT:
        nlprintf(MSG_REOPEN_WAIT, text(info->reopenText));
        break;
    case REST_EVT_REOPEN_UNUSABLE:
        std::fputc('\n', stdout);
        break;
    case REST_EVT_REOPEN_DONE:
        nlprintf(MSG_REOPEN_DONE);
        break;
    default:
        nlprintf(MSG_REOPEN_GIVEN_UP);
        break;
    }
    std::fflush(stdout);
    return EVR_GO_ON;
}

int dispatch(cgRestoreStatus* st, int event, RestNotifyInfo* info, int rc, u64 bytes, double microseconds,
             u32 dataKind)
{
    // Built for every event, even those that print no name, so info must be valid for all of them,
    // start and end included.
    Name3 n = destName(info);
    switch (event) {
    case REST_EVT_START: return cgMsgStart(st);
    case REST_EVT_OBJ_BEGIN: return cgMsgRestoring(st, info);
    case REST_EVT_OBJ_DONE: return cgMsgRestored(st, info);
    case REST_EVT_OBJ_FAILED: return cgMsgFailed(info, rc);
    case REST_EVT_FILE_EXISTS: return cgMsgFileExists(info);
    case REST_EVT_DISK_FULL: return cgMsgDiskFull(st, info);
    case REST_EVT_ACCESS_DENIED: return cgMsgAccessDenied(info);
    case REST_EVT_MOUNT: return cgMsgWait(info);
    case REST_EVT_END: return cgMsgFinished(st, rc);
    case REST_EVT_PROGRESS: return cgMsgWakeup(st, bytes, microseconds, dataKind);
    case REST_EVT_NO_DATA:
        bvtcStatVar.objsFailed += 1;
        logEvent(info->sessP, CG_MSG_NO_DATA, n.joined());
        return EVR_GO_ON;
    case REST_EVT_READ_ONLY:
        bvtcStatVar.objsFailed += 1;
        nlprintf(isDirectory(info) ? CG_MSG_DIR_KEPT : CG_MSG_FILE_KEPT, n.fs, n.hl, n.ll);
        return EVR_KEEP;
    case REST_EVT_DIR_DONE:
        if (st->verbose == 1) {
            // A size of 0 makes cgMsgWakeup draw no spinner until the next object begins.
            st->objectSize = st->progressBytes = 0;
            nlprintf(CG_MSG_DIR_RESTORED, n.fs, n.hl, n.ll);
        }
        return EVR_GO_ON;
    case REST_EVT_TOO_LARGE: {
        bvtcStatVar.objsFailed += 1;
        char size[48];
        if (itoca64(info->attrP != nullptr ? info->attrP->size : 0, size, sizeof size) == nullptr)
            size[0] = '\0';
        // Calls cuLogEvent directly because logEvent has room for the name only, and this message
        // also takes the size.
        cuLogEvent(CU_EVT_CALLBACK_FLAGS, info->sessP, CG_MSG_TOO_LARGE, n.joined().c_str(), size);
        return EVR_GO_ON;
    }
    case REST_EVT_MOUNT_WAIT:
        nlprintf(CG_MSG_MOUNT_WAITS);
        nlprintf(CG_MSG_MOUNT_WAIT);
        return EVR_GO_ON;
    case REST_EVT_NQR_ACCEPTED:
        nlprintf(CG_MSG_WAIT_FOR_DATA);
        std::fputc('\n', stdout);
        return EVR_GO_ON;
    case REST_EVT_NO_RESTART: return cgMsgRestartNotPossible();
    case REST_EVT_LISTING: {
        char count[48];
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 5 give 4294967301.
        u64 found = ((u64)info->objCountHigh << 32) | info->objCountLow;
        if (i64toca(found, count, sizeof count, 0) == nullptr)
            count[0] = '\0';
        const char* shown = count;
        // Steps over leading blanks so that the number sits close in the message. The loop ends at
        // the terminator, so the empty text of a failed conversion is fine too.
        while (*shown == ' ')
            ++shown;
        nlprintf(CG_MSG_LISTED, shown);
        return EVR_GO_ON;
    }
    case REST_EVT_EMPTY_LINK:
        nlprintf(CG_MSG_EMPTY_LINK, n.joined().c_str());
        return EVR_GO_ON;
    case REST_EVT_REOPEN_LOST:
    case REST_EVT_REOPEN_WAIT:
    case REST_EVT_REOPEN_UNUSABLE:
    case REST_EVT_REOPEN_DONE:
    case REST_EVT_REOPEN_GIVEN_UP:
        return cgMsgReopen(event, info);
    default:
        break;
    }
    // No engine raises another number: a programming error ends the program.
    cuLogEvent(CU_EVT_CALLBACK_FLAGS, info->sessP, CG_MSG_UNKNOWN_REST_EVENT, n.joined().c_str(), event);
    BvcNormalCleanUp(&bvtcCb);
    std::fflush(stdout);
    // No return follows, so the function relies on clUtExit not coming back. Cleanup and flush run
    // first because the process ends here.
    clUtExit(psExitStatus(-1));
}

bool isQuitKey(int c) { return c == 'Q' || c == 'q'; }

} // namespace

void cgInitRestoreStatus(cgRestoreStatus* st)
{
    if (st == nullptr)
        return;
    // Without an option block the mode falls back to not verbose.
    optionBlock* opts = optGetOptionP(optionObjectP);
    st->verbose = opts != nullptr && opts->msgMode == CLC_MSG_MODE_VERBOSE ? 1 : 0;
    cgStartProgressCounters(&st->perfEnabled, &st->perfData);
}

void cgCleanupRestoreStatus(cgRestoreStatus* st)
{
    if (st == nullptr)
        return;
    // Nulls the timer pointers and clears perfEnabled, which is what makes repeated cleanup
    // possible. In verbose mode an event after the end event makes a new key timer, so the
    // driver's final call is still needed.
    cgReleaseProgress(&st->spinnerTimer, &st->keyTimer, &st->perfEnabled, &st->perfData);
}

int RestNotifyFunc(int event, RestNotifyInfo* info, void* data, int rc, u32 bytesLow, u32 bytesHigh,
                   double microseconds, u32 dataKind)
{
    auto* st = static_cast<cgRestoreStatus*>(data);
    // A signal asked the program to stop: the engine ends at once.
    if (kxStopRequested())
        return EVR_STOP;
    // The quit key; unlike the backup callback it does not ask for a terminal
    // on standard output. psKeyhit reads only a terminal in the foreground, so
    // piped dialogue replies are never taken for it.
    if (st->verbose == 1) {
        // Covers the first event, and also an event that comes after cleanup has set the pointer
        // to null.
        if (st->keyTimer == nullptr) {
            st->keyTimer = kxCreateTimer();
            kxStartTimer(st->keyTimer, CG_REST_KEY_FIRST_SECONDS);
        }
        char key = 0;
        // The order matters: the terminal is read only once the timer has run out. A key other
        // than Q is consumed here and has no effect.
        if (kxHasTimerPopped(st->keyTimer) && psKeyhit(&key) == 1 && isQuitKey(key)) {
            nlprintf(CG_MSG_QUIT_AGAIN);
            std::fflush(stdout);
            // The second Q confirms. With any other key the event is handled as usual and the
            // restore goes on.
            if (isQuitKey(psGetkey()))
                return EVR_STOP;
        }
    }
    // Joins the halves of the byte count, widening the high one first: high 1 and low 0 give
    // 4294967296.
    int reply = dispatch(st, event, info, rc, ((u64)bytesHigh << 32) | bytesLow, microseconds, dataKind);
    // A stop request may arrive while a dialogue waits for its reply, so it is checked again and
    // overrides the user's answer.
    return kxStopRequested() ? EVR_STOP : reply;
}
