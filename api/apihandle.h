// Handles of the programming interface: the registry of open handles (a
// doubly linked list of Anchor records, each owning one SessionBlock), the
// call-order state machine that decides which call may follow which on a
// handle, the entry and exit trace lines every handle call writes, and the
// constants of the records that several call families share with the
// application (the records themselves are the public header's).
//
// Locking: only the list is locked (anchor_mutex, a core mutex, so real only
// after the set-up declared the application multi-threaded). A handle's
// SessionBlock is not locked: each handle is used by one thread at a time.
#pragma once

#include <signal.h>

#include <cstddef>

#include "api/torvik.h"
#include "runtime/bvtmem.h"
#include "runtime/bvttypes.h"
#include "runtime/psmutex.h"

struct SessionObject;
struct CorrSTable;
struct optionObject;
// Records of the call families, defined by their own modules.
struct LastBind;  // the last bvtBindMC's record
struct GetInfo;   // an open get
struct SendInfo;  // the object being sent
struct QueryInfo; // the query state
struct TxnInfo;   // an open transaction

// ---- Return codes of this layer ----
constexpr int API_RC_BAD_HANDLE = 2014;      // unknown or ended handle
constexpr int API_RC_BAD_SEQUENCE = 2041;    // call out of order, no state row, set-up rule broken
constexpr int API_RC_BAD_VERSION = 2065;     // unknown record version
constexpr int API_RC_NOTHING_PENDING = 115;  // anFinishStateMachine with no pending state
// 109 (RC_INVALID_PARM) for a null anchor, 102 (RC_NO_MEMORY) without memory.

// ---- Records the application's program sees ----
// ObjectName, ObjectId, DataBlk and BvtDate with the two date conversions
// are the public header's (api/torvik.h).
constexpr size_t API_FS_SIZE = BVT_FS_SIZE; // file-space name, at most 1,024 characters
constexpr size_t API_HL_SIZE = BVT_HL_SIZE; // high-level name, at most 1,024 characters
constexpr size_t API_LL_SIZE = BVT_LL_SIZE; // low-level name, at most 256 characters
constexpr u8 API_OBJ_FILE = BVT_OBJ_FILE;
constexpr u8 API_OBJ_DIRECTORY = BVT_OBJ_DIRECTORY;
constexpr u8 API_OBJ_ANY = BVT_OBJ_ANY;
constexpr u16 DATABLK_VERSION = BVT_DATABLK_VERSION;
constexpr size_t API_WIRE_DATE_SIZE = 7;

// Frees a tracked block that may be absent (the tracked allocator reports
// a null one).
#define AN_FREE(p)                                                                                                    \
    do {                                                                                                              \
        if ((p) != nullptr)                                                                                           \
            BVT_FREE(p);                                                                                              \
    } while (0)

// ---- Call-order states and events ----

enum apiState : u16 {
    stNone = 0, // pending: nothing
    stTerminated = 1,
    stGetData = 2,
    stGetDataBound = 3,
    stGetObj = 4,
    stGetObjBound = 5,
    stQuery = 6,
    stQueryBound = 7,
    stSendObj = 8,
    stIdle = 9,
    stBound = 10,
    stTxn = 11,
    stTxnBound = 12,
    stPasswordExpired = 13,
};

// The event each call hands to anRunStateMachine. 17 and 23 stand in the
// table but no call raises them; 16 and 27 are not used.
enum apiEvent : u16 {
    evBeginGetData = 1,
    evBeginQuery = 2,
    evBeginTxn = 3,
    evBindMC = 4,
    evChangePW = 5,
    evDeleteFS = 6,
    evDeleteObj = 7,
    evEndGetData = 8,
    evEndGetObj = 9,
    evEndQuery = 10,
    evEndSendObj = 11,
    evEndTxnCommit = 12,
    evGetData = 13,
    evGetNextQObj = 14,
    evGetObj = 15,
    evNoCall17 = 17,
    evRegisterFS = 18,
    evSendData = 19,
    evSendObj = 20,
    evTerminate = 21,
    evUpdateFS = 22,
    evNoCall23 = 23,
    evEndTxnAbort = 24,
    evUpdateObj = 25,
    evLogEvent = 26,
    evQuerySessOptions = 28,
    evSetAccess = 29,
    evQueryAccess = 30,
    evDeleteAccess = 31,
};

// One row of the call-order table: in state, event leads to nextState.
struct sTableRow {
    u16 state;
    u16 event;
    u16 nextState;
};
static_assert(sizeof(sTableRow) == 6, "rows of three u16");

constexpr u16 STABLE_END = 0xFFFF;     // all three fields of the end row
constexpr size_t STABLE_ROWS = 80;     // 79 rows and the end row
// Rows of one state stand together; the end row closes the table.
extern const sTableRow sTable[STABLE_ROWS];

// ---- The handle registry ----

constexpr u32 AN_ANCHOR_MAGIC = 0x22222222;
constexpr u32 AN_SESSBLOCK_MAGIC = 0x11111111;
constexpr size_t AN_PASSWORD_SIZE = 65; // password copy: at most 64 characters

// One per open handle; created zeroed by anCreateAnchor, freed by
// anDeleteAnchor with everything its SessionBlock owns.
struct SessionBlock {
    u32 magic;         // AN_SESSBLOCK_MAGIC
    u16 state;         // current call-order state (stIdle at creation)
    u16 pendingState;  // stNone, or the state a successful call commits
    // AN_PASSWORD_SIZE bytes, null when bvtInit got no password. Its layout
    // is the login replies' apiLoginAnchor, so the session's client-use
    // pointer may point at it.
    char* password;
    sigset_t savedSigMask;          // while the session runs through the trusted agent
    struct sigaction savedSigcld;   // the SIGCHLD action saved at the same time
    SessionObject* sess;            // the handle's server session
    CorrSTable* fsTable;            // the node's file spaces on the server
    LastBind* lastBind;
    GetInfo* getInfo;
    SendInfo* sendInfo;
    QueryInfo* queryInfo;
    // Single-thread mode: the process's optionObjectP; multi-thread mode:
    // the handle's own object (freed with the handle).
    optionObject* options;
    TxnInfo* txnInfo;   // not freed with the handle: the caller ends the transaction first
    void* workBuffer;   // tracked block (the access-rule array of a query)
};

struct Anchor {
    u32 magic;   // AN_ANCHOR_MAGIC while valid
    u32 handle;  // the number the application holds
    SessionBlock* sessBlock;
    Anchor* next;
    Anchor* prev;
};

// Head of the list of open handles (null when none); new ones join at the tail.
extern Anchor* globalAnchor;
extern psMutex_t anchor_mutex;

// Releasers of the family records a SessionBlock may hold. Each family sets
// its member; anDeleteAnchor calls it for a record that is present and then
// clears the pointer. A member left null frees the record alone (a tracked
// block that owns nothing).
struct anRecordOps {
    void (*freeQueryInfo)(QueryInfo* q);
    void (*freeLastBind)(LastBind* b);
    void (*freeGetInfo)(GetInfo* g);
    void (*freeSendInfo)(SendInfo* s);
};
extern anRecordOps anRecordRelease;

// Create and destroy anchor_mutex (process set-up and final tear-down).
// The mutex wrapper's result.
int anMutexInit();
int anMutexDestroy();

// New handle in state stIdle, linked at the tail; *out receives it. 0;
// 2041 when a handle is open and the process is single-threaded (nothing
// created); 102 without memory (the list unchanged). The number is the
// tail's plus one (1 for an empty list), never one that is in use.
int anCreateAnchor(Anchor** out);
// 0 with the handle's anchor in *out; 2014 for a number not open.
int anFindAnchor(u32 handle, Anchor** out);
// Unlinks the handle and frees its anchor and SessionBlock with what the
// block owns (password, query, session, file-space table, last bind, get,
// send, work buffer, the handle's own option object), in that order. The
// TxnInfo is left to the caller. 0, or anFindAnchor's rc.
int anDeleteAnchor(u32 handle);

// 0 when event is allowed in the handle's current state: the next state is
// then pending, the current one unchanged. 109 for a null anchor, 2041 when
// the state has no rows or the event is not allowed.
int anRunStateMachine(Anchor* anchor, u16 event);
// Commits the pending state. 0; 109 for a null anchor, 115 when nothing is
// pending.
int anFinishStateMachine(Anchor* anchor);

// ---- The common shape of a handle call ----

constexpr size_t AN_TRACE_LINE_SIZE = 1025;

// The entry hook of the set-up, init, option, message and terminate calls;
// nothing on this platform forbids an entry: 0.
int psIsEntryAllowed(int entering);

// Entry trace: when traceClass is on, formats the line (the call's name,
// " ENTRY: bvtHandle=%d", the call's arguments and a newline, all in fmt)
// into a tracked buffer of AN_TRACE_LINE_SIZE bytes and traces it at the
// caller's position. 0; when the buffer cannot be had, traces callName's
// exit line with 102 and returns 102.
int anTraceEntry(const char* srcFile, int line, int traceClass, const char* callName, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Exit trace "<callName> EXIT: rc = >rc<." under the API class; returns rc.
int anTraceExit(const char* srcFile, int line, const char* callName, int rc);
