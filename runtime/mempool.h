// Memory pools: many small allocations taken from large blocks and released
// together when the pool is destroyed. Pools are named by small integer
// handles into one table of MP_TABLE_ENTRIES entries; a pool may take its one
// block from a private System V shared-memory segment so that another process
// (the trusted agent) can attach it and read it through offsets from its base.
// Every operation takes mempool_mutex for its whole work (lock order: pool
// lock, then nls_mutex, then mem_mutex).
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"
#include "runtime/psmutex.h"

// Size of the pool table; handles run from 1 to MP_TABLE_ENTRIES - 1, entry 0
// is never handed out.
constexpr int MP_TABLE_ENTRIES = 512;
constexpr int MP_MAX_HANDLE = MP_TABLE_ENTRIES - 1;

// Block size for a pool created with kb below MP_MIN_KB.
constexpr int MP_MIN_KB = 2;
constexpr int MP_DEFAULT_BLOCK = 2048;

// Every request is rounded up to a multiple of MP_ITEM_ALIGN (minimum one
// unit), so every item is aligned for a pointer or a 64-bit number.
constexpr int MP_ITEM_ALIGN = 8;

// Header of a block. Room is handed out from the front: an item starts at
// the block + sizeof(PoolBlock) + the bytes already handed out. The header
// holds no address: the link to the next block of the pool is the distance
// in bytes from this block to the next one (0: end of the list), so a block
// in shared memory means the same in every process that attaches it.
struct PoolBlock {
    u32 used;      // bytes already handed out from this block
    i32 freeBytes; // bytes still free
    i64 nextOff;   // distance to the next block of the pool, 0 at the end
};
static_assert(sizeof(PoolBlock) == 16, "block header is 16 bytes");
static_assert(offsetof(PoolBlock, used) == 0 && offsetof(PoolBlock, freeBytes) == 4 &&
                  offsetof(PoolBlock, nextOff) == 8,
              "block header layout is read by every process attaching a shared pool");
constexpr int MP_BLOCK_HEADER = (int)sizeof(PoolBlock);

// One entry of the pool table (process-local; never placed in shared memory).
struct PoolEntry {
    i32 incSize;        // block size in bytes; 0 while the entry is free
    i32 usableSize;     // usable size of a new block
    PoolBlock* first;   // first block, descending by free bytes; &ListSentry when none
    PoolEntry* nextFree; // next entry of FreeEntryList
    u32 shared;         // 1: the pool's block comes from shared memory
    i32 shmId;          // shared-memory id of the pool's block; -1 when none
    u32 outOfMemory;    // 1: every request fails until a pool is destroyed while MemFull
    i32 handle;         // the entry's own index
};
static_assert(sizeof(PoolEntry) == 40, "pool table entry layout for 64 bits");

// Module state, readable for inspection; change it only through the calls.
extern PoolEntry* PoolTable;     // null until the first mpCreate
extern PoolEntry* FreeEntryList; // free entries, most recently freed first
extern int PoolEntryCount;       // MP_TABLE_ENTRIES once the table exists, else 0
extern int MemFull;              // set when any pool failed to get a block
extern int poolOverride;         // 1: every request takes a new block of exactly its size
extern PoolBlock ListSentry;     // zeroed header that ends every block list
extern char* const EmptyString;  // what mpStrDup gives for an empty text; not pool memory
extern psMutex_t mempool_mutex;

// Next block of a block list; ListSentry after the last block.
inline PoolBlock* mpNextBlock(const PoolBlock* b)
{
    if (b->nextOff == 0)
        return &ListSentry;
    return reinterpret_cast<PoolBlock*>(reinterpret_cast<intptr_t>(b) + b->nextOff);
}

// Core start-up: initialises the lock and clears all module state.
void mpPoolInit();

// New pool with blocks of kb * 1024 bytes (2048 for kb below 2). Returns the
// handle (1 to 511) or -1 when the table is full or cannot be allocated, or
// when kb gives a block size beyond the 32-bit range.
int mpCreate(i32 kb);

// At least size bytes of room in the pool, aligned to MP_ITEM_ALIGN, valid
// until the pool is destroyed; null for a bad handle, a size below 1, a pool
// marked out of memory, or when no new block can be had (which marks the pool
// out of memory and sets MemFull).
void* mpAlloc(int handle, i32 size);

// Copy of text in the pool (null on failure or for a null text); for an
// empty text the shared EmptyString, which uses no pool room.
char* mpStrDup(int handle, const char* text);

// Releases every block of the pool and frees its handle for reuse (it is the
// next one mpCreate hands out). A bad or destroyed handle is logged and
// nothing changes. When MemFull is set, every pool may try again afterwards.
void mpDestroy(int handle);

// Core clean-up: destroys every live pool, releases the table and destroys
// the lock; mpPoolInit must run again before the pools are used from threads.
void mpDestroyAll();

// Marks a pool as a shared-memory pool; only while the pool holds no block
// (otherwise nothing changes). Its one block is a private segment of the
// pool's block size, and a request that does not fit in the room left in it
// is refused as out of memory: the pool never grows a second segment.
void mpSetShmPoolBit(int handle);
// Shared-memory id recorded for the pool; -1 before its first allocation or
// for a handle outside 1 to 511.
int mpGetShmPoolID(int handle);
// Address of the pool's first block, the base of all offsets into a shared
// pool; null while the pool holds no block or for a handle outside 1 to 511.
void* mpGetShmPoolAddr(int handle);

// 1 when the pool is marked out of memory, 0 when not, -1 for a handle outside
// 1 to 511 (or before the table exists). Not called within the system.
int mpStatus(int handle);
// Sets poolOverride. Not called within the system.
void mpPoolOverride();
