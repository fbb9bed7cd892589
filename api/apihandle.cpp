// Handles of the programming interface: the list of open handles under
// anchor_mutex, the call-order table and its state machine, the entry and
// exit trace lines of the handle calls, and the exported date conversions.
#include "api/apihandle.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "api/apilogin.h"
#include "filesys/ctable.h"
#include "protocol/session.h"
#include "runtime/bvtmem.h"
#include "runtime/optobj.h"
#include "runtime/trace.h"
#include "runtime/util.h"

// The login replies are read through an apiLoginAnchor laid over the password buffer, so both must
// have the same size. If either changes alone, the build stops here instead of one view running
// past the other's end.
static_assert(sizeof(apiLoginAnchor) == AN_PASSWORD_SIZE,
              "the password copy serves as the login replies' record");

Anchor* globalAnchor = nullptr;
// The static initializer makes the mutex usable from program start, before anMutexInit has run.
psMutex_t anchor_mutex = PTHREAD_MUTEX_INITIALIZER;
// All members start null, so until a family registers its releaser, freeSessionBlock returns that
// family's record with a plain BVT_FREE. A record that owns further memory needs its releaser set
// before a handle can hold one.
anRecordOps anRecordRelease = {};

// anRunStateMachine finds the first row of a state and stops at the first row of another, so a row
// placed outside its state's group would never be seen. The Bound twins remember that a bind has
// happened: evEndQuery leads from stQuery to stIdle, but from stQueryBound to stBound. A send runs
// stIdle, stTxn, stTxnBound, stSendObj, back to stTxnBound with evEndSendObj, then stBound on
// commit. stTerminated has no rows, so every event after evTerminate is refused. A row added or
// removed also changes STABLE_ROWS.
const sTableRow sTable[STABLE_ROWS] = {
    {stIdle, evBeginTxn, stTxn},
    {stIdle, evTerminate, stTerminated},
    {stIdle, evNoCall17, stIdle},
    {stIdle, evRegisterFS, stIdle},
    {stIdle, evDeleteFS, stIdle},
    {stIdle, evUpdateFS, stIdle},
    {stIdle, evChangePW, stIdle},
    {stIdle, evBindMC, stBound},
    {stIdle, evBeginGetData, stGetData},
    {stIdle, evBeginQuery, stQuery},
    {stIdle, evNoCall23, stIdle},
    {stIdle, evLogEvent, stIdle},
    {stIdle, evQuerySessOptions, stIdle},
    {stIdle, evSetAccess, stIdle},
    {stIdle, evQueryAccess, stIdle},
    {stIdle, evDeleteAccess, stIdle},

    {stBound, evBeginTxn, stTxnBound},
    {stBound, evTerminate, stTerminated},
    {stBound, evNoCall17, stBound},
    {stBound, evRegisterFS, stBound},
    {stBound, evDeleteFS, stBound},
    {stBound, evUpdateFS, stBound},
    {stBound, evChangePW, stBound},
    {stBound, evBindMC, stBound},
    {stBound, evBeginGetData, stGetDataBound},
    {stBound, evBeginQuery, stQueryBound},
    {stBound, evNoCall23, stBound},
    {stBound, evLogEvent, stBound},
    {stBound, evQuerySessOptions, stBound},
    {stBound, evSetAccess, stBound},
    {stBound, evQueryAccess, stBound},
    {stBound, evDeleteAccess, stBound},

    {stTxn, evBindMC, stTxnBound},
    {stTxn, evEndTxnCommit, stIdle},
    {stTxn, evDeleteObj, stTxn},
    {stTxn, evTerminate, stTerminated},
    {stTxn, evNoCall23, stTxn},
    {stTxn, evEndTxnAbort, stIdle},

    {stTxnBound, evBindMC, stTxnBound},
    {stTxnBound, evDeleteObj, stTxnBound},
    {stTxnBound, evSendObj, stSendObj},
    {stTxnBound, evUpdateObj, stTxnBound},
    {stTxnBound, evEndTxnCommit, stBound},
    {stTxnBound, evEndTxnAbort, stBound},
    {stTxnBound, evTerminate, stTerminated},
    {stTxnBound, evNoCall23, stTxnBound},

    {stSendObj, evSendData, stSendObj},
    {stSendObj, evEndSendObj, stTxnBound},
    {stSendObj, evEndTxnAbort, stIdle},
    {stSendObj, evTerminate, stTerminated},
    {stSendObj, evNoCall23, stSendObj},

    {stGetData, evGetObj, stGetObj},
    {stGetData, evEndGetData, stIdle},
    {stGetData, evTerminate, stTerminated},
    {stGetData, evNoCall23, stGetData},

    {stGetDataBound, evGetObj, stGetObjBound},
    {stGetDataBound, evEndGetData, stBound},
    {stGetDataBound, evTerminate, stTerminated},
    {stGetDataBound, evNoCall23, stGetDataBound},

    {stGetObj, evGetData, stGetObj},
    {stGetObj, evEndGetObj, stGetData},
    {stGetObj, evEndGetData, stIdle},
    {stGetObj, evTerminate, stTerminated},
    {stGetObj, evNoCall23, stGetObj},

    {stGetObjBound, evGetData, stGetObjBound},
    {stGetObjBound, evEndGetObj, stGetDataBound},
    {stGetObjBound, evEndGetData, stBound},
    {stGetObjBound, evTerminate, stTerminated},
    {stGetObjBound, evNoCall23, stGetObjBound},

    {stQuery, evGetNextQObj, stQuery},
    {stQuery, evEndQuery, stIdle},
    {stQuery, evTerminate, stTerminated},
    {stQuery, evNoCall23, stQuery},

    {stQueryBound, evGetNextQObj, stQueryBound},
    {stQueryBound, evEndQuery, stBound},
    {stQueryBound, evTerminate, stTerminated},
    {stQueryBound, evNoCall23, stQueryBound},

    {stPasswordExpired, evChangePW, stIdle},
    {stPasswordExpired, evTerminate, stTerminated},

    {STABLE_END, STABLE_END, STABLE_END},
};

int anMutexInit() { return psMutexInit(&anchor_mutex, nullptr); }
int anMutexDestroy() { return psMutexDestroy(&anchor_mutex); }

namespace {

// The list's anchor with the number; anchor_mutex held by the caller.
Anchor* findLocked(u32 handle)
{
    for (Anchor* a = globalAnchor; a != nullptr; a = a->next)
        if (a->handle == handle)
            return a;
    return nullptr;
}

// The open handle with the number, or null (traced under API: not found,
// or a record whose magic is gone); anchor_mutex held by the caller.
Anchor* findValidLocked(u32 handle)
{
    Anchor* a = findLocked(handle);
    if (a == nullptr) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "anFindAnchor: Anchor not found. handle = %lu.\n", static_cast<unsigned long>(handle));
        return nullptr;
    }
    // A record with the wrong magic is treated like an unknown number, so callers return 2014 in
    // both cases and anDeleteAnchor leaves such a record linked.
    if (a->magic != AN_ANCHOR_MAGIC) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "anFindAnchor: Anchor's magic number does not match. magic = %lu.\n",
                     static_cast<unsigned long>(a->magic));
        return nullptr;
    }
    return a;
}

// Number for a new tail: the tail's plus one, as the application expects.
// Numbers grow along the list, so that one is free until the 32-bit count
// wraps; from then on the next free number after it is taken (0 is never
// a handle).
u32 nextHandleLocked(const Anchor* tail)
{
    // An empty list restarts the numbering, so a handle opened after all others have ended is 1
    // again.
    if (tail == nullptr)
        return 1;
    u32 n = tail->handle;
    // With a tail of 7 the first try is 8. With a tail of 4294967295 the increment gives 0, which
    // becomes 1; if handle 1 is still open, the search goes on to 2. The loop ends only on a
    // number that no listed anchor holds, so the caller must keep the lock until the new anchor is
    // linked.
    do {
        ++n;
        if (n == 0)
            n = 1;
    } while (findLocked(n) != nullptr);
    return n;
}

// Frees what the block owns, in the order callers rely on, then the block.
void freeSessionBlock(SessionBlock* sb)
{
    if (sb->password != nullptr) {
        // The password never outlives the handle in memory that is reused.
        utWipe(sb->password, AN_PASSWORD_SIZE);
        BVT_FREE(sb->password);
        sb->password = nullptr;
    }
    if (sb->queryInfo != nullptr) {
        // The same pattern serves the four family records: a registered releaser must free the
        // record itself as well as its contents, since no BVT_FREE follows it.
        if (anRecordRelease.freeQueryInfo != nullptr)
            anRecordRelease.freeQueryInfo(sb->queryInfo);
        else
            BVT_FREE(sb->queryInfo);
        sb->queryInfo = nullptr;
    }
    if (sb->sess != nullptr) {
        delete_SessionObject(sb->sess);
        sb->sess = nullptr;
    }
    if (sb->fsTable != nullptr) {
        delete_CorrSTable(sb->fsTable);
        sb->fsTable = nullptr;
    }
    if (sb->lastBind != nullptr) {
        if (anRecordRelease.freeLastBind != nullptr)
            anRecordRelease.freeLastBind(sb->lastBind);
        else
            BVT_FREE(sb->lastBind);
        sb->lastBind = nullptr;
    }
    if (sb->getInfo != nullptr) {
        if (anRecordRelease.freeGetInfo != nullptr)
            anRecordRelease.freeGetInfo(sb->getInfo);
        else
            BVT_FREE(sb->getInfo);
        sb->getInfo = nullptr;
    }
    if (sb->sendInfo != nullptr) {
        if (anRecordRelease.freeSendInfo != nullptr)
            anRecordRelease.freeSendInfo(sb->sendInfo);
        else
            BVT_FREE(sb->sendInfo);
        sb->sendInfo = nullptr;
    }
    if (sb->workBuffer != nullptr) {
        BVT_FREE(sb->workBuffer);
        sb->workBuffer = nullptr;
    }
    // Only a handle's own object goes; the process's object stays (in
    // single-thread mode the block points at optionObjectP).
    if (sb->options != nullptr && sb->options != optionObjectP)
        delete_optionObject(sb->options);
    sb->options = nullptr;
    sb->magic = 0;
    BVT_FREE(sb);
}

} // namespace

int anCreateAnchor(Anchor** out)
{
    // The lock is held from the single-thread test to the linking, so two threads cannot pick the
    // same tail or the same number.
    psMutexLock(&anchor_mutex);
    // In single-thread mode one handle may be open at a time; once it is deleted the list is empty
    // and a new one can be created.
    if (globalAnchor != nullptr && bIsSingleThread) {
        psMutexUnlock(&anchor_mutex);
        return API_RC_BAD_SEQUENCE;
    }
    Anchor* tail = globalAnchor;
    while (tail != nullptr && tail->next != nullptr)
        tail = tail->next;

    // Both blocks are allocated before the list is touched, so a failure only has to free
    // whichever one was obtained. The zeroed memory also gives freeSessionBlock the null pointers
    // it tests for.
    auto* anchor = static_cast<Anchor*>(BVT_CALLOC(1, sizeof(Anchor)));
    auto* sb = static_cast<SessionBlock*>(BVT_CALLOC(1, sizeof(SessionBlock)));
    if (anchor == nullptr || sb == nullptr) {
        if (anchor != nullptr)
            BVT_FREE(anchor);
        if (sb != nullptr)
            BVT_FREE(sb);
        psMutexUnlock(&anchor_mutex);
        return RC_NO_MEMORY;
    }

    anchor->handle = nextHandleLocked(tail);
    anchor->prev = tail;
    if (tail != nullptr)
        tail->next = anchor;
    else
        globalAnchor = anchor;
    anchor->magic = AN_ANCHOR_MAGIC;

    sb->magic = AN_SESSBLOCK_MAGIC;
    sb->state = stIdle;
    sb->pendingState = stNone;
    anchor->sessBlock = sb;

    *out = anchor;
    psMutexUnlock(&anchor_mutex);
    return 0;
}

// The lock covers the search, not the later use of the anchor. The pointer stays good until
// anDeleteAnchor runs for the same number, which is why a handle belongs to one thread at a time.
// On 2014, *out is left unwritten.
int anFindAnchor(u32 handle, Anchor** out)
{
    psMutexLock(&anchor_mutex);
    Anchor* a = findValidLocked(handle);
    psMutexUnlock(&anchor_mutex);
    if (a == nullptr)
        return API_RC_BAD_HANDLE;
    *out = a;
    return 0;
}

int anDeleteAnchor(u32 handle)
{
    // Found and unlinked in one hold of the lock, so two threads ending the
    // same handle cannot both free it. The block is freed after the lock:
    // ending the session (which may talk to the server) never holds up the
    // other handles, and an unlinked anchor is reachable by no one else.
    psMutexLock(&anchor_mutex);
    Anchor* anchor = findValidLocked(handle);
    if (anchor == nullptr) {
        psMutexUnlock(&anchor_mutex);
        return API_RC_BAD_HANDLE;
    }
    // No predecessor means the anchor is the head, so globalAnchor moves to the next one, or to
    // null when this was the last handle.
    if (anchor->prev == nullptr) {
        globalAnchor = anchor->next;
        if (anchor->next != nullptr)
            anchor->next->prev = nullptr;
    } else {
        anchor->prev->next = anchor->next;
        if (anchor->next != nullptr)
            anchor->next->prev = anchor->prev;
    }
    anchor->next = anchor->prev = nullptr;
    psMutexUnlock(&anchor_mutex);

    if (anchor->sessBlock != nullptr) {
        freeSessionBlock(anchor->sessBlock);
        anchor->sessBlock = nullptr;
    }
    if (Trace[TR_API])
        trPrintf(TR_POS, "anDeleteAnchor: Free the space for myAnchor handle is %d\n", static_cast<int>(handle));
    anchor->magic = 0;
    BVT_FREE(anchor);
    return 0;
}

// Only pendingState is written here; the call itself still has to succeed. In stIdle, evBindMC
// sets stBound as pending while the state stays stIdle, and anFinishStateMachine commits it. A
// call that fails skips the commit and the handle stays where it was. A refused event leaves
// pendingState as it was, so the commit must not follow a refusal.
int anRunStateMachine(Anchor* anchor, u16 event)
{
    if (anchor == nullptr || anchor->sessBlock == nullptr) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "anRunStateMachine: Anchor is NULL\n");
        return RC_INVALID_PARM;
    }
    SessionBlock* sb = anchor->sessBlock;
    size_t row = 0;
    // The end row's test comes first, so a state without rows, such as stTerminated, stops at the
    // table's end and gives 2041.
    while (sTable[row].state != STABLE_END && sTable[row].state != sb->state)
        ++row;
    if (sTable[row].state == STABLE_END) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "anRunStateMachine: Session may not be initialized\n");
        return API_RC_BAD_SEQUENCE;
    }
    // No bound is needed: the end row's state differs from any state that got this far.
    for (; sTable[row].state == sb->state; ++row) {
        if (sTable[row].event == event) {
            sb->pendingState = sTable[row].nextState;
            return 0;
        }
    }
    if (Trace[TR_API])
        trPrintf(TR_POS, "anRunStateMachine: Bad sequence call, event = %d, state = %d.\n", static_cast<int>(event),
                 static_cast<int>(sb->state));
    return API_RC_BAD_SEQUENCE;
}

int anFinishStateMachine(Anchor* anchor)
{
    if (anchor == nullptr || anchor->sessBlock == nullptr) {
        if (Trace[TR_API])
            trPrintf(TR_POS, "anFinishStateMachine: Anchor is NULL\n");
        return RC_INVALID_PARM;
    }
    SessionBlock* sb = anchor->sessBlock;
    if (sb->pendingState == stNone)
        return API_RC_NOTHING_PENDING;
    sb->state = sb->pendingState;
    // Clearing the pending state makes each commit count once; a second call without a new event
    // gives 115.
    sb->pendingState = stNone;
    return 0;
}

int psIsEntryAllowed(int) { return 0; }

int anTraceEntry(const char* srcFile, int line, int traceClass, const char* callName, const char* fmt, ...)
{
    // The class is range-checked before it indexes Trace, and with tracing off the call costs no
    // allocation.
    if (traceClass < 0 || traceClass >= TR_CLASS_COUNT || !Trace[traceClass])
        return 0;
    auto* text = static_cast<char*>(BVT_MALLOC(AN_TRACE_LINE_SIZE));
    if (text == nullptr) {
        // The caller gives up on 102, so its exit line is written here to keep the trace complete.
        trPrintf(srcFile, line, "%s EXIT: rc = >%d<.\n", callName, RC_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    va_list ap;
    va_start(ap, fmt);
    // Longer lines are cut to 1,024 characters plus the terminator, which also drops the newline
    // at their end.
    std::vsnprintf(text, AN_TRACE_LINE_SIZE, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in an object name is not taken as a
    // format.
    trPrintf(srcFile, line, "%s", text);
    BVT_FREE(text);
    return 0;
}

// Handing rc back lets a caller trace and return in one statement.
int anTraceExit(const char* srcFile, int line, const char* callName, int rc)
{
    if (Trace[TR_API])
        trPrintf(srcFile, line, "%s EXIT: rc = >%d<.\n", callName, rc);
    return rc;
}

// The wire form is 7 bytes: the year in bytes 0 and 1, then one byte each for month, day, hour,
// minute and second. Values are copied without a range check, so the caller must supply all 7
// bytes and judge the date itself.
extern "C" void Date2BvtDate(BvtDate* out, const u8* wire)
{
    out->year = GetTwo(wire);
    out->month = wire[2];
    out->day = wire[3];
    out->hour = wire[4];
    out->minute = wire[5];
    out->second = wire[6];
}

// Writes the same layout back, so wire must have room for API_WIRE_DATE_SIZE bytes; a date read by
// Date2BvtDate keeps its field positions.
extern "C" void BvtDate2Date(u8* wire, const BvtDate* in)
{
    SetTwo(wire, in->year);
    wire[2] = in->month;
    wire[3] = in->day;
    wire[4] = in->hour;
    wire[5] = in->minute;
    wire[6] = in->second;
}
