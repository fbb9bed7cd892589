// Threads layer of the core: conditions, thread creation and exit, the
// manager's mutex records, thread-specific data, the process anchor, the
// thread manager and the trap and shutdown signals. No deliverable starts
// the manager; see runtime/psthread.h for what callers may rely on.
//
// Thread-specific data is a fixed table of TSD_MAX_KEYS keys by
// TSD_MAX_THREADS slots, one slot per thread, so that one thread may read
// another's values (inheritance from the creator, thrd_matchString, the
// final clean-ups). Its cells are atomics: slots are claimed without a lock
// by a compare-and-swap on the slot's thread id, and a reader of another
// thread's slot never tears a value. A platform key remembers each thread's
// slot, and its destructor gives the slot back when the thread ends.
//
// A thread ends through SIGUSR1 by deferred cancellation: the trap handler
// only marks the thread cancelled (an atomic flag, nothing more), and the
// thread ends at its next cancellation point (a blocking call), unwinding
// through startThread, which does the manager's end-of-thread work then.
#include "runtime/psthread.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "runtime/bvtmem.h"
#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "runtime/optfile.h"
#include "runtime/trace.h"

MainAnchor* GAnchorP = nullptr;

// ---- Conditions ----

int psCreateCondition(psCondition_t* cond)
{
    int rc = pthread_cond_init(cond, nullptr);
    if (rc != 0)
        trLogPrintf(TR_POS, TR_THREAD, "Create condition failed: %d.\n", rc);
    return rc;
}

int psSignalCondition(psCondition_t* cond)
{
    int rc = pthread_cond_signal(cond);
    if (rc != 0)
        trLogPrintf(TR_POS, TR_THREAD, "Signal condition failed: %d.\n", rc);
    return rc;
}

int psDestroyCondition(psCondition_t* cond) { return pthread_cond_destroy(cond); }

int psWaitCondition(psCondition_t* cond, pkMutex* record)
{
    psThread_t self = psThreadSelf();
    if (!psThreadEqual(record->owner.load(), self)) {
        // Waiting with a mutex the caller does not hold is undefined on the
        // platform: refuse instead.
        trLogPrintf(TR_POS, TR_THREAD, "Mutex not held on condition wait.\n");
        return EPERM;
    }
    record->owner.store(NULLTHREADID);
    int rc;
    do
        rc = pthread_cond_wait(cond, &record->mutex);
    while (rc == EINTR);
    record->owner.store(self);
    return rc;
}

// ---- Manager mutexes ----

pkMutex* pkCreateMutex()
{
    auto* m = static_cast<pkMutex*>(BVT_MALLOC((long)sizeof(pkMutex)));
    if (m == nullptr) {
        trLogPrintf(TR_POS, TR_THREAD, "Create Mutex failed: %d.\n", ENOMEM);
        return nullptr;
    }
    int rc = pthread_mutex_init(&m->mutex, nullptr);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_THREAD, "Create Mutex failed: %d.\n", rc);
        BVT_FREE(m);
        return nullptr;
    }
    new (&m->owner) std::atomic<psThread_t>(NULLTHREADID);
    return m;
}

int pkAcquireMutex(pkMutex* record)
{
    int rc = pthread_mutex_lock(&record->mutex);
    if (rc == EINVAL)
        trLogPrintf(TR_POS, TR_THREAD, "Acauire Mutex failed: invalid mutex.\n");
    if (rc == 0)
        record->owner.store(psThreadSelf());
    return rc;
}

int pkReleaseMutex(pkMutex* record)
{
    record->owner.store(NULLTHREADID);
    int rc = pthread_mutex_unlock(&record->mutex);
    if (rc != 0)
        trLogPrintf(TR_POS, TR_THREAD, "Release Mutex failed: %d.\n", rc);
    return rc;
}

void pkDestroyMutex(pkMutex* record)
{
    if (record == nullptr)
        return;
    int rc = pthread_mutex_destroy(&record->mutex);
    if (rc != 0)
        trLogPrintf(TR_POS, TR_THREAD, "Destroy Mutex failed: %d.\n", rc);
    BVT_FREE(record);
}

// ---- Thread-specific data ----

namespace {

std::atomic<uintptr_t> ThrdSpecificData[TSD_MAX_KEYS][TSD_MAX_THREADS];
std::atomic<psThread_t> TSDthreadID[TSD_MAX_THREADS];
std::atomic<int> TSDkey[TSD_MAX_KEYS];
std::atomic<TSDCleanUpFn> CleanUpFunctions[TSD_MAX_KEYS];

// Platform key whose value is the caller's slot + 1; its destructor frees
// the slot of a thread that ends without doing so itself.
pthread_key_t g_slotKey;
pthread_once_t g_slotKeyOnce = PTHREAD_ONCE_INIT;

void runCleanUps(int slot, bool trace);
void freeSlot(int slot);

void slotKeyDestructor(void* value)
{
    int slot = (int)(reinterpret_cast<intptr_t>(value) - 1);
    if (slot < 0 || slot >= TSD_MAX_THREADS)
        return;
    if (!psThreadEqual(TSDthreadID[slot].load(), psThreadSelf()))
        return;
    runCleanUps(slot, false);
    freeSlot(slot);
}

void makeSlotKey() { (void)pthread_key_create(&g_slotKey, slotKeyDestructor); }

bool keyInUse(int key) { return key >= 0 && key < TSD_MAX_KEYS && TSDkey[key].load() != 0; }

// The slot whose thread id is the given one, -1 when none. Lock-free, so
// the trap handler may call it.
int slotOf(psThread_t id)
{
    if (psThreadEqual(id, NULLTHREADID))
        return -1;
    for (int s = 0; s < TSD_MAX_THREADS; ++s)
        if (psThreadEqual(TSDthreadID[s].load(std::memory_order_acquire), id))
            return s;
    return -1;
}

int mySlot()
{
    pthread_once(&g_slotKeyOnce, makeSlotKey);
    int slot = (int)(reinterpret_cast<intptr_t>(pthread_getspecific(g_slotKey)) - 1);
    psThread_t self = psThreadSelf();
    if (slot >= 0 && slot < TSD_MAX_THREADS && psThreadEqual(TSDthreadID[slot].load(), self))
        return slot;
    return slotOf(self);
}

int claimSlot()
{
    psThread_t self = psThreadSelf();
    for (int s = 0; s < TSD_MAX_THREADS; ++s) {
        psThread_t expected = NULLTHREADID;
        if (TSDthreadID[s].compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
            pthread_setspecific(g_slotKey, reinterpret_cast<void*>((intptr_t)s + 1));
            return s;
        }
    }
    return -1;
}

void runCleanUps(int slot, bool trace)
{
    for (int k = TSD_MAX_KEYS - 1; k >= 0; --k) {
        TSDCleanUpFn fn = CleanUpFunctions[k].load();
        if (fn == nullptr || ThrdSpecificData[k][slot].load() == 0)
            continue;
        void* value = reinterpret_cast<void*>(ThrdSpecificData[k][slot].exchange(0));
        if (value == nullptr)
            continue;
        if (trace && Trace[TR_THREAD])
            trPrintf(TR_POS, "TSD final clean found i, key: %d, %d\n", slot, k);
        fn(value);
    }
}

// Empties a slot (values without a clean-up too, so that the next thread
// to claim it starts clean) and frees it.
void freeSlot(int slot)
{
    for (int k = 0; k < TSD_MAX_KEYS; ++k)
        ThrdSpecificData[k][slot].store(0);
    TSDthreadID[slot].store(NULLTHREADID, std::memory_order_release);
}

bool slotEmpty(int slot)
{
    for (int k = 0; k < TSD_MAX_KEYS; ++k)
        if (ThrdSpecificData[k][slot].load() != 0)
            return false;
    return true;
}

} // namespace

int pkTSD_key_create(int* key, TSDCleanUpFn cleanUp)
{
    pthread_once(&g_slotKeyOnce, makeSlotKey);
    for (int k = 0; k < TSD_MAX_KEYS; ++k) {
        int expected = 0;
        if (TSDkey[k].compare_exchange_strong(expected, 1)) {
            CleanUpFunctions[k].store(cleanUp);
            *key = k;
            return 0;
        }
    }
    return -1;
}

int pkTSD_key_delete(int key)
{
    if (!keyInUse(key))
        return -1;
    for (int s = 0; s < TSD_MAX_THREADS; ++s)
        ThrdSpecificData[key][s].store(0);
    CleanUpFunctions[key].store(nullptr);
    TSDkey[key].store(0);
    return 0;
}

int pkTSD_setspecific(int key, void* value)
{
    if (!keyInUse(key))
        return -1;
    int slot = mySlot();
    if (slot < 0)
        slot = claimSlot();
    if (slot < 0)
        return -1;
    ThrdSpecificData[key][slot].store(reinterpret_cast<uintptr_t>(value));
    return 0;
}

void* pkTSD_getspecific(int key)
{
    if (key < 0 || key >= TSD_MAX_KEYS)
        return nullptr;
    int slot = mySlot();
    return slot < 0 ? nullptr : reinterpret_cast<void*>(ThrdSpecificData[key][slot].load());
}

void* pkTSD_getGivenIndex(int key, int slot)
{
    if (key < 0 || key >= TSD_MAX_KEYS || slot < 0 || slot >= TSD_MAX_THREADS)
        return nullptr;
    return reinterpret_cast<void*>(ThrdSpecificData[key][slot].load());
}

void pkTSD_deleteTSD(void* value)
{
    if (value != nullptr)
        BVT_FREE(value);
}

void pkTSD_callCleanUps()
{
    int slot = mySlot();
    if (slot < 0)
        return;
    runCleanUps(slot, false);
    freeSlot(slot);
    pthread_setspecific(g_slotKey, nullptr);
}

int pkTSDscanTSD()
{
    for (int s = 0; s < TSD_MAX_THREADS; ++s)
        if (!psThreadEqual(TSDthreadID[s].load(), NULLTHREADID))
            return 1;
    return 0;
}

void pkTSDfinalCleanUps()
{
    for (int s = 0; s < TSD_MAX_THREADS; ++s)
        if (!psThreadEqual(TSDthreadID[s].load(), NULLTHREADID))
            runCleanUps(s, true);
}

// ---- Process anchor ----

MainAnchor* new_MainAnchor()
{
    auto* a = static_cast<MainAnchor*>(BVT_CALLOC(1, (long)sizeof(MainAnchor)));
    if (a == nullptr)
        return nullptr;
    a->anchorStore = anchorStore;
    a->anchorGet = anchorGet;
    a->slots = a->slotStore;
    GAnchorP = a;
    return a;
}

void delete_MainAnchor(MainAnchor* anchor)
{
    if (anchor == nullptr)
        return;
    if (GAnchorP == anchor)
        GAnchorP = nullptr;
    BVT_FREE(anchor);
}

int anchorStore(MainAnchor* anchor, void* pointer, u32 slot)
{
    if (slot >= ANCHOR_SLOTS)
        return -1;
    anchor->slots[slot] = pointer;
    return 0;
}

void* anchorGet(MainAnchor* anchor, u32 slot) { return slot < ANCHOR_SLOTS ? anchor->slots[slot] : nullptr; }

// ---- Index table ----

namespace {

ThreadMgrObject* anchorManager()
{
    MainAnchor* a = GAnchorP;
    return a == nullptr ? nullptr : static_cast<ThreadMgrObject*>(a->slots[ANCHOR_THREAD_MGR]);
}

ThreadDesc* entryDesc(intptr_t e)
{
    return e == THRD_ENTRY_FREE || e == THRD_ENTRY_CLAIMED ? nullptr : reinterpret_cast<ThreadDesc*>(e);
}

// Claims the first free entry (growing the table by THRD_TABLE_GROWTH when
// full) and stores the descriptor in it. The index, or -1 when the table
// cannot grow.
int claimIndex(ThreadMgrObject* mgr, ThreadDesc* desc)
{
    ThreadIndexTable& t = mgr->table;
    pthread_mutex_lock(&t.mutex);
    int index = -1;
    for (int i = 0; i < t.count; ++i)
        if (t.entries[i] == THRD_ENTRY_FREE) {
            index = i;
            break;
        }
    if (index < 0) {
        int grown = t.count + THRD_TABLE_GROWTH;
        auto* e = static_cast<intptr_t*>(BVT_REALLOC(t.entries, (long)(grown * (long)sizeof(intptr_t))));
        if (e != nullptr) {
            for (int i = t.count; i < grown; ++i)
                e[i] = THRD_ENTRY_FREE;
            index = t.count;
            t.entries = e;
            t.count = grown;
        }
    }
    if (index >= 0) {
        t.entries[index] = THRD_ENTRY_CLAIMED;
        desc->tableIndex = index;
        t.entries[index] = reinterpret_cast<intptr_t>(desc);
    }
    pthread_mutex_unlock(&t.mutex);
    return index;
}

ThreadDesc* descAt(ThreadMgrObject* mgr, int index)
{
    ThreadDesc* d = nullptr;
    pthread_mutex_lock(&mgr->table.mutex);
    if (index >= 0 && index < mgr->table.count)
        d = entryDesc(mgr->table.entries[index]);
    pthread_mutex_unlock(&mgr->table.mutex);
    return d;
}

// A descriptor, spare or new; null when memory runs out.
ThreadDesc* takeDesc(ThreadMgrObject* mgr)
{
    ThreadDesc* d = nullptr;
    pkAcquireMutex(mgr->mutex);
    if (mgr->spare != nullptr) {
        d = mgr->spare;
        mgr->spare = d->nextSpare;
        --mgr->spareCount;
    }
    pkReleaseMutex(mgr->mutex);
    if (d == nullptr) {
        void* room = BVT_CALLOC(1, (long)sizeof(ThreadDesc));
        if (room == nullptr)
            return nullptr;
        d = new (room) ThreadDesc();
        if (psCreateCondition(&d->cond) != 0) {
            BVT_FREE(d);
            return nullptr;
        }
    }
    d->tableIndex = -1;
    d->creatorIndex.store(-1);
    d->threadId.store(NULLTHREADID);
    d->result = 0;
    d->joinerWaiting = 0;
    d->finished = 0;
    d->detached = 1;
    d->nextSpare = nullptr;
    d->cleanUp = nullptr;
    d->cleanUpArg = nullptr;
    d->mgr = mgr;
    d->name[0] = '\0';
    return d;
}

void destroyDesc(ThreadDesc* d)
{
    psDestroyCondition(&d->cond);
    BVT_FREE(d);
}

// Runs the descriptor's clean-up, clears its index and keeps it as a spare
// (or destroys it when THRD_MAX_SPARE are kept).
void freeThreadDesc(ThreadMgrObject* mgr, ThreadDesc* d)
{
    if (d->cleanUp != nullptr) {
        thrdCleanUpFn fn = d->cleanUp;
        d->cleanUp = nullptr;
        fn(d->cleanUpArg);
    }
    pthread_mutex_lock(&mgr->table.mutex);
    if (d->tableIndex >= 0 && d->tableIndex < mgr->table.count &&
        mgr->table.entries[d->tableIndex] == reinterpret_cast<intptr_t>(d))
        mgr->table.entries[d->tableIndex] = THRD_ENTRY_FREE;
    pthread_mutex_unlock(&mgr->table.mutex);
    d->tableIndex = -1;
    pkAcquireMutex(mgr->mutex);
    bool keep = mgr->spareCount < THRD_MAX_SPARE;
    if (keep) {
        d->nextSpare = mgr->spare;
        mgr->spare = d;
        ++mgr->spareCount;
    }
    pkReleaseMutex(mgr->mutex);
    if (!keep)
        destroyDesc(d);
}

// Clean-up of key index 0: a detached thread's descriptor goes when its
// thread ends; any other stays for the collector of its result.
void thrd_CleanUpDesc(void* value)
{
    auto* d = static_cast<ThreadDesc*>(value);
    if (d != nullptr && d->detached)
        freeThreadDesc(d->mgr, d);
}

void cleanUpOptionObject(void* value) { optmgrCleanUpOpt(static_cast<optionObject*>(value)); }

ThreadDesc* ownDesc(ThreadMgrObject* mgr) { return static_cast<ThreadDesc*>(pkTSD_getspecific(mgr->keys[THRD_KEY_DESC])); }

// 1 once the calling thread has done the manager's end-of-thread work.
thread_local bool t_finishDone = false;

// The manager's end-of-thread work for the calling thread.
void finishBookkeeping(ThreadMgrObject* mgr, int result, bool useResult)
{
    t_finishDone = true;
    ThreadDesc* d = ownDesc(mgr);
    pkAcquireMutex(mgr->mutex);
    --mgr->running;
    if (d != nullptr) {
        if (!d->detached) {
            if (useResult)
                d->result = result;
            d->finished = 1;
            ++mgr->finishedCount;
            if (d->joinerWaiting)
                psSignalCondition(&d->cond);
        }
        pthread_mutex_lock(&mgr->table.mutex);
        for (int i = 0; i < mgr->table.count; ++i) {
            ThreadDesc* other = entryDesc(mgr->table.entries[i]);
            if (other != nullptr && other->creatorIndex.load() == d->tableIndex)
                other->creatorIndex.store(d->creatorIndex.load());
        }
        pthread_mutex_unlock(&mgr->table.mutex);
    }
    pkReleaseMutex(mgr->mutex);
}

struct StartRecord {
    thrdStartFn fn;
    void* arg;
    ThreadDesc* desc;
    ThreadMgrObject* mgr;
};

#if defined(__SANITIZE_ADDRESS__)
// A thread ended by cancellation unwinds past frames whose guard areas the
// address checker still marks; the stack below this point is dead, so the
// marks go before the checker looks at that memory again.
__attribute__((noinline)) void clearDeadStackMarks()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    char* here = static_cast<char*>(__builtin_frame_address(0)) - 512;
    if (low != nullptr && here > static_cast<char*>(low))
        __asan_unpoison_memory_region(low, (size_t)(here - static_cast<char*>(low)));
}
#else
void clearDeadStackMarks() {}
#endif

// Does the end-of-thread work of a thread that unwinds without passing
// through thrd_FinishThread (one ended by SIGUSR1).
struct FinishGuard {
    ThreadMgrObject* mgr;
    ~FinishGuard()
    {
        if (!t_finishDone) {
            clearDeadStackMarks();
            finishBookkeeping(mgr, 0, false);
            pkTSD_callCleanUps();
        }
    }
};

void* startThread(void* p)
{
    // No cancellation until the guard below can do the end-of-thread work.
    int oldState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    StartRecord rec = *static_cast<StartRecord*>(p);
    BVT_FREE(p);
    t_finishDone = false;
    rec.desc->threadId.store(psThreadSelf());
    pkTSD_setspecific(rec.mgr->keys[THRD_KEY_DESC], rec.desc);
    // The guard acts only when the thread unwinds before it has finished.
    FinishGuard guard{rec.mgr};
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldState);
    int result = rec.fn(rec.arg);
    thrd_FinishThread(rec.mgr, result);
}

} // namespace

// ---- Threads ----

int psThreadCreate(const psThreadRequest* request)
{
    u32 flags = (request->attr != nullptr ? *request->attr : THRD_ATTR_DEFAULT) | THRD_ATTR_BOUND;
    u32 detached = 0;
    psThread_attr_getdetachstate(&flags, &detached);
    if (request->desc != nullptr)
        request->desc->detached = detached != 0 ? 1 : 0;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_attr_setstacksize(&attr, THRD_STACK_SIZE);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    pthread_t id;
    rc = pthread_create(&id, &attr, request->start, request->arg);
    pthread_attr_destroy(&attr);
    // A detached thread may already have ended and given its descriptor
    // back; it stores its own id when it starts.
    if (rc == 0 && request->desc != nullptr && !detached)
        request->desc->threadId.store(id);
    return rc;
}

int psThread_attr_getdetachstate(const u32* attr, u32* out)
{
    *out = *attr & THRD_ATTR_DETACHED;
    return 0;
}

void psThreadExit(int result)
{
    if (Trace[TR_THREAD])
        trPrintf(TR_POS, "Thread %p exit called.\n", reinterpret_cast<void*>(psThreadSelf()));
    pkTSD_callCleanUps();
    pthread_exit(reinterpret_cast<void*>((intptr_t)result));
}

int psThreadKill(psThread_t thread)
{
    int rc = pthread_kill(thread, SIGUSR1);
    if (rc != 0)
        trLogPrintf(TR_POS, TR_THREAD, "pthread_kill argument invalid: %s\n",
                    rc == EINVAL ? "EINVAL" : rc == ESRCH ? "ESRCH" : "unkown");
    return rc;
}

int psSignalProcess(int which)
{
    if (which == 1)
        return kill(getpid(), SIGTERM);
    if (Trace[TR_THREAD])
        trPrintf(TR_POS, "Called with invalid signal (%d).\n", which);
    return -1;
}

void psThreadDelay(u32 seconds)
{
    if (Trace[TR_THREAD])
        trPrintf(TR_POS, "Thread %p delaying for %d seconds.\n", reinterpret_cast<void*>(psThreadSelf()), (int)seconds);
    timeval left{(time_t)seconds, 0};
    // select leaves the time not slept in left, so an interrupted sleep
    // goes on for the rest.
    while (select(0, nullptr, nullptr, nullptr, &left) < 0 && errno == EINTR)
        ;
    if (Trace[TR_THREAD])
        trPrintf(TR_POS, "Thread %p awakened.\n", reinterpret_cast<void*>(psThreadSelf()));
}

// ---- Thread manager ----

ThreadMgrObject* new_ThreadMgrObject(const TSDCleanUpFn* cleanUps)
{
    auto* mgr = static_cast<ThreadMgrObject*>(BVT_CALLOC(1, (long)sizeof(ThreadMgrObject)));
    if (mgr == nullptr)
        return nullptr;
    *mgr = ThreadMgrObject{
        thrd_BeginNamedThread, thrd_FinishThread, thrd_setTSD,        thrd_returnTSD,    thrd_TSDgivenIndex,
        thrd_matchString,      thrd_removeTSDdata, thrd_returnThreadName, thrd_getTable_id, thrd_returnResult,
        thrd_setResult,        thrd_WaitforShutdown, thrdExitAllThreads, thrdRegisterCleanUp,
        {}, {}, nullptr, 0, 0, nullptr, 0, {}};
    for (int& k : mgr->keys)
        k = -1;

    TSDCleanUpFn fns[THRD_MGR_KEYS] = {};
    if (cleanUps != nullptr)
        for (int i = 0; i < THRD_MGR_KEYS; ++i)
            fns[i] = cleanUps[i];
    fns[THRD_KEY_DESC] = thrd_CleanUpDesc;
    fns[THRD_KEY_OPTIONS] = cleanUpOptionObject;
    fns[THRD_KEY_ALLOC] = pkTSD_deleteTSD;

    bool ok = true;
    for (int i = 0; i < THRD_MGR_KEYS && ok; ++i)
        ok = pkTSD_key_create(&mgr->keys[i], fns[i]) == 0;
    bool tableMutex = false;
    if (ok) {
        mgr->mutex = pkCreateMutex();
        ok = mgr->mutex != nullptr;
    }
    if (ok)
        ok = tableMutex = pthread_mutex_init(&mgr->table.mutex, nullptr) == 0;
    ThreadDesc* mainDesc = nullptr;
    if (ok) {
        mainDesc = takeDesc(mgr);
        ok = mainDesc != nullptr;
    }
    if (ok) {
        mainDesc->threadId.store(psThreadSelf());
        std::snprintf(mainDesc->name, sizeof mainDesc->name, "%s", "main");
        ok = claimIndex(mgr, mainDesc) >= 0;
        if (!ok)
            destroyDesc(mainDesc);
    }
    if (ok) {
        mgr->running = 1;
        ok = pkTSD_setspecific(mgr->keys[THRD_KEY_DESC], mainDesc) == 0;
    }
    if (ok)
        ok = psSetupSignals(&mgr->signals) == 0;
    if (!ok) {
        if (!tableMutex) {
            // Nothing but keys and perhaps the mutex: release them here.
            for (int k : mgr->keys)
                if (k >= 0)
                    pkTSD_key_delete(k);
            pkDestroyMutex(mgr->mutex);
            BVT_FREE(mgr);
            return nullptr;
        }
        delete_ThreadMgrObject(mgr);
        return nullptr;
    }
    return mgr;
}

void delete_ThreadMgrObject(ThreadMgrObject* mgr)
{
    if (mgr == nullptr)
        return;
    if (GAnchorP != nullptr && GAnchorP->slots[ANCHOR_THREAD_MGR] == mgr)
        GAnchorP->slots[ANCHOR_THREAD_MGR] = nullptr;
    for (int i = 0; i < mgr->table.count; ++i)
        if (ThreadDesc* d = entryDesc(mgr->table.entries[i])) {
            if (d->cleanUp != nullptr)
                d->cleanUp(d->cleanUpArg);
            destroyDesc(d);
        }
    while (mgr->spare != nullptr) {
        ThreadDesc* d = mgr->spare;
        mgr->spare = d->nextSpare;
        destroyDesc(d);
    }
    if (mgr->table.entries != nullptr)
        BVT_FREE(mgr->table.entries);
    pthread_mutex_destroy(&mgr->table.mutex);
    int slot = mySlot();
    for (int k : mgr->keys)
        if (k >= 0)
            pkTSD_key_delete(k);
    // The caller's slot held the first thread's descriptor; give it back
    // when nothing else is kept in it.
    if (slot >= 0 && slotEmpty(slot)) {
        freeSlot(slot);
        pthread_setspecific(g_slotKey, nullptr);
    }
    pkDestroyMutex(mgr->mutex);
    BVT_FREE(mgr);
}

int thrd_BeginNamedThread(ThreadMgrObject* mgr, thrdStartFn fn, void* arg, const u32* attr, const char* name,
                          int* tableIndex)
{
    if (bIsSingleThread) {
        trLogPrintf(TR_POS, TR_THREAD, "Threads cannot be started while the process is single-threaded.\n");
        return -1;
    }
    // The running count rises before the thread starts, so that two callers
    // at once cannot pass the limit together.
    pkAcquireMutex(mgr->mutex);
    if (mgr->running >= THRD_MAX_RUNNING) {
        pkReleaseMutex(mgr->mutex);
        trLogPrintf(TR_POS, TR_THREAD, "Maximum number of threads exceeded.\n");
        return -1;
    }
    ++mgr->running;
    pkReleaseMutex(mgr->mutex);

    auto undoRunning = [mgr] {
        pkAcquireMutex(mgr->mutex);
        --mgr->running;
        pkReleaseMutex(mgr->mutex);
    };
    ThreadDesc* d = takeDesc(mgr);
    if (d == nullptr) {
        undoRunning();
        trLogPrintf(TR_POS, TR_THREAD, "Thread creation failed; rc=%d.\n", ENOMEM);
        return ENOMEM;
    }
    ThreadDesc* self = ownDesc(mgr);
    d->creatorIndex.store(self != nullptr ? self->tableIndex : -1);
    std::snprintf(d->name, sizeof d->name, "%.*s", (int)THRD_NAME_SIZE, name != nullptr ? name : "");
    if (claimIndex(mgr, d) < 0) {
        undoRunning();
        destroyDesc(d);
        trLogPrintf(TR_POS, TR_THREAD, "Thread creation failed; rc=%d.\n", ENOMEM);
        return ENOMEM;
    }
    auto* rec = static_cast<StartRecord*>(BVT_MALLOC((long)sizeof(StartRecord)));
    int rc = ENOMEM;
    if (rec != nullptr) {
        *rec = StartRecord{fn, arg, d, mgr};
        psThreadRequest req{startThread, rec, attr, d};
        // The index goes out before the thread can end and release it.
        int index = d->tableIndex;
        rc = psThreadCreate(&req);
        if (rc == 0) {
            if (tableIndex != nullptr)
                *tableIndex = index;
            if (Trace[TR_THREAD])
                trPrintf(TR_POS, "Thread %u (%s) has created new thread %u (%s)\n",
                         (unsigned)(self != nullptr ? self->tableIndex : 0), self != nullptr ? self->name : "unknown",
                         (unsigned)index, name != nullptr ? name : "");
            return 0;
        }
        BVT_FREE(rec);
    }
    undoRunning();
    trLogPrintf(TR_POS, TR_THREAD, "Thread creation failed; rc=%d.\n", rc);
    freeThreadDesc(mgr, d);
    return rc;
}

void thrd_FinishThread(ThreadMgrObject* mgr, int result)
{
    // The thread is ending: a SIGUSR1 now must not cut the work short.
    int oldState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    if (Trace[TR_GENERAL])
        trPrintf(TR_POS, "Thread %s exiting, result =%d\n", thrd_returnThreadName(mgr), result);
    finishBookkeeping(mgr, result, true);
    psThreadExit(result);
}

int thrd_setTSD(ThreadMgrObject* mgr, int keyIndex, void* value)
{
    if (keyIndex < 0 || keyIndex >= THRD_MGR_KEYS)
        return -1;
    return pkTSD_setspecific(mgr->keys[keyIndex], value);
}

void* thrd_returnTSD(ThreadMgrObject* mgr, int keyIndex)
{
    if (keyIndex < 0 || keyIndex >= THRD_MGR_KEYS)
        return nullptr;
    return pkTSD_getrelatedTSD(mgr->keys[keyIndex]);
}

void* thrd_TSDgivenIndex(ThreadMgrObject* mgr, int keyIndex, int slot)
{
    if (keyIndex < 0 || keyIndex >= THRD_MGR_KEYS)
        return nullptr;
    return pkTSD_getGivenIndex(mgr->keys[keyIndex], slot);
}

namespace {
bool textsEqual(const char* a, const char* b)
{
    NlsInfoObject* nls = nlsInfo();
    return nls != nullptr ? nls->StrCmp(a, b) == 0 : std::strcmp(a, b) == 0;
}
} // namespace

int thrd_matchString(ThreadMgrObject* mgr, int keyIndex, const char* text)
{
    if (keyIndex < 0 || keyIndex >= THRD_MGR_KEYS || text == nullptr)
        return 0;
    for (int s = 0; s < TSD_MAX_THREADS; ++s) {
        auto* value = static_cast<const char*>(pkTSD_getGivenIndex(mgr->keys[keyIndex], s));
        if (value != nullptr && textsEqual(value, text))
            return s;
    }
    return 0;
}

void thrd_removeTSDdata(ThreadMgrObject* mgr, int keyIndex)
{
    if (keyIndex < 0 || keyIndex >= THRD_MGR_KEYS)
        return;
    int key = mgr->keys[keyIndex];
    int slot = mySlot();
    if (slot < 0)
        return;
    void* value = reinterpret_cast<void*>(ThrdSpecificData[key][slot].exchange(0));
    TSDCleanUpFn fn = CleanUpFunctions[key].load();
    if (value != nullptr && fn != nullptr)
        fn(value);
}

const char* thrd_returnThreadName(ThreadMgrObject* mgr)
{
    ThreadDesc* d = ownDesc(mgr);
    return d != nullptr ? d->name : "unknown";
}

int thrd_getTable_id(ThreadMgrObject* mgr)
{
    ThreadDesc* d = ownDesc(mgr);
    return d != nullptr ? d->tableIndex : -1;
}

int thrd_returnResult(ThreadMgrObject* mgr, int tableIndex, int* result)
{
    ThreadDesc* d = descAt(mgr, tableIndex);
    if (d == nullptr || d->detached || d == ownDesc(mgr))
        return -1;
    pkAcquireMutex(mgr->mutex);
    d->joinerWaiting = 1;
    while (!d->finished)
        if (psWaitCondition(&d->cond, mgr->mutex) != 0)
            break;
    int r = d->result;
    bool finished = d->finished != 0;
    d->joinerWaiting = 0;
    pkReleaseMutex(mgr->mutex);
    if (!finished)
        return -1;
    // The thread has done the manager's part; wait until it is gone
    // altogether, then its descriptor may be reused.
    pthread_join(d->threadId.load(), nullptr);
    if (result != nullptr)
        *result = r;
    freeThreadDesc(mgr, d);
    return 0;
}

void thrd_setResult(ThreadMgrObject* mgr, int result)
{
    ThreadDesc* d = ownDesc(mgr);
    if (d == nullptr)
        return;
    pkAcquireMutex(mgr->mutex);
    d->result = result;
    pkReleaseMutex(mgr->mutex);
}

int thrd_WaitforShutdown(ThreadMgrObject* mgr) { return psWaitShutdown(&mgr->signals); }

void thrdExitAllThreads(ThreadMgrObject* mgr)
{
    psThread_t self = psThreadSelf();
    for (int i = 0;; ++i) {
        psThread_t target = NULLTHREADID;
        char name[THRD_NAME_SIZE + 1] = {};
        pthread_mutex_lock(&mgr->table.mutex);
        if (i >= mgr->table.count) {
            pthread_mutex_unlock(&mgr->table.mutex);
            break;
        }
        if (ThreadDesc* d = entryDesc(mgr->table.entries[i]))
            if (!d->finished && !psThreadEqual(d->threadId.load(), self)) {
                target = d->threadId.load();
                std::memcpy(name, d->name, sizeof name);
            }
        pthread_mutex_unlock(&mgr->table.mutex);
        if (psThreadEqual(target, NULLTHREADID))
            continue;
        if (Trace[TR_THREAD])
            trPrintf(TR_POS, "Terminating thread %s.\n", name);
        psThreadKill(target);
        psThreadYield();
    }
}

int thrdRegisterCleanUp(ThreadMgrObject* mgr, thrdCleanUpFn fn, void* arg)
{
    ThreadDesc* d = ownDesc(mgr);
    if (d == nullptr)
        return -1;
    d->cleanUp = fn;
    d->cleanUpArg = arg;
    return 0;
}

void* pkTSD_getrelatedTSD(int key)
{
    if (key < 0 || key >= TSD_MAX_KEYS)
        return nullptr;
    int slot = mySlot();
    if (slot < 0)
        return nullptr;
    uintptr_t v = ThrdSpecificData[key][slot].load();
    ThreadMgrObject* mgr = anchorManager();
    if (v != 0 || slot == 0 || mgr == nullptr || key == mgr->keys[THRD_KEY_DESC])
        return reinterpret_cast<void*>(v);
    auto* d = reinterpret_cast<ThreadDesc*>(ThrdSpecificData[mgr->keys[THRD_KEY_DESC]][slot].load());
    // Up the chain of creators; bounded, so that a damaged chain cannot loop.
    for (int step = 0; d != nullptr && v == 0 && step < TSD_MAX_THREADS; ++step) {
        int creator = d->creatorIndex.load();
        psThread_t creatorId = NULLTHREADID;
        d = nullptr;
        pthread_mutex_lock(&mgr->table.mutex);
        if (creator >= 0 && creator < mgr->table.count)
            if (ThreadDesc* c = entryDesc(mgr->table.entries[creator])) {
                creatorId = c->threadId.load();
                d = c;
            }
        pthread_mutex_unlock(&mgr->table.mutex);
        int cslot = slotOf(creatorId);
        if (cslot < 0)
            break;
        v = ThrdSpecificData[key][cslot].load();
        if (cslot == 0)
            break;
    }
    return reinterpret_cast<void*>(v);
}

// ---- Signals ----

namespace {

// The error log's name as it was when the signals were set up, for the
// trap handler, which may not allocate or lock.
char g_errorLogName[PATH_MAX];

// Appends text to buf (at *len, within size) without the C library's
// formatting, which is not safe in a signal handler.
void sigAppend(char* buf, size_t size, size_t* len, const char* text)
{
    while (*text != '\0' && *len + 1 < size)
        buf[(*len)++] = *text++;
    buf[*len] = '\0';
}

void sigAppendNumber(char* buf, size_t size, size_t* len, unsigned long value, unsigned base)
{
    char digits[32];
    int n = 0;
    do {
        unsigned d = (unsigned)(value % base);
        digits[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0 && n < (int)sizeof digits);
    while (n > 0 && *len + 1 < size)
        buf[(*len)++] = digits[--n];
    buf[*len] = '\0';
}

void sigWrite(int fd, const char* text, size_t len)
{
    while (len > 0) {
        ssize_t w = write(fd, text, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        len -= (size_t)w;
    }
}

// The calling thread's name for the trap handler; lock-free.
const char* sigThreadName()
{
    ThreadMgrObject* mgr = anchorManager();
    if (mgr == nullptr)
        return "Unknown";
    int slot = slotOf(psThreadSelf());
    if (slot < 0)
        return "unknown";
    auto* d = reinterpret_cast<ThreadDesc*>(ThrdSpecificData[mgr->keys[THRD_KEY_DESC]][slot].load());
    return d != nullptr ? d->name : "unknown";
}

const char* shutdownSignalName(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "";
    }
}

} // namespace

int psSetupSignals(ThreadSignalSets* sets)
{
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);

    static const int kTrap[] = {
        SIGILL,
#ifdef SIGEMT
        SIGEMT,
#endif
        SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGUSR1, SIGABRT, SIGTRAP};
    static const int kShutdown[] = {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPWR, SIGXCPU, SIGXFSZ};
    sigemptyset(&sets->trap);
    sigemptyset(&sets->shutdown);
    for (int s : kTrap)
        sigaddset(&sets->trap, s);
    for (int s : kShutdown)
        sigaddset(&sets->shutdown, s);

    g_errorLogName[0] = '\0';
    NlsInstanceData* inst = nlsGlobalObject.instData;
    if (inst != nullptr && inst->errorLogName != nullptr)
        std::snprintf(g_errorLogName, sizeof g_errorLogName, "%s", inst->errorLogName);

    for (int s : kTrap) {
        struct sigaction sa{};
        sa.sa_handler = psTrapHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        if (sigaction(s, &sa, nullptr) != 0) {
            trLogPrintf(TR_POS, TR_THREAD, "Unable to establish handler for trap %d.\n", s);
            return -1;
        }
    }
    return 0;
}

int psWaitShutdown(ThreadSignalSets* sets)
{
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &sets->shutdown, &old);
    int sig = 0;
    int rc = sigwait(&sets->shutdown, &sig);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        trLogPrintf(TR_POS, TR_GENERAL, "sigwait failed in pkWaitshutdown.\n");
        return -1;
    }
    if (Trace[TR_THREAD])
        trPrintf(TR_POS, "ZEVO shutting down, signal %s (%d) \n", shutdownSignalName(sig), sig);
    return 0;
}

namespace {

// The trace line of the trap handler, on standard error (the trace writers
// are not safe in a signal handler). A function of its own, so that its
// buffer is gone before the handler ends the thread.
__attribute__((noinline)) void trapTraceLine(const char* name, int sig)
{
    char line[256];
    size_t len = 0;
    sigAppend(line, sizeof line, &len, name);
    sigAppend(line, sizeof line, &len, " thread 0x");
    sigAppendNumber(line, sizeof line, &len, (unsigned long)psThreadSelf(), 16);
    sigAppend(line, sizeof line, &len, " terminating on signal ");
    sigAppendNumber(line, sizeof line, &len, (unsigned long)sig, 10);
    sigAppend(line, sizeof line, &len, "\n");
    sigWrite(STDERR_FILENO, line, len);
}

// The error-log line of a fatal signal: appended with open, write and
// close only (no stamp: the date functions are not safe here).
__attribute__((noinline)) void trapFatalLine(const char* name, int sig)
{
    char line[256];
    size_t len = 0;
    sigAppend(line, sizeof line, &len, name);
    sigAppend(line, sizeof line, &len, " thread, fatal error, signal ");
    sigAppendNumber(line, sizeof line, &len, (unsigned long)sig, 10);
    sigAppend(line, sizeof line, &len, "\n");
    if (g_errorLogName[0] != '\0') {
        int fd = open(g_errorLogName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            sigWrite(fd, line, len);
            close(fd);
        }
    }
    if (Trace[TR_GENERAL] || Trace[TR_ERROR] || g_errorLogName[0] == '\0')
        sigWrite(STDERR_FILENO, line, len);
}

} // namespace

void psTrapHandler(int sig)
{
    int savedErrno = errno;
    const char* name = sigThreadName();
    if (Trace[TR_THREAD])
        trapTraceLine(name, sig);
    if (sig == SIGUSR1) {
        // Marks the calling thread cancelled: it ends at its next
        // cancellation point, or at once when the signal interrupted one.
        pthread_cancel(pthread_self());
        errno = savedErrno;
        return;
    }
    trapFatalLine(name, sig);
    psAbort();
}

void psAbort()
{
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, nullptr);
    abort();
}

void psSignalInit() {}
