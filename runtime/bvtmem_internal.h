// Record layouts and size rules of the tracked memory allocator, and a few
// internal views of its state. Only the allocator and its tests include this
// header; no other module may rely on the layouts.
//
// Layout on a 64-bit machine (sizes in bytes):
//   segment      = SegHead (32) | blocks, back to back | end mark (8)
//   block        = CBlkHead (8) | data; in use the data is the caller's
//   free block   = CBlkHead (8) | next, prev of its bucket ring (16) | ...
//   direct block = DirHead (48, ends in a CBlkHead) | caller's data
// Block sizes are multiples of 8, so every pointer handed out is 8-byte
// aligned; direct blocks are 16-byte aligned (the platform allocation is).
#pragma once

#include <climits>
#include <cstddef>

#include "runtime/bvtmem.h"

// Head in front of every block of a segment, of the end mark and of the
// caller's data of a direct block.
struct CBlkHead {
    u16 magic;    // CB_MAGVAL, FB_MAGVAL, or DEAD_MAGVAL for a head that no longer starts a block
    u16 prevFree; // total size of the block right before when that one is free, else 0
    i32 size;     // in use: -(total size); free: +(total size); direct: 0; end mark: EMark
};

constexpr u16 CB_MAGVAL = 0x3917;   // block in use, end mark, direct block
constexpr u16 FB_MAGVAL = 0x5386;   // free block
constexpr u16 DEAD_MAGVAL = 0x0DEA; // written over a head that a release merged away
constexpr i32 EMark = INT32_MIN;    // size word of a segment's end mark (0x80000000)

// A free block: its head, then the links of its bucket ring. Also the layout
// of the bucket sentinels (size 0x7FFFFFFF, prevFree = bucket index) and of
// NoVictim (size 0).
struct FreeBlk {
    CBlkHead h;
    FreeBlk* next;
    FreeBlk* prev;
};

// Front of a segment: its links in the SegList ring, and its links in the
// address index (one per 64 KB page the segment touches), through which a
// release finds out whether a pointer lies in a segment before it reads it.
struct SegHead {
    SegHead* next;
    SegHead* prev;
    SegHead* pageNext[2];
};

// Front of a direct block: the platform allocation's total size, its links in
// the DirBlockList ring and in the direct-block index, then a block head
// (CB_MAGVAL, prevFree 0, size 0) right in front of the caller's data.
struct DirHead {
    i64 total;
    DirHead* next;
    DirHead* prev;
    DirHead* hashNext;
    u64 unused; // keeps the caller's data 16-byte aligned
    CBlkHead head;
};

constexpr long kBlkHeadSize = sizeof(CBlkHead);
constexpr long kGranule = 8;       // block sizes are multiples of this
constexpr long kGranuleShift = 3;  // log2(kGranule)
constexpr long kMinBlock = sizeof(FreeBlk);              // smallest block: a free block's head and links
constexpr long kMinData = kMinBlock - kBlkHeadSize;      // smallest usable size of a block
constexpr long kSplitMax = kMinBlock; // a remainder this small or smaller goes out with the block
constexpr long kSegHeadSize = sizeof(SegHead);
constexpr long kSegPage = 65536;   // page size of the segment address index
constexpr long kSegPageShift = 16;
// Usable segment size (the largest request a segment serves): KX_SEG_SIZE's
// initial value. The other segment numbers follow from it.
constexpr long kSegUsable = 65384;
constexpr long kSegBlockSize = kSegUsable + kBlkHeadSize;                  // a fresh segment's one block
constexpr long kSegAllocSize = kSegHeadSize + kSegBlockSize + kBlkHeadSize; // platform allocation
constexpr long kSegUsableMax = kSegPage - kSegHeadSize - 2 * kBlkHeadSize;  // largest KX_SEG_SIZE
constexpr long kDirHeadSize = sizeof(DirHead);
constexpr long kDirShrinkSlack = 1024; // a direct block shrinks only by at least this much
constexpr long kSegMinCountInit = 2;   // wholly free segments go only while more than this exist

// Free-block buckets: 96 of one size each, then 31 of 2,048 bytes each, and a
// last one for everything from there up.
constexpr int kBucketCount = 128;
constexpr int kOneSizeBuckets = 96;
constexpr int kRangeShift = 11;
constexpr int kMaskWords = 6; // words 0-3 bits of the buckets, word 4 zero, word 5 all ones

// Total block size for a request of n bytes (1 <= n <= KX_SEG_SIZE).
constexpr long bvtBlockSizeFor(long n)
{
    long r = (n + kGranule - 1) & ~(kGranule - 1);
    return (r < kMinData ? kMinData : r) + kBlkHeadSize;
}

// Bucket of a free block of total size s.
constexpr int fbIndex(long s)
{
    long i = (s - kGranule) >> kGranuleShift;
    if (i < kOneSizeBuckets)
        return (int)i;
    i = kOneSizeBuckets + ((s - kGranule) >> kRangeShift);
    return i > kBucketCount - 1 ? kBucketCount - 1 : (int)i;
}

static_assert(sizeof(CBlkHead) == 8 && offsetof(CBlkHead, size) == 4);
static_assert(sizeof(FreeBlk) == 24 && offsetof(FreeBlk, next) == 8);
static_assert(sizeof(SegHead) == 32 && sizeof(SegHead) % kGranule == 0);
static_assert(sizeof(DirHead) == 48 && offsetof(DirHead, head) + sizeof(CBlkHead) == sizeof(DirHead));
static_assert(sizeof(DirHead) % 16 == 0, "direct blocks keep the platform's 16-byte alignment");
static_assert(kSegUsable % kGranule == 0 && kSegUsable <= kSegUsableMax);
static_assert(kSegBlockSize == 65392 && kSegAllocSize == 65432);
static_assert(kSegBlockSize <= 0xFFFF, "prevFree holds any segment block size");
static_assert(kSegAllocSize <= kSegPage, "a segment touches at most two index pages");
static_assert(bvtBlockSizeFor(1) == kMinBlock && bvtBlockSizeFor(kSegUsable) == kSegBlockSize);
static_assert(fbIndex(kMinBlock) == 2 && fbIndex(kSegBlockSize) == kBucketCount - 1);

// Internal views for tests; each takes mem_mutex.
struct bvtMemStats {
    long segCount, dirBlockCount, maxSegments, maxDirBlocks;
    long totalAlloced, totalFree; // as the last pool check recounted them
    long segMinCount;
};
bvtMemStats bvtMemGetStats();
// The release's classification of a pointer: 0 in use, 1 unknown, 2 free.
int bvtMemCheckPtr(const void* ptr);
// Lists a segment block's contents on the trace (MEMDETAIL); ptr as handed out.
void bvtMemBlockDump(const void* ptr);
