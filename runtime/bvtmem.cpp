// Tracked memory allocator: owns the segments, the free-block buckets with
// their bitmap and Victim, the direct blocks, the pool check and the block
// listings. One lock, mem_mutex, guards all of it. While the lock is held the
// allocator allocates nothing but the platform memory of segments and direct
// blocks; every line it writes is formatted on the stack and handed to the
// log hook.
#include "runtime/bvtmem.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/bvtmem_internal.h"
#include "runtime/psmutex.h"
#include "runtime/trace.h"

long KX_SEG_SIZE = kSegUsable;

namespace {

// ---- State (all guarded by mem_mutex) ----

psMutex_t mem_mutex = PTHREAD_MUTEX_INITIALIZER;

// Segment geometry, taken from KX_SEG_SIZE by bvtInitMemStatics.
long g_segUsable = kSegUsable;
long g_segBlock = kSegBlockSize;
long g_segAlloc = kSegAllocSize;

constexpr i32 kSentinelSize = 0x7FFFFFFF;

struct FbTable {
    FreeBlk b[kBucketCount];
};
extern FbTable fbTable;
template <size_t... I>
constexpr FbTable makeFbTable(std::index_sequence<I...>)
{
    return FbTable{{FreeBlk{{FB_MAGVAL, (u16)I, kSentinelSize}, &fbTable.b[I], &fbTable.b[I]}...}};
}
// The bucket rings start empty: each sentinel links to itself.
constinit FbTable fbTable = makeFbTable(std::make_index_sequence<kBucketCount>{});
u32 fbMask[kMaskWords] = {0, 0, 0, 0, 0, ~0u};
FreeBlk NoVictim = {{FB_MAGVAL, 0, 0}, nullptr, nullptr};
FreeBlk* Victim = &NoVictim;

constinit SegHead SegList = {&SegList, &SegList, {nullptr, nullptr}};
constinit DirHead DirBlockList = {0, &DirBlockList, &DirBlockList, nullptr, 0, {CB_MAGVAL, 0, 0}};

// Address indexes: segments by the 64 KB pages they touch, direct blocks by
// their header address. Chains run through SegHead::pageNext and
// DirHead::hashNext, so the indexes never allocate.
constexpr int kSegIndexSize = 4096;
constexpr int kDirIndexSize = 1024;
constexpr int kDirIndexBits = 10;
static_assert(1 << kDirIndexBits == kDirIndexSize);
SegHead* segIndex[kSegIndexSize];
DirHead* dirIndex[kDirIndexSize];

long SegCount, DirBlockCount, MaxSegments, MaxDirBlocks, TotalAlloced, TotalFree;
long SegMinCount = kSegMinCountInit;

const char* SrcFile = "";
int SrcLine = 0;

bvtNoMemFn pfnCallIfNoMem = nullptr;
bvtAbortFn pfnCallIfAbort = nullptr;
int CheckLevel = 0;
int CheckCount = 0;

bvtMemLogFn g_logHook = nullptr;

// ---- Lines and assertions ----

constexpr size_t kLineMax = 512;

void defaultLog(int, const char* text) { std::fputs(text, stderr); }

void emit(int traceClass, const char* fmt, va_list ap)
{
    char buf[kLineMax];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    (g_logHook ? g_logHook : defaultLog)(traceClass, buf);
}

// An error-log line (written whatever the trace classes are).
__attribute__((format(printf, 1, 2))) void memErrLog(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(TR_MEMORY | BVTMEM_ERRLOG, fmt, ap);
    va_end(ap);
}

// A trace line of the given class; the caller has tested the class.
__attribute__((format(printf, 2, 3))) void memTrace(int traceClass, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(traceClass, fmt, ap);
    va_end(ap);
}

[[noreturn]] void memCheckFailed(const char* what, const char* cond, int line)
{
    char buf[kLineMax];
    std::snprintf(buf, sizeof buf, "bvtmem: assertion failed: %s [%s] at line %d\n", what, cond, line);
    if (g_logHook)
        g_logHook(TR_MEMORY | BVTMEM_ERRLOG, buf);
    std::fputs(buf, stderr);
    std::abort();
}

// A failed invariant ends the process, naming the condition.
#define MEM_CHECK(cond, what) ((cond) ? (void)0 : memCheckFailed(what, #cond, __LINE__))

bool memTraceOn() { return Trace[TR_MEMORY] || Trace[TR_ERROR]; }

// ---- Block helpers ----

CBlkHead* headOf(const void* p) { return (CBlkHead*)((char*)p - kBlkHeadSize); }
CBlkHead* firstBlock(SegHead* s) { return (CBlkHead*)(s + 1); }
CBlkHead* endMark(SegHead* s) { return (CBlkHead*)((char*)firstBlock(s) + g_segBlock); }
CBlkHead* after(CBlkHead* h, long size) { return (CBlkHead*)((char*)h + size); }
long roundUp(long n) { return (n + kGranule - 1) & ~(kGranule - 1); }

// Total size of a segment block (not the end mark), checked.
long blockSize(const CBlkHead* h)
{
    i32 sz = h->size;
    MEM_CHECK(sz != 0 && sz != EMark, "a segment block has a size");
    long total = sz < 0 ? -(long)sz : sz;
    MEM_CHECK(total >= kMinBlock && total <= g_segBlock && total % kGranule == 0,
              "a segment block is never larger than a segment's block");
    return total;
}

bool isFree(const CBlkHead* h) { return h->magic == FB_MAGVAL; }

void* handOut(CBlkHead* h)
{
    void* p = h + 1;
    MEM_CHECK((uintptr_t)p % kGranule == 0, "every pointer handed out is aligned");
    return p;
}

// Largest request that can still be rounded and given a direct header.
constexpr long kMaxRequest = LONG_MAX - kDirHeadSize - kGranule;

// ---- Buckets ----

void setBit(int i) { fbMask[i >> 5] |= 1u << (i & 31); }
void clearBit(int i) { fbMask[i >> 5] &= ~(1u << (i & 31)); }
bool bitSet(int i) { return (fbMask[i >> 5] >> (i & 31)) & 1u; }

void fbHashAdd(FreeBlk* b)
{
    int i = fbIndex(b->h.size);
    FreeBlk* x = fbTable.b[i].next;
    while (x->h.size < b->h.size) // the sentinel's size stops the walk
        x = x->next;
    b->next = x;
    b->prev = x->prev;
    x->prev->next = b;
    x->prev = b;
    setBit(i);
    if (b->h.size > Victim->h.size)
        Victim = b;
}

void fbHashDel(FreeBlk* b)
{
    MEM_CHECK(b->next->prev == b && b->prev->next == b, "a free block's bucket neighbours link back to it");
    if (b->next == b->prev) // only member: both links are the sentinel
        clearBit(b->next->h.prevFree);
    b->prev->next = b->next;
    b->next->prev = b->prev;
    Victim = &NoVictim;
}

void fbHashReset()
{
    for (FreeBlk& s : fbTable.b)
        s.next = s.prev = &s;
    for (int w = 0; w < 4; ++w)
        fbMask[w] = 0;
    Victim = &NoVictim;
}

// Smallest fitting block of the request's bucket, else Victim, else the
// smallest block of the next non-empty bucket; null when there is none.
FreeBlk* fbHashScan(long m)
{
    int i = fbIndex(m);
    FreeBlk* s = &fbTable.b[i];
    if (s->prev != s && s->prev->h.size >= m) {
        if (i < kOneSizeBuckets)
            return s->next; // one size: all fit, the front one is taken
        FreeBlk* b = s->prev;
        while (b->prev != s && b->prev->h.size >= m)
            b = b->prev;
        return b;
    }
    if (Victim->h.size >= m)
        return Victim;
    int j = i + 1;
    int w = j >> 5;
    u32 bits = fbMask[w] & (~0u << (j & 31));
    while (bits == 0) // word 5 is all ones
        bits = fbMask[++w];
    if (w >= 4)
        return nullptr;
    return fbTable.b[(w << 5) + __builtin_ctz(bits)].next;
}

void fbCheckTable()
{
    for (int i = 0; i < kBucketCount; ++i) {
        bool empty = fbTable.b[i].next == &fbTable.b[i];
        if (bitSet(i) && empty)
            memErrLog("Hash table error: bit %d marked\n", i);
        else if (!bitSet(i) && !empty)
            memErrLog("Hash table error: bit %d not marked\n", i);
    }
}

// ---- Address indexes ----

uintptr_t pageOf(const void* p) { return (uintptr_t)p >> kSegPageShift; }
int segSlot(uintptr_t page) { return (int)(page & (kSegIndexSize - 1)); }

// The chain link of segment s in slot `slot` (its two pages lie in
// neighbouring slots, so the slot tells which page's link it is).
SegHead** segLink(SegHead* s, int slot)
{
    return &s->pageNext[(slot - segSlot(pageOf(s))) & (kSegIndexSize - 1)];
}

void segIndexAdd(SegHead* s)
{
    for (uintptr_t p = pageOf(s); p <= pageOf((char*)s + g_segAlloc - 1); ++p) {
        int slot = segSlot(p);
        *segLink(s, slot) = segIndex[slot];
        segIndex[slot] = s;
    }
}

void segIndexDel(SegHead* s)
{
    for (uintptr_t p = pageOf(s); p <= pageOf((char*)s + g_segAlloc - 1); ++p) {
        int slot = segSlot(p);
        SegHead** pp = &segIndex[slot];
        while (*pp != s) {
            MEM_CHECK(*pp != nullptr, "a held segment is in the address index");
            pp = segLink(*pp, slot);
        }
        *pp = *segLink(s, slot);
    }
}

SegHead* segFind(const void* ptr)
{
    uintptr_t a = (uintptr_t)ptr;
    int slot = segSlot(pageOf(ptr));
    for (SegHead* s = segIndex[slot]; s != nullptr; s = *segLink(s, slot))
        if (a >= (uintptr_t)s && a < (uintptr_t)s + (uintptr_t)g_segAlloc)
            return s;
    return nullptr;
}

int dirSlot(uintptr_t d) { return (int)(((u64)(d >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kDirIndexBits)); }

void dirIndexAdd(DirHead* d)
{
    int slot = dirSlot((uintptr_t)d);
    d->hashNext = dirIndex[slot];
    dirIndex[slot] = d;
}

void dirIndexDel(DirHead* d)
{
    DirHead** pp = &dirIndex[dirSlot((uintptr_t)d)];
    while (*pp != d) {
        MEM_CHECK(*pp != nullptr, "a held direct block is in the direct-block index");
        pp = &(*pp)->hashNext;
    }
    *pp = d->hashNext;
}

// The held direct block whose data starts at ptr, or null. Reads nothing at ptr.
DirHead* dirFind(const void* ptr)
{
    uintptr_t d = (uintptr_t)ptr - (uintptr_t)kDirHeadSize;
    for (DirHead* x = dirIndex[dirSlot(d)]; x != nullptr; x = x->hashNext)
        if ((uintptr_t)x == d)
            return x;
    return nullptr;
}

// The head in front of ptr when ptr may start a block of a held segment,
// else null (nothing at ptr is read).
CBlkHead* segHeadOf(const void* ptr)
{
    if ((uintptr_t)ptr % kGranule != 0)
        return nullptr;
    SegHead* s = segFind(ptr);
    if (s == nullptr || (uintptr_t)ptr < (uintptr_t)(firstBlock(s) + 1))
        return nullptr;
    return headOf(ptr);
}

// ---- Platform memory ----

// Asks the no-memory hook what to do while the platform refuses.
void* platformAlloc(size_t n)
{
    for (;;) {
        void* p = bvtNativeMalloc(n);
        if (p != nullptr)
            return p;
        if (pfnCallIfNoMem == nullptr)
            return nullptr;
        int r = pfnCallIfNoMem();
        if (r == 1)
            return nullptr;
        if (r == 2 && pfnCallIfAbort != nullptr)
            pfnCallIfAbort();
    }
}

// ---- Segments ----

// A new segment at the head of SegList; returns its one free block, which is
// in its bucket.
FreeBlk* BvtSegAlloc()
{
    SegHead* s = (SegHead*)platformAlloc((size_t)g_segAlloc);
    if (s == nullptr)
        return nullptr;
    s->next = SegList.next;
    s->prev = &SegList;
    SegList.next->prev = s;
    SegList.next = s;
    segIndexAdd(s);
    if (++SegCount > MaxSegments)
        MaxSegments = SegCount;
    FreeBlk* b = (FreeBlk*)firstBlock(s);
    b->h = {FB_MAGVAL, 0, (i32)g_segBlock};
    *endMark(s) = {CB_MAGVAL, (u16)g_segBlock, EMark};
    fbHashAdd(b);
    return b;
}

void segUnlink(SegHead* s)
{
    MEM_CHECK(s->next->prev == s && s->prev->next == s, "a segment's neighbours link back to it");
    s->prev->next = s->next;
    s->next->prev = s->prev;
    segIndexDel(s);
    --SegCount;
}

// blk is a wholly free segment's block. Only the first segment of the ring
// goes back to the platform, and the following ones while they are wholly
// free too, as long as more than SegMinCount segments are held.
void BvtSegFree(FreeBlk* blk)
{
    SegHead* s = (SegHead*)blk - 1;
    if (s != SegList.next)
        return;
    while (SegCount > SegMinCount && (s = SegList.next) != &SegList) {
        FreeBlk* f = (FreeBlk*)firstBlock(s);
        if (f->h.magic != FB_MAGVAL || f->h.size != g_segBlock)
            break;
        fbHashDel(f);
        segUnlink(s);
        bvtNativeFree(s);
    }
}

// ---- Direct blocks ----

void* BvtDirAlloc(long n)
{
    if (n > kMaxRequest)
        return nullptr;
    long total = roundUp(n) + kDirHeadSize;
    DirHead* d = (DirHead*)platformAlloc((size_t)total);
    if (d == nullptr)
        return nullptr;
    d->total = total;
    d->unused = 0;
    d->head = {CB_MAGVAL, 0, 0};
    d->next = DirBlockList.next;
    d->prev = &DirBlockList;
    DirBlockList.next->prev = d;
    DirBlockList.next = d;
    dirIndexAdd(d);
    if (++DirBlockCount > MaxDirBlocks)
        MaxDirBlocks = DirBlockCount;
    return handOut(&d->head);
}

void dirUnlink(DirHead* d)
{
    MEM_CHECK(d->next->prev == d && d->prev->next == d, "a direct block's neighbours link back to it");
    d->prev->next = d->next;
    d->next->prev = d->prev;
    dirIndexDel(d);
}

void BvtDirFree(DirHead* d)
{
    dirUnlink(d);
    --DirBlockCount;
    bvtNativeFree(d);
}

// Platform reallocation of a direct block to m usable bytes; null (the block
// intact) when the platform refuses.
void* dirResize(DirHead* d, long m)
{
    MEM_CHECK(d->next->prev == d && d->prev->next == d, "a direct block's neighbours link back to it");
    dirIndexDel(d);
    DirHead* nd = (DirHead*)std::realloc(d, (size_t)(m + kDirHeadSize));
    if (nd == nullptr) {
        dirIndexAdd(d);
        return nullptr;
    }
    nd->total = m + kDirHeadSize;
    nd->next->prev = nd;
    nd->prev->next = nd;
    dirIndexAdd(nd);
    return handOut(&nd->head);
}

// ---- Blocks ----

void* BvtBlockAlloc(long n)
{
    if (n > g_segUsable) {
        // No bucket holds a block this large.
        return BvtDirAlloc(n);
    }
    long m = bvtBlockSizeFor(n);
    FreeBlk* b = fbHashScan(m);
    if (b == nullptr && (b = BvtSegAlloc()) == nullptr)
        return nullptr;
    MEM_CHECK(b->h.magic == FB_MAGVAL && b->h.size >= m, "a block taken from a bucket is free and large enough");
    fbHashDel(b);
    long size = b->h.size;
    CBlkHead* next = after(&b->h, size);
    MEM_CHECK(next->prevFree == size && !isFree(next), "a free block's successor records its size");
    long rest = size - m;
    CBlkHead* out;
    if (rest <= kSplitMax) {
        b->h.size = (i32)-size;
        b->h.magic = CB_MAGVAL;
        out = &b->h;
    } else {
        // The caller's part comes from the end; the free part keeps its place.
        b->h.size = (i32)rest;
        fbHashAdd(b);
        out = after(&b->h, rest);
        *out = {CB_MAGVAL, (u16)rest, (i32)-m};
    }
    next->prevFree = 0;
    return handOut(out);
}

// Releases the block whose data starts at ptr; refuses (error-log line) what
// is neither a held direct block nor the start of a block in use.
void BvtBlockFree(void* ptr)
{
    if (DirHead* d = dirFind(ptr)) {
        BvtDirFree(d);
        return;
    }
    CBlkHead* h = segHeadOf(ptr);
    if (h == nullptr || h->magic != CB_MAGVAL || h->size >= 0 || h->size == EMark) {
        memErrLog("Attempt to free unknown pointer. Addr %p, File %s, Line %d\n", ptr, SrcFile, SrcLine);
        return;
    }
    long size = blockSize(h);
    FreeBlk* blk;
    if (h->prevFree != 0) {
        blk = (FreeBlk*)((char*)h - h->prevFree);
        MEM_CHECK(isFree(&blk->h) && blk->h.size == h->prevFree,
                  "a block's preceding-free size is its free predecessor's size");
        fbHashDel(blk);
        blk->h.size += (i32)size;
        h->magic = DEAD_MAGVAL; // a second release of ptr is refused
    } else {
        h->size = (i32)size;
        h->magic = FB_MAGVAL;
        blk = (FreeBlk*)h;
    }
    CBlkHead* next = after(&blk->h, blk->h.size);
    if (isFree(next)) {
        MEM_CHECK(next->prevFree == 0 && next->size > 0, "a free block follows a block in use");
        fbHashDel((FreeBlk*)next);
        blk->h.size += next->size;
        next->magic = DEAD_MAGVAL;
        next = after(&blk->h, blk->h.size);
    }
    MEM_CHECK(!isFree(next), "two free blocks are never adjacent");
    next->prevFree = (u16)blk->h.size;
    fbHashAdd(blk);
    if (blk->h.size == g_segBlock)
        BvtSegFree(blk);
}

// The caller's data of a block in use starts at ptr; n >= 1.
void* BvtBlockRealloc(void* ptr, long n)
{
    if (n > kMaxRequest)
        return nullptr;
    long mp = roundUp(n);
    if (mp < kMinData)
        mp = kMinData;

    if (DirHead* d = dirFind(ptr)) {
        long du = d->total - kDirHeadSize;
        if (mp > du)
            return dirResize(d, mp);
        if (mp <= g_segUsable) {
            void* q = BvtBlockAlloc(mp);
            if (q == nullptr)
                return nullptr;
            std::memcpy(q, ptr, (size_t)mp);
            BvtDirFree(d);
            return q;
        }
        if (du - mp >= kDirShrinkSlack)
            return dirResize(d, mp);
        return ptr;
    }

    CBlkHead* h = headOf(ptr);
    long size = blockSize(h);
    long u = size - kBlkHeadSize;
    CBlkHead* next = after(h, size);
    if (mp > u) {
        void* q;
        if (mp > g_segUsable) {
            q = BvtDirAlloc(mp);
        } else if (isFree(next) && u + next->size >= mp) {
            // Grow in place into the free neighbour.
            long nsize = next->size;
            long rest = nsize - (mp - u);
            fbHashDel((FreeBlk*)next);
            next->magic = DEAD_MAGVAL;
            if (rest <= kSplitMax) {
                h->size = (i32)(-(size + nsize));
                after(h, size + nsize)->prevFree = 0;
            } else {
                h->size = (i32)(-(mp + kBlkHeadSize));
                FreeBlk* f = (FreeBlk*)after(h, mp + kBlkHeadSize);
                f->h = {FB_MAGVAL, 0, (i32)rest};
                after(&f->h, rest)->prevFree = (u16)rest;
                fbHashAdd(f);
            }
            return ptr;
        } else {
            q = BvtBlockAlloc(mp);
        }
        if (q == nullptr)
            return nullptr;
        std::memcpy(q, ptr, (size_t)u);
        BvtBlockFree(ptr);
        return q;
    }

    long tail = u - mp;
    if (tail >= kMinBlock) {
        h->size = (i32)(-(mp + kBlkHeadSize));
        FreeBlk* t = (FreeBlk*)after(h, mp + kBlkHeadSize);
        t->h = {FB_MAGVAL, 0, (i32)tail};
        if (isFree(next)) {
            fbHashDel((FreeBlk*)next);
            t->h.size += next->size;
            next->magic = DEAD_MAGVAL;
        }
        after(&t->h, t->h.size)->prevFree = (u16)t->h.size;
        fbHashAdd(t);
    }
    return ptr;
}

// Allocates n bytes and zeroes the block's whole usable size.
void* BvtBlock0Alloc(long n)
{
    void* p = BvtBlockAlloc(n);
    if (p == nullptr)
        return nullptr;
    CBlkHead* h = headOf(p);
    long usable = h->size == 0 ? ((DirHead*)((char*)p - kDirHeadSize))->total - kDirHeadSize
                               : -(long)h->size - kBlkHeadSize;
    std::memset(p, 0, (size_t)usable);
    return p;
}

// 0 in use, 1 unknown, 2 free. With the MEMORY and ERROR classes off only the
// head in front of ptr is read, and only when ptr lies in a held segment.
int BvtCheckPtr(const void* ptr)
{
    if (!memTraceOn()) {
        if (dirFind(ptr) != nullptr)
            return 0;
        CBlkHead* h = segHeadOf(ptr);
        if (h == nullptr)
            return 1;
        if (h->magic == CB_MAGVAL && h->size < 0 && h->size != EMark)
            return 0;
        if (h->magic == FB_MAGVAL && h->size >= 1)
            return 2;
        return 1;
    }
    uintptr_t p = (uintptr_t)ptr;
    for (SegHead* s = SegList.next; s != &SegList; s = s->next) {
        CBlkHead* end = endMark(s);
        for (CBlkHead* h = firstBlock(s); h < end && (uintptr_t)h <= p;) {
            long size = blockSize(h);
            bool free = h->size > 0;
            if (h->magic != (free ? FB_MAGVAL : CB_MAGVAL))
                memTrace(Trace[TR_MEMORY] ? TR_MEMORY : TR_ERROR, "(Magic value overwritten)\n");
            else if ((uintptr_t)(h + 1) == p)
                return free ? 2 : 0;
            h = after(h, size);
        }
    }
    return dirFind(ptr) != nullptr ? 0 : 1;
}

// ---- Listings and the pool check ----

bool shownAsIs(u8 c) { return c >= 0x20 && c <= 0x7E; } // letters, digits, punctuation, blank

void dumpLine(const u8* p, long n)
{
    char hex[16 * 3 + 1];
    char text[16 + 1];
    for (long i = 0; i < n; ++i) {
        std::snprintf(hex + 3 * i, 4, "%02X ", p[i]);
        text[i] = shownAsIs(p[i]) ? (char)p[i] : ' ';
    }
    hex[3 * n] = '\0';
    text[n] = '\0';
    memTrace(TR_MEMDETAIL, "%-48s   %s\n", hex, text);
}

// Lists a segment block's contents on the trace, 16 bytes a line, folding
// runs of two or more lines identical to the one before (never the last).
void BvtBlockDump(CBlkHead* h)
{
    if (!Trace[TR_MEMDETAIL])
        return;
    const u8* data;
    long len;
    if (h->size < 0) {
        data = (const u8*)(h + 1);
        len = blockSize(h) - kBlkHeadSize;
    } else {
        data = (const u8*)h + sizeof(FreeBlk);
        len = blockSize(h) - (long)sizeof(FreeBlk);
    }
    long lines = (len + 15) / 16;
    int skipped = 0;
    for (long i = 0; i < lines; ++i) {
        const u8* line = data + 16 * i;
        bool last = i == lines - 1;
        if (i > 0 && !last && std::memcmp(line, line - 16, 16) == 0) {
            ++skipped;
            continue;
        }
        if (skipped >= 2)
            memTrace(TR_MEMDETAIL, " (%d lines [%d bytes] identical to above line skipped)\n", skipped,
                     skipped * 16);
        else if (skipped == 1)
            dumpLine(line - 16, 16);
        skipped = 0;
        dumpLine(line, last ? len - 16 * i : 16);
    }
}

// Walks one segment's blocks to its end mark, adding them to the totals and
// listing them under MEMDETAIL. Returns the number of free blocks.
long BvtSegDump(CBlkHead* first, int dumpBusy, int dumpFree)
{
    bool detail = Trace[TR_MEMDETAIL];
    CBlkHead* end = after(first, g_segBlock);
    long prevFree = 0;
    long freeCount = 0;
    CBlkHead* h = first;
    while (h < end) {
        long size = blockSize(h);
        MEM_CHECK(h->prevFree == prevFree, "a block's preceding-free size is its free predecessor's size");
        if (h->size < 0) {
            if (h->magic != CB_MAGVAL)
                memErrLog("(Magic value overwritten)\n");
            TotalAlloced += size;
            if (detail)
                memTrace(TR_MEMDETAIL, "\t\tBusy block at %p(%p): size %6ld bytes.\n", (void*)(h + 1), (void*)h,
                         size);
            if (dumpBusy)
                BvtBlockDump(h);
            prevFree = 0;
        } else {
            MEM_CHECK(prevFree == 0, "two free blocks are never adjacent");
            if (h->magic != FB_MAGVAL)
                memErrLog("(Magic value overwritten)\n");
            FreeBlk* f = (FreeBlk*)h;
            if (f->next->prev != f || f->prev->next != f)
                memErrLog("  (Bad free list links)");
            TotalFree += size;
            ++freeCount;
            if (detail)
                memTrace(TR_MEMDETAIL, "\t\tFree block at %p(%p): size %6ld bytes.%s\n", (void*)(f + 1), (void*)h,
                         size, "");
            if (dumpFree)
                BvtBlockDump(h);
            prevFree = size;
        }
        h = after(h, size);
    }
    MEM_CHECK(h == end && h->size == EMark && h->magic == CB_MAGVAL, "a segment's blocks end at its end mark");
    MEM_CHECK(h->prevFree == prevFree, "the end mark records the free block before it");
    return freeCount;
}

int BvtPoolCheck()
{
    psMutexLock(&mem_mutex);
    bool detail = Trace[TR_MEMDETAIL];
    if (detail) {
        memTrace(TR_MEMDETAIL, "BVTMEM(v) Pool validation started\n");
        memTrace(TR_MEMDETAIL, "****    Memory Dump    ****\n");
        memTrace(TR_MEMDETAIL, "\t\t---- Segments dump ----\n");
    }
    TotalAlloced = TotalFree = SegCount = DirBlockCount = 0;
    long freeBlocks = 0;
    for (SegHead* s = SegList.next; s != &SegList; s = s->next) {
        if (detail)
            memTrace(TR_MEMDETAIL, "\tSegment at %p\n", (void*)s);
        MEM_CHECK(s->next->prev == s && s->prev->next == s, "a segment's neighbours link back to it");
        MEM_CHECK(segFind(firstBlock(s) + 1) == s, "a held segment is in the address index");
        ++SegCount;
        freeBlocks += BvtSegDump(firstBlock(s), 0, 0);
    }
    if (detail)
        memTrace(TR_MEMDETAIL, "\t\t---- Direct allocated blocks dump ----\n");
    for (DirHead* d = DirBlockList.next; d != &DirBlockList; d = d->next) {
        MEM_CHECK(d->next->prev == d && d->prev->next == d, "a direct block's neighbours link back to it");
        MEM_CHECK(dirFind(d + 1) == d, "a held direct block is in the direct-block index");
        if (d->head.magic != CB_MAGVAL || d->head.size != 0)
            memErrLog("(Magic value overwritten)\n");
        if (detail)
            memTrace(TR_MEMDETAIL, "Direct block at %p(%p),prev %p,next %p,Size %ld\n", (void*)(d + 1), (void*)d,
                     (void*)d->prev, (void*)d->next, (long)d->total);
        ++DirBlockCount;
        TotalAlloced += d->total;
    }
    if (detail)
        memTrace(TR_MEMDETAIL, "****    End of memory dump    ****\n\n");
    if (SegCount > MaxSegments)
        MaxSegments = SegCount;
    if (DirBlockCount > MaxDirBlocks)
        MaxDirBlocks = DirBlockCount;

    // Every free block found in the segments sits in the bucket of its size,
    // in ascending order.
    long inBuckets = 0;
    for (int i = 0; i < kBucketCount; ++i) {
        FreeBlk* s = &fbTable.b[i];
        for (FreeBlk* b = s->next; b != s; b = b->next, ++inBuckets)
            MEM_CHECK(fbIndex(b->h.size) == i && b->h.size <= b->next->h.size,
                      "a bucket holds its own sizes in ascending order");
    }
    MEM_CHECK(inBuckets == freeBlocks, "every free block is in a bucket");
    fbCheckTable();

    int rc = 0;
    if (detail) {
        memTrace(TR_MEMDETAIL, "BVTMEM(v) Pool validation finished. RC = %d\n", rc);
        memTrace(TR_MEMDETAIL, "BVTMEM(v) Memory statistics\n");
        memTrace(TR_MEMDETAIL, "  Total memory allocated: %ld\n", TotalAlloced);
        memTrace(TR_MEMDETAIL, "  Total memory free     : %ld\n", TotalFree);
        memTrace(TR_MEMDETAIL, "  Segments count        : %ld\n", SegCount);
        memTrace(TR_MEMDETAIL, "  Direct blocks count   : %ld\n", DirBlockCount);
        memTrace(TR_MEMDETAIL, "Max of segments         : %ld\n", MaxSegments);
        memTrace(TR_MEMDETAIL, "Max of direct blocks    : %ld\n", MaxDirBlocks);
    }
    psMutexUnlock(&mem_mutex);
    return rc;
}

void BvtFreeAll()
{
    psMutexLock(&mem_mutex);
    for (SegHead* s = SegList.next; s != &SegList;) {
        SegHead* next = s->next;
        bvtNativeFree(s);
        s = next;
    }
    SegList.next = SegList.prev = &SegList;
    std::memset(segIndex, 0, sizeof segIndex);
    fbHashReset();
    for (DirHead* d = DirBlockList.next; d != &DirBlockList;) {
        DirHead* next = d->next;
        bvtNativeFree(d);
        d = next;
    }
    DirBlockList.next = DirBlockList.prev = &DirBlockList;
    std::memset(dirIndex, 0, sizeof dirIndex);
    SegCount = DirBlockCount = MaxSegments = MaxDirBlocks = TotalAlloced = TotalFree = 0;
    SegMinCount = kSegMinCountInit;
    psMutexUnlock(&mem_mutex);
    psMutexDestroy(&mem_mutex);
}

// Holds mem_mutex and the caller's position for one public operation.
struct MemCall {
    MemCall(const char* srcFile, int line)
    {
        psMutexLock(&mem_mutex);
        SrcFile = srcFile != nullptr ? srcFile : "";
        SrcLine = line;
    }
    ~MemCall()
    {
        SrcFile = "";
        SrcLine = 0;
        psMutexUnlock(&mem_mutex);
    }
    MemCall(const MemCall&) = delete;
    MemCall& operator=(const MemCall&) = delete;
};

// With MEMORY on, each operation is followed by the pool check (outside the
// operation's hold of the lock).
void afterCall()
{
    if (Trace[TR_MEMORY])
        BvtPoolCheck();
}

void* mallocLocked(long size)
{
    if (size < 1) {
        memErrLog("Wrong Alloc call: Size %ld File %s Line %d\n", size, SrcFile, SrcLine);
        return nullptr;
    }
    void* p = BvtBlockAlloc(size);
    if (p == nullptr && Trace[TR_MEMORY])
        memTrace(TR_MEMORY, "Alloc failed: Size %ld File %s Line %d\n", size, SrcFile, SrcLine);
    return p;
}

void freeLocked(void* ptr)
{
    if (ptr == nullptr) {
        memErrLog("Attempt to free NULL pointer. File %s Line %d\n", SrcFile, SrcLine);
        return;
    }
    if (memTraceOn()) {
        switch (BvtCheckPtr(ptr)) {
        case 1:
            memErrLog("Attempt to free unknown pointer. Addr %p, File %s, Line %d\n", ptr, SrcFile, SrcLine);
            return;
        case 2:
            memErrLog("Attempt to free pointer to a free block. Addr %p, File %s, Line %d\n", ptr, SrcFile,
                      SrcLine);
            return;
        default:
            break;
        }
    }
    BvtBlockFree(ptr);
}

} // namespace

void* bvtMalloc(long size, const char* srcFile, int line)
{
    void* p;
    {
        MemCall call(srcFile, line);
        p = mallocLocked(size);
    }
    afterCall();
    return p;
}

void* bvtCalloc(unsigned long count, long size, const char* srcFile, int line)
{
    void* p = nullptr;
    {
        MemCall call(srcFile, line);
        long total = 0;
        if (size < 1 || count == 0 || count > (unsigned long)LONG_MAX ||
            __builtin_mul_overflow((long)count, size, &total)) {
            memErrLog("Wrong Calloc call: Size %ld Count %ld File %s Line %d\n", size, (long)count, SrcFile,
                      SrcLine);
        } else if ((p = BvtBlock0Alloc(total)) == nullptr) {
            memErrLog("Calloc failed: Size %ld File %s Line %d\n", total, SrcFile, SrcLine);
        }
    }
    afterCall();
    return p;
}

void* bvtRealloc(void* ptr, long size, const char* srcFile, int line)
{
    void* p = nullptr;
    {
        MemCall call(srcFile, line);
        if (size < 1) {
            memErrLog("Wrong Realloc call: Size %ld File %s Line %d\n", size, SrcFile, SrcLine);
            if (size == 0 && ptr != nullptr)
                freeLocked(ptr);
        } else if (ptr == nullptr) {
            memErrLog("Attempt to realloc NULL pointer. File %s Line %d\n", SrcFile, SrcLine);
            p = mallocLocked(size);
        } else {
            switch (BvtCheckPtr(ptr)) {
            case 2:
                memErrLog("Attempt to realloc free pointer. Addr %p, File %s, Line %d\n", ptr, SrcFile, SrcLine);
                p = mallocLocked(size);
                break;
            case 1:
                memErrLog("Attempt to realloc unknown pointer. Addr %p, File %s, Line %d\n", ptr, SrcFile,
                          SrcLine);
                break;
            default:
                p = BvtBlockRealloc(ptr, size);
                if (p == nullptr)
                    memErrLog("Realloc failed: Old addr %p New Size %ld File %s Line %d\n", ptr, size, SrcFile,
                              SrcLine);
                break;
            }
        }
    }
    afterCall();
    return p;
}

char* bvtStrdup(const char* str, const char* srcFile, int line)
{
    MEM_CHECK(str != nullptr, "bvtStrdup is given a text");
    long len = (long)std::strlen(str);
    char* p;
    {
        MemCall call(srcFile, line);
        if (len == 0 && Trace[TR_MEMORY])
            memErrLog("Wrong Strdup call: String length is 0. File %s Line %d\n", SrcFile, SrcLine);
        p = (char*)BvtBlockAlloc(len + 1);
        if (p != nullptr)
            std::memcpy(p, str, (size_t)len + 1);
        else if (memTraceOn())
            memErrLog("Strdup fail. Old addr %p Size %ld File %s Line %d\n", (const void*)str, len + 1, SrcFile,
                      SrcLine);
    }
    afterCall();
    return p;
}

void bvtFree(void* ptr, const char* srcFile, int line)
{
    {
        MemCall call(srcFile, line);
        freeLocked(ptr);
    }
    afterCall();
}

void bvtInitMemStatics()
{
    psMutexInit(&mem_mutex, nullptr);
    psMutexLock(&mem_mutex);
    MEM_CHECK(SegList.next == &SegList && DirBlockList.next == &DirBlockList,
              "the allocator holds no memory when it is initialised");
    MEM_CHECK(KX_SEG_SIZE % kGranule == 0 && KX_SEG_SIZE >= kMinData && KX_SEG_SIZE <= kSegUsableMax,
              "KX_SEG_SIZE fits the segment layout");
    g_segUsable = KX_SEG_SIZE;
    g_segBlock = g_segUsable + kBlkHeadSize;
    g_segAlloc = kSegHeadSize + g_segBlock + kBlkHeadSize;
    for (int w = 0; w < kMaskWords - 1; ++w)
        fbMask[w] = 0;
    fbMask[kMaskWords - 1] = ~0u;
    DirBlockList.head = {CB_MAGVAL, 0, 0};
    DirBlockList.next = DirBlockList.prev = &DirBlockList;
    SegMinCount = kSegMinCountInit;
    SegCount = DirBlockCount = MaxSegments = MaxDirBlocks = TotalAlloced = TotalFree = 0;
    psMutexUnlock(&mem_mutex);
}

void bvtFreeMemoryList() { BvtFreeAll(); }

int bvtCheckMemory() { return BvtPoolCheck(); }

void bvtSetNoMemHandler(bvtNoMemFn fn)
{
    psMutexLock(&mem_mutex);
    pfnCallIfNoMem = fn;
    psMutexUnlock(&mem_mutex);
}

void bvtSetAbortHandler(bvtAbortFn fn)
{
    psMutexLock(&mem_mutex);
    pfnCallIfAbort = fn;
    psMutexUnlock(&mem_mutex);
}

void bvtInitMemCheck(int level)
{
    psMutexLock(&mem_mutex);
    CheckLevel = level;
    CheckCount = 1;
    psMutexUnlock(&mem_mutex);
}

void* bvtNativeMalloc(size_t size) { return std::malloc(size); }

void bvtNativeFree(void* ptr)
{
    if (ptr != nullptr)
        std::free(ptr);
}

void bvtSetMemLogHook(bvtMemLogFn fn)
{
    psMutexLock(&mem_mutex);
    g_logHook = fn;
    psMutexUnlock(&mem_mutex);
}

bvtMemStats bvtMemGetStats()
{
    psMutexLock(&mem_mutex);
    bvtMemStats s{SegCount, DirBlockCount, MaxSegments, MaxDirBlocks, TotalAlloced, TotalFree, SegMinCount};
    psMutexUnlock(&mem_mutex);
    return s;
}

int bvtMemCheckPtr(const void* ptr)
{
    psMutexLock(&mem_mutex);
    int rc = BvtCheckPtr(ptr);
    psMutexUnlock(&mem_mutex);
    return rc;
}

void bvtMemBlockDump(const void* ptr)
{
    psMutexLock(&mem_mutex);
    BvtBlockDump(headOf(ptr));
    psMutexUnlock(&mem_mutex);
}
