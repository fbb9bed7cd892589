// Threads layer of the core, beside the mutex wrappers and thread identity
// calls of runtime/psmutex.h: conditions, thread creation and exit, the
// manager's own mutex records, thread-specific data with inheritance from
// the creating thread, the process anchor, the thread manager with its named
// threads and descriptors, the fatal-signal trap handler and the
// shutdown-signal wait.
//
// No deliverable starts the manager or creates the anchor; GAnchorP stays
// null in every program. A caller that does start threads through the
// manager must have switched the core to multithreaded mode
// (psSetThreadMode(1) before core start-up), because the tracked allocator
// and the other core locks do nothing in single-thread mode;
// thrd_BeginNamedThread refuses to start a thread otherwise. The manager's
// own mutexes and conditions are platform objects in either mode.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "runtime/bvttypes.h"
#include "runtime/psmutex.h"

// The id of no thread. Thread ids are integers on this platform and no
// thread has the id 0.
static_assert(std::is_integral_v<psThread_t>, "thread ids compare as integers");
constexpr psThread_t NULLTHREADID = 0;

// ---- Conditions ----

typedef pthread_cond_t psCondition_t;

// Mutex record of the manager: a platform mutex and the thread that holds
// it (NULLTHREADID when free). Made by pkCreateMutex, a tracked allocation.
struct pkMutex {
    pthread_mutex_t mutex;
    std::atomic<psThread_t> owner;
};

// Platform results (0 or an error number); failures write the error-log
// lines "Create condition failed: %d.\n" and "Signal condition failed: %d.\n".
int psCreateCondition(psCondition_t* cond);
int psSignalCondition(psCondition_t* cond);
int psDestroyCondition(psCondition_t* cond);
// Waits on the condition with the record's mutex, which the caller must
// hold (taken with pkAcquireMutex); afterwards the caller holds it again and
// is its recorded owner. A caller that does not hold it gets EPERM and the
// error-log line "Mutex not held on condition wait.\n", without waiting.
int psWaitCondition(psCondition_t* cond, pkMutex* record);

// ---- Manager mutexes ----

// New record, or null ("Create Mutex failed: %d.\n").
pkMutex* pkCreateMutex();
// Lock result; the caller becomes the owner. EINVAL writes
// "Acauire Mutex failed: invalid mutex.\n".
int pkAcquireMutex(pkMutex* record);
// Clears the owner and unlocks; the unlock result ("Release Mutex failed:
// %d.\n").
int pkReleaseMutex(pkMutex* record);
// Destroys the mutex ("Destroy Mutex failed: %d.\n") and frees the record.
void pkDestroyMutex(pkMutex* record);

// ---- Threads ----

// Attribute word of a thread request.
constexpr u32 THRD_ATTR_BOUND = 4;    // always set
constexpr u32 THRD_ATTR_DETACHED = 8; // nobody collects the result
constexpr u32 THRD_ATTR_DEFAULT = THRD_ATTR_BOUND | THRD_ATTR_DETACHED; // without an attribute
constexpr size_t THRD_STACK_SIZE = 0x100000; // 1 MiB per thread

struct ThreadDesc;

// What psThreadCreate starts. attr may be null (THRD_ATTR_DEFAULT).
struct psThreadRequest {
    void* (*start)(void*);
    void* arg;
    const u32* attr;
    ThreadDesc* desc; // its detached flag follows the attribute; may be null
};

// Starts the thread with a stack of THRD_STACK_SIZE. A detached thread's
// resources go back to the system when it ends; any other must be
// collected (thrd_returnResult does). Platform result.
int psThreadCreate(const psThreadRequest* request);
// out = attribute & THRD_ATTR_DETACHED; 0.
int psThread_attr_getdetachstate(const u32* attr, u32* out);
// Ends the calling thread after its thread-specific clean-ups.
[[noreturn]] void psThreadExit(int result);
// Sends SIGUSR1 to the thread, which ends it (see psTrapHandler). Platform
// result; a failure writes "pthread_kill argument invalid: %s\n".
int psThreadKill(psThread_t thread);
// 1 sends SIGTERM to this process (its result); other values only trace
// "Called with invalid signal (%d).\n" and give -1.
int psSignalProcess(int which);
// Sleeps for the seconds (the whole time, also when a signal interrupts).
void psThreadDelay(u32 seconds);

// ---- Thread-specific data ----

constexpr int TSD_MAX_KEYS = 10;
constexpr int TSD_MAX_THREADS = 40;

typedef void (*TSDCleanUpFn)(void* value);

// *key = the first free key of 0 to TSD_MAX_KEYS - 1 with its clean-up
// (may be null); 0, or -1 when none is free.
int pkTSD_key_create(int* key, TSDCleanUpFn cleanUp);
// Frees a key and clears its value in every slot without clean-ups (the
// manager's deletion uses it). 0, or -1 for a key not in use.
int pkTSD_key_delete(int key);
// Stores the caller's value, claiming a slot for the caller when it has
// none. 0; -1 for a key not in use or when all TSD_MAX_THREADS slots are
// taken. A slot is given back when its thread ends (also a thread the
// manager did not start), so a later thread that gets the same id does not
// see it.
int pkTSD_setspecific(int key, void* value);
// The caller's value, null when none.
void* pkTSD_getspecific(int key);
// The caller's value; when it is null, the caller is not slot 0 and the key
// is not key 0, that of the thread that created the caller, and so on up
// (the creator comes from the caller's descriptor under key 0, through the
// manager in anchor slot 0). Null for a thread without a slot.
void* pkTSD_getrelatedTSD(int key);
// The value of a slot; null for a key or slot out of range.
void* pkTSD_getGivenIndex(int key, int slot);
// Releases a tracked allocation (the clean-up of the manager's key 2).
void pkTSD_deleteTSD(void* value);
// For the caller's slot, keys 9 down to 0: each value with a clean-up is
// cleared and passed to it; then the slot is emptied and freed.
void pkTSD_callCleanUps();
// 1 when any slot is claimed, else 0.
int pkTSDscanTSD();
// The clean-ups of every slot as pkTSD_callCleanUps; the slots stay claimed.
void pkTSDfinalCleanUps();

// ---- Process anchor ----

constexpr u32 ANCHOR_SLOTS = 64;
constexpr u32 ANCHOR_THREAD_MGR = 0; // the slot of the thread manager

struct MainAnchor {
    int (*anchorStore)(MainAnchor* anchor, void* pointer, u32 slot);
    void* (*anchorGet)(MainAnchor* anchor, u32 slot);
    void* unused;
    void** slots; // points at slotStore
    void* slotStore[ANCHOR_SLOTS];
};

// Null until new_MainAnchor runs (no deliverable calls it).
extern MainAnchor* GAnchorP;

// New anchor with every slot cleared; sets GAnchorP. Null when memory runs out.
MainAnchor* new_MainAnchor();
// Frees the anchor; GAnchorP is cleared when it pointed at it.
void delete_MainAnchor(MainAnchor* anchor);
// 0, or -1 for slot ANCHOR_SLOTS and up (nothing stored).
int anchorStore(MainAnchor* anchor, void* pointer, u32 slot);
// The slot's pointer; null for slot ANCHOR_SLOTS and up.
void* anchorGet(MainAnchor* anchor, u32 slot);

// ---- Thread manager ----

constexpr int THRD_MGR_KEYS = 7;       // key index 0 descriptor, 1 option object, 2 tracked allocation
constexpr int THRD_KEY_DESC = 0;
constexpr int THRD_KEY_OPTIONS = 1;
constexpr int THRD_KEY_ALLOC = 2;
constexpr int THRD_MAX_RUNNING = TSD_MAX_THREADS; // the first thread included
constexpr int THRD_MAX_SPARE = 8;      // released descriptors kept for reuse
constexpr int THRD_TABLE_GROWTH = 20;  // index table entries added at a time
constexpr size_t THRD_NAME_SIZE = 32;  // characters of a thread's name

typedef int (*thrdStartFn)(void* arg);
typedef void (*thrdCleanUpFn)(void* arg);

// Index table entries: a descriptor's address, or one of these.
constexpr intptr_t THRD_ENTRY_FREE = 0;
constexpr intptr_t THRD_ENTRY_CLAIMED = -1;

struct ThreadMgrObject;

// A thread's descriptor. Kept by the manager; a descriptor released while
// fewer than THRD_MAX_SPARE are spare is reused.
struct ThreadDesc {
    int tableIndex;
    std::atomic<int> creatorIndex;  // -1: none (the first thread)
    std::atomic<psThread_t> threadId;
    int result;
    int joinerWaiting;
    int finished;
    int detached;
    psCondition_t cond;             // signalled when the thread finishes
    ThreadDesc* nextSpare;
    thrdCleanUpFn cleanUp;          // thrdRegisterCleanUp; runs on release
    void* cleanUpArg;
    ThreadMgrObject* mgr;
    char name[THRD_NAME_SIZE + 1];
};

struct ThreadSignalSets {
    sigset_t trap;
    sigset_t shutdown;
};

struct ThreadIndexTable {
    pthread_mutex_t mutex;
    int count;                // entries allocated
    intptr_t* entries;        // tracked allocation
};

struct ThreadMgrObject {
    /* 0 */ int (*thrd_BeginNamedThread)(ThreadMgrObject* mgr, thrdStartFn fn, void* arg, const u32* attr,
                                         const char* name, int* tableIndex);
    /* 1 */ void (*thrd_FinishThread)(ThreadMgrObject* mgr, int result);
    /* 2 */ int (*thrd_setTSD)(ThreadMgrObject* mgr, int keyIndex, void* value);
    /* 3 */ void* (*thrd_returnTSD)(ThreadMgrObject* mgr, int keyIndex);
    /* 4 */ void* (*thrd_TSDgivenIndex)(ThreadMgrObject* mgr, int keyIndex, int slot);
    /* 5 */ int (*thrd_matchString)(ThreadMgrObject* mgr, int keyIndex, const char* text);
    /* 6 */ void (*thrd_removeTSDdata)(ThreadMgrObject* mgr, int keyIndex);
    /* 7 */ const char* (*thrd_returnThreadName)(ThreadMgrObject* mgr);
    /* 8 */ int (*thrd_getTable_id)(ThreadMgrObject* mgr);
    /* 9 */ int (*thrd_returnResult)(ThreadMgrObject* mgr, int tableIndex, int* result);
    /* 10 */ void (*thrd_setResult)(ThreadMgrObject* mgr, int result);
    /* 11 */ int (*thrd_WaitforShutdown)(ThreadMgrObject* mgr);
    /* 12 */ void (*thrdExitAllThreads)(ThreadMgrObject* mgr);
    /* 13 */ int (*thrdRegisterCleanUp)(ThreadMgrObject* mgr, thrdCleanUpFn fn, void* arg);

    ThreadSignalSets signals;
    int keys[THRD_MGR_KEYS];
    pkMutex* mutex;
    int running;
    int finishedCount;
    ThreadDesc* spare;
    int spareCount;
    ThreadIndexTable table;
};

// cleanUps: the clean-ups of the seven keys; entries 0 to 2 are replaced by
// the manager's own (descriptor, option object, tracked allocation), 3 to 6
// are the caller's (null entries allowed; a null array means none). The
// calling thread gets a descriptor named "main", and the signals are set up
// (psSetupSignals). Null on any failure, with nothing left behind. The
// caller puts the manager into anchor slot 0 when threads should inherit
// data through it.
ThreadMgrObject* new_ThreadMgrObject(const TSDCleanUpFn* cleanUps);
// Releases every descriptor, the keys, the mutexes and the manager (and
// clears anchor slot 0 when it holds it). Threads it started must have
// ended. Null is ignored.
void delete_ThreadMgrObject(ThreadMgrObject* mgr);

// The operations of the table above:
// Starts fn(arg) on a new thread named name (its first THRD_NAME_SIZE
// characters). *tableIndex (when given) receives the new thread's index,
// which thrd_returnResult takes. 0, -1 with THRD_MAX_RUNNING threads
// running or in single-thread mode, or the platform's result.
int thrd_BeginNamedThread(ThreadMgrObject* mgr, thrdStartFn fn, void* arg, const u32* attr, const char* name,
                          int* tableIndex);
// Ends the calling thread with its result, which a collector gets through
// thrd_returnResult; the threads it created get its creator as theirs.
[[noreturn]] void thrd_FinishThread(ThreadMgrObject* mgr, int result);
int thrd_setTSD(ThreadMgrObject* mgr, int keyIndex, void* value);     // pkTSD_setspecific
void* thrd_returnTSD(ThreadMgrObject* mgr, int keyIndex);              // pkTSD_getrelatedTSD
void* thrd_TSDgivenIndex(ThreadMgrObject* mgr, int keyIndex, int slot); // pkTSD_getGivenIndex
// The first slot whose value for the key is a text equal to text; 0 when none.
int thrd_matchString(ThreadMgrObject* mgr, int keyIndex, const char* text);
// Clears the caller's value for the key, passing it to the key's clean-up.
void thrd_removeTSDdata(ThreadMgrObject* mgr, int keyIndex);
// The caller's name, "unknown" for a thread without a descriptor.
const char* thrd_returnThreadName(ThreadMgrObject* mgr);
// The caller's table index, -1 without a descriptor.
int thrd_getTable_id(ThreadMgrObject* mgr);
// Waits until the thread of that index (not detached) has ended, gives its
// result word and releases its descriptor. 0, or -1 for an index that holds
// no collectable thread.
int thrd_returnResult(ThreadMgrObject* mgr, int tableIndex, int* result);
// Sets the caller's result word (what its collector gets if the thread ends
// other than through thrd_FinishThread).
void thrd_setResult(ThreadMgrObject* mgr, int result);
int thrd_WaitforShutdown(ThreadMgrObject* mgr);                        // psWaitShutdown
// SIGUSR1 to every other thread of the index table.
void thrdExitAllThreads(ThreadMgrObject* mgr);
// A clean-up for the caller's descriptor, run when the descriptor is
// released. 0, or -1 without a descriptor.
int thrdRegisterCleanUp(ThreadMgrObject* mgr, thrdCleanUpFn fn, void* arg);

// ---- Signals ----

// Ignores SIGPIPE, fills the trap and shutdown sets and installs
// psTrapHandler for each trap signal. 0, or -1 ("Unable to establish handler
// for trap %d.\n"). Remembers the error log's name for the trap handler.
int psSetupSignals(ThreadSignalSets* sets);
// Waits for one signal of the shutdown set (blocked for the caller while it
// waits). 0, or -1 when the wait fails.
int psWaitShutdown(ThreadSignalSets* sets);
// The trap handler; async-signal-safe (no allocation, no lock). SIGUSR1 ends
// the calling thread at its next cancellation point; any other signal writes
// "%s thread, fatal error, signal %d\n" to the error log and aborts.
void psTrapHandler(int sig);
// SIGABRT to its default action, then abort.
[[noreturn]] void psAbort();
// Does nothing.
void psSignalInit();
