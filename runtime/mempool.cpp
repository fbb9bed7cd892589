// Memory pools: the pool table, block lists kept in descending order of free
// room, bump allocation inside a block, and pools whose one block is a
// private System V shared-memory segment. Owns PoolTable and mempool_mutex.
#include "runtime/mempool.h"

#include <cassert>
#include <climits>

#include "runtime/bvtmem.h"
#include "runtime/nls.h"
#include "runtime/trace.h"
#include "unixware/psshm.h"

// Made by the first mpCreate, not by mpPoolInit, and released by mpDestroyAll. A handle is an
// index into it; entry 0 is never handed out. An entry is live exactly while its incSize is not 0.
PoolEntry* PoolTable = nullptr;
// Entries without a pool, chained through nextFree; the last one freed is the first reused.
PoolEntry* FreeEntryList = nullptr;
int PoolEntryCount = 0;
// Set when some pool has been marked outOfMemory, so that PoolDestroy walks the table to clear the
// marks only when there are any.
int MemFull = 0;
int poolOverride = 0;
// The common end of every pool's block list. Its freeBytes must stay 0: the searches in PoolGet
// stop at it because no request fits there and no block has less room.
PoolBlock ListSentry = {};
static char emptyText[1] = {0};
char* const EmptyString = emptyText;
// Guards the table, the free list, the flags and every block list. The static helpers that use
// them expect it to be held.
psMutex_t mempool_mutex = PTHREAD_MUTEX_INITIALIZER;

// Catalog numbers of the pool messages: 21150, 21153, 21155 and 21156 go
// to the error log (under MEMORY), the others are trace texts.
enum : int {
    MSG_MP_NO_TABLE = 21150,
    MSG_MP_CREATED = 21151,
    MSG_MP_TABLE_FULL = 21152,
    MSG_MP_BAD_DESTROY = 21153,
    MSG_MP_DESTROYING = 21154,
    MSG_MP_BAD_SIZE = 21155,
    MSG_MP_BAD_HANDLE = 21156,
    MSG_MP_ALLOC_FAILED = 21157,
    MSG_MP_ALLOCATED = 21158,
    MSG_MP_STRDUP_FAILED = 21159,
    MSG_MP_STATS_HEAD = 21161,
    MSG_MP_STATS_BLOCK = 21162,
    MSG_MP_STATS_TOTAL = 21163
};
// Fixed second inserts of the destruction and statistics headings.
constexpr int MP_DESTROY_MARK = 32;
constexpr int MP_STATS_MARK = 45;

static void setNext(PoolBlock* b, const PoolBlock* next)
{
    // The link is the distance from b to the next block, not an address. No block follows itself,
    // so 0 is free to mean the end of the list.
    b->nextOff = (next == &ListSentry)
                     ? 0
                     : static_cast<i64>(reinterpret_cast<intptr_t>(next) - reinterpret_cast<intptr_t>(b));
}

static bool handleInRange(int handle) { return handle >= 1 && handle <= MP_MAX_HANDLE; }

// The live entry a handle names, or null.
static PoolEntry* liveEntry(int handle)
{
    if (PoolTable == nullptr || !handleInRange(handle) || PoolTable[handle].incSize == 0)
        return nullptr;
    return &PoolTable[handle];
}

// A new block at the front of the pool's list with at least s bytes free,
// or null when it cannot be had. A shared pool has at most one block, the
// segment, and everything it hands out must fit in it.
static PoolBlock* NewBlock(PoolEntry* e, i64 s)
{
    // Keeps block size and header together within 32 bits, as freeBytes is an i32.
    if (s > INT32_MAX - MP_BLOCK_HEADER)
        return nullptr;
    // A request larger than usableSize gets a block of its own size. Under the override each block
    // is exactly as large as its one item.
    i64 freeSize = poolOverride ? s : (s > e->usableSize ? s : e->usableSize);
    PoolBlock* blk;
    if (e->shared) {
        i64 room = e->incSize - MP_BLOCK_HEADER;
        if (e->first != &ListSentry || s > room)
            return nullptr;
        // usableSize can exceed the segment's room when the pool was created with a negative kb,
        // because mpCreate then adds 4 bytes per unit instead of taking them off.
        if (freeSize > room)
            freeSize = room;
        i32 id = -1;
        blk = static_cast<PoolBlock*>(pkShmMalloc(static_cast<u32>(e->incSize), &id));
        if (blk == nullptr)
            return nullptr;
        // Until this first block exists, mpGetShmPoolID answers -1.
        e->shmId = id;
    } else {
        blk = static_cast<PoolBlock*>(BVT_MALLOC(freeSize + MP_BLOCK_HEADER));
        if (blk == nullptr)
            return nullptr;
    }
    blk->used = 0;
    blk->freeBytes = static_cast<i32>(freeSize);
    setNext(blk, e->first);
    e->first = blk;
    return blk;
}

// Room of size (>= 1) bytes from a live pool; lock held.
static void* PoolGet(PoolEntry* e, i32 size)
{
    // The mark sticks: after one refusal even a small request that would fit is refused, until the
    // destruction of some pool clears it.
    if (e->outOfMemory)
        return nullptr;
    // Rounded up in 64 bits, so that a size near INT32_MAX cannot overflow. With an alignment of
    // 8, 13 becomes 20 / 8 * 8 = 16.
    i64 s = (static_cast<i64>(size) + MP_ITEM_ALIGN - 1) / MP_ITEM_ALIGN * MP_ITEM_ALIGN;

    PoolBlock* prev = nullptr;
    PoolBlock* blk = e->first;
    // An empty pool takes the other branch, since its first block is the sentry with 0 bytes free.
    // For s = 48 and blocks with 96, 64 and 32 bytes free, the loop stops at the 64.
    if (blk->freeBytes >= s && !poolOverride) {
        // Best fit: the list is descending, so the last block that still fits
        // has the fewest free bytes among those that fit.
        for (PoolBlock* nx = mpNextBlock(blk); nx->freeBytes >= s; nx = mpNextBlock(blk)) {
            prev = blk;
            blk = nx;
        }
    } else {
        // The new block stands at the front, so prev stays null as the relinking below expects.
        blk = NewBlock(e, s);
        if (blk == nullptr) {
            e->outOfMemory = 1;
            MemFull = 1;
            return nullptr;
        }
    }

    void* item = reinterpret_cast<char*>(blk) + MP_BLOCK_HEADER + blk->used;
    blk->used += static_cast<u32>(s);
    blk->freeBytes -= static_cast<i32>(s);

    // Keep the list in descending order of free bytes: move the block behind
    // every block that now has more free room than it.
    PoolBlock* next = mpNextBlock(blk);
    // In the example above the block keeps 64 - 48 = 16 bytes and moves behind the 32, giving 96,
    // 32, 16. The sentry's 0 is never greater, so the last block stays where it is.
    if (next->freeBytes > blk->freeBytes) {
        if (prev == nullptr)
            e->first = next;
        else
            setNext(prev, next);
        PoolBlock* before = next;
        PoolBlock* at = mpNextBlock(next);
        while (at->freeBytes > blk->freeBytes) {
            before = at;
            at = mpNextBlock(at);
        }
        // blk must take over the link to at before the block in front of it is pointed at blk.
        setNext(blk, at);
        setNext(before, blk);
    }
    return item;
}

// Pool statistics under MEMORY; lock held.
static void DisplayStats(const PoolEntry* e)
{
    if (!Trace[TR_MEMORY])
        return;
    trNlsPrintf(TR_POS, MSG_MP_STATS_HEAD, e->incSize, MP_STATS_MARK);
    i64 sizes = 0, frees = 0, blocks = 0;
    for (const PoolBlock* b = e->first; b != &ListSentry; b = mpNextBlock(b)) {
        // The sum stays constant over a block's life: what PoolGet adds to used it takes from
        // freeBytes.
        i64 size = static_cast<i64>(b->used) + b->freeBytes;
        ++blocks;
        trNlsPrintf(TR_POS, MSG_MP_STATS_BLOCK, static_cast<long long>(blocks), static_cast<long long>(size),
                    static_cast<int>(b->freeBytes));
        sizes += size;
        frees += b->freeBytes;
    }
    // The inserts are the total with headers, the total without them, the free bytes and the bytes
    // handed out.
    trNlsPrintf(TR_POS, MSG_MP_STATS_TOTAL, static_cast<long long>(sizes + MP_BLOCK_HEADER * blocks),
                static_cast<long long>(sizes), static_cast<long long>(frees), static_cast<long long>(sizes - frees));
}

// Releases a live pool's blocks and frees its entry; lock held.
static void PoolDestroy(PoolEntry* e)
{
    if (e->shared) {
        if (e->first != &ListSentry)
            pkReleaseShrMem(e->shmId, e->first);
    } else {
        PoolBlock* b = e->first;
        while (b != &ListSentry) {
            // The link lies inside the block, so it is read before the block is freed.
            PoolBlock* next = mpNextBlock(b);
            BVT_FREE(b);
            b = next;
        }
    }
    e->first = &ListSentry;
    // From here on liveEntry refuses the handle. The next mpCreate may give the same number to a
    // new pool, so callers must drop a handle once its pool is destroyed.
    e->incSize = 0;
    e->usableSize = 0;
    e->shared = 0;
    e->shmId = -1;
    e->nextFree = FreeEntryList;
    FreeEntryList = e;

    // The memory given back may serve any pool, so all of them may try again.
    if (MemFull) {
        for (int h = 1; h <= MP_MAX_HANDLE; ++h)
            PoolTable[h].outOfMemory = 0;
        MemFull = 0;
    }
}

// mpDestroy's work for a live entry; lock held.
static void destroyLive(PoolEntry* e)
{
    if (Trace[TR_MEMORY]) {
        trNlsPrintf(TR_POS, MSG_MP_DESTROYING, e->handle, MP_DESTROY_MARK);
        DisplayStats(e);
    }
    PoolDestroy(e);
}

// Forgets a table without freeing it, so it belongs before the first pool or after mpDestroyAll,
// which also destroys the mutex made here.
void mpPoolInit()
{
    psMutexInit(&mempool_mutex, nullptr);
    PoolTable = nullptr;
    FreeEntryList = nullptr;
    PoolEntryCount = 0;
    MemFull = 0;
    poolOverride = 0;
    ListSentry = PoolBlock{};
}

int mpCreate(i32 kb)
{
    i64 blockSize = kb >= MP_MIN_KB ? static_cast<i64>(kb) * 1024 : MP_DEFAULT_BLOCK;
    // For a kb of 64 that is not below MP_MIN_KB, this is 65536 - 256 = 65280 less the header.
    // Memory for blocks is taken only at the first allocation.
    i64 usable = blockSize - MP_BLOCK_HEADER - 4 * static_cast<i64>(kb);
    // Both values are stored as i32. A kb of 2097152 would give 2147483648, one more than fits,
    // and is refused.
    if (blockSize > INT32_MAX || usable > INT32_MAX)
        return -1;

    psMutexLock(&mempool_mutex);
    if (PoolTable == nullptr) {
        PoolTable = static_cast<PoolEntry*>(BVT_CALLOC(MP_TABLE_ENTRIES, sizeof(PoolEntry)));
        if (PoolTable == nullptr) {
            trNlsLogPrintf(TR_POS, TR_MEMORY, MSG_MP_NO_TABLE);
            psMutexUnlock(&mempool_mutex);
            return -1;
        }
        for (int i = 0; i < MP_TABLE_ENTRIES; ++i) {
            PoolEntry& e = PoolTable[i];
            e.handle = i;
            e.first = &ListSentry;
            e.shmId = -1;
            // Chains entries 1 to MP_MAX_HANDLE; the last one ends the list with null.
            e.nextFree = (i >= 1 && i < MP_MAX_HANDLE) ? &PoolTable[i + 1] : nullptr;
        }
        FreeEntryList = &PoolTable[1];
        PoolEntryCount = MP_TABLE_ENTRIES;
    }

    PoolEntry* e = FreeEntryList;
    if (e == nullptr) {
        if (Trace[TR_MEMORY])
            trNlsPrintf(TR_POS, MSG_MP_TABLE_FULL);
        psMutexUnlock(&mempool_mutex);
        return -1;
    }
    FreeEntryList = e->nextFree;
    e->nextFree = nullptr;
    e->incSize = static_cast<i32>(blockSize);
    e->usableSize = static_cast<i32>(usable);
    e->outOfMemory = 0;
    e->shared = 0;
    e->shmId = -1;
    e->first = &ListSentry;
    int handle = e->handle;
    if (Trace[TR_MEMORY])
        trNlsPrintf(TR_POS, MSG_MP_CREATED, handle, static_cast<int>(e->incSize));
    psMutexUnlock(&mempool_mutex);
    return handle;
}

void* mpAlloc(int handle, i32 size)
{
    psMutexLock(&mempool_mutex);
    PoolEntry* e = liveEntry(handle);
    // Where NDEBUG removes the assert, the branch below logs the handle and returns null.
    assert(e != nullptr && "mpAlloc: handle names no live pool");
    if (e == nullptr) {
        trNlsLogPrintf(TR_POS, TR_MEMORY, MSG_MP_BAD_HANDLE, handle);
        psMutexUnlock(&mempool_mutex);
        return nullptr;
    }
    if (size < 1) {
        trNlsLogPrintf(TR_POS, TR_MEMORY, MSG_MP_BAD_SIZE, handle, static_cast<int>(size));
        psMutexUnlock(&mempool_mutex);
        return nullptr;
    }
    void* item = PoolGet(e, size);
    if (item != nullptr) {
        if (Trace[TR_MEMORY])
            trNlsPrintf(TR_POS, MSG_MP_ALLOCATED, static_cast<int>(size), handle);
    } else if (Trace[TR_MEMORY] || Trace[TR_GENERAL]) {
        trNlsPrintf(TR_POS, MSG_MP_ALLOC_FAILED, handle, static_cast<int>(size));
    }
    psMutexUnlock(&mempool_mutex);
    return item;
}

char* mpStrDup(int handle, const char* text)
{
    psMutexLock(&mempool_mutex);
    PoolEntry* e = liveEntry(handle);
    assert(e != nullptr && "mpStrDup: handle names no live pool");
    if (e == nullptr) {
        trNlsLogPrintf(TR_POS, TR_MEMORY, MSG_MP_BAD_HANDLE, handle);
        psMutexUnlock(&mempool_mutex);
        return nullptr;
    }
    if (text == nullptr) {
        psMutexUnlock(&mempool_mutex);
        return nullptr;
    }
    const NlsInfoObject* nls = nlsInfo();
    size_t len = nls->StrLen(text);
    if (len == 0) {
        psMutexUnlock(&mempool_mutex);
        // An empty text takes no room from the pool. All callers get the same single byte, so it
        // must not be written to as if it were a private copy.
        return EmptyString;
    }
    char* copy = nullptr;
    // Keeps len + 1, the text with its terminator, within the i32 that PoolGet takes.
    if (len < static_cast<size_t>(INT32_MAX))
        copy = static_cast<char*>(PoolGet(e, static_cast<i32>(len + 1)));
    if (copy != nullptr) {
        nls->StrCpy(copy, text);
    } else if (Trace[TR_MEMORY] || Trace[TR_GENERAL]) {
        // The text itself may be a secret: trace its length only.
        trNlsPrintf(TR_POS, MSG_MP_STRDUP_FAILED, len, handle);
    }
    psMutexUnlock(&mempool_mutex);
    return copy;
}

// A handle without a live pool is logged and changes nothing. All items of the pool go with its
// blocks; there is no release of a single item.
void mpDestroy(int handle)
{
    psMutexLock(&mempool_mutex);
    PoolEntry* e = liveEntry(handle);
    if (e == nullptr)
        trNlsLogPrintf(TR_POS, TR_MEMORY, MSG_MP_BAD_DESTROY, handle);
    else
        destroyLive(e);
    psMutexUnlock(&mempool_mutex);
}

void mpDestroyAll()
{
    psMutexLock(&mempool_mutex);
    if (PoolTable != nullptr) {
        for (int h = 1; h <= MP_MAX_HANDLE; ++h)
            if (PoolTable[h].incSize != 0)
                destroyLive(&PoolTable[h]);
        // The table goes only after the pools, since PoolDestroy still writes to its entries.
        BVT_FREE(PoolTable);
    }
    PoolTable = nullptr;
    FreeEntryList = nullptr;
    PoolEntryCount = 0;
    psMutexUnlock(&mempool_mutex);
    // No pool call may run from here until mpPoolInit makes the mutex again.
    psMutexDestroy(&mempool_mutex);
}

void mpSetShmPoolBit(int handle)
{
    assert(handleInRange(handle));
    psMutexLock(&mempool_mutex);
    PoolEntry* e = liveEntry(handle);
    // Ignored once the pool has a block: PoolDestroy goes by this flag, and would hand an
    // allocator block to pkReleaseShrMem.
    if (e != nullptr && e->first == &ListSentry)
        e->shared = 1;
    psMutexUnlock(&mempool_mutex);
}

int mpGetShmPoolID(int handle)
{
    assert(handleInRange(handle));
    psMutexLock(&mempool_mutex);
    int id = (PoolTable != nullptr && handleInRange(handle)) ? PoolTable[handle].shmId : -1;
    psMutexUnlock(&mempool_mutex);
    return id;
}

void* mpGetShmPoolAddr(int handle)
{
    assert(handleInRange(handle));
    psMutexLock(&mempool_mutex);
    void* addr = nullptr;
    if (PoolTable != nullptr && handleInRange(handle) && PoolTable[handle].first != &ListSentry)
        addr = PoolTable[handle].first;
    psMutexUnlock(&mempool_mutex);
    return addr;
}

int mpStatus(int handle)
{
    psMutexLock(&mempool_mutex);
    // Checks only the range, so an entry without a live pool is answered for as well.
    int st = (PoolTable != nullptr && handleInRange(handle)) ? (PoolTable[handle].outOfMemory ? 1 : 0) : -1;
    psMutexUnlock(&mempool_mutex);
    return st;
}

void mpPoolOverride()
{
    psMutexLock(&mempool_mutex);
    // Holds for all pools until mpPoolInit. Each later request needs a new block, so a shared pool
    // that already has its segment refuses it.
    poolOverride = 1;
    psMutexUnlock(&mempool_mutex);
}
