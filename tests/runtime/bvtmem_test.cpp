// Tests of the tracked memory allocator: block sizes and placement, merging,
// segment release, resizing, refusals and their lines, the caught second
// release, the pool check and listings, a randomized run and thread mode.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/bvtmem_internal.h"
#include "runtime/psmutex.h"
#include "runtime/trace.h"

// Requests the platform cannot serve must come back as null under the
// address sanitizer too.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The class the hook receives for error-log lines. A plain trace line arrives as TR_MEMORY without
// the flag, so comparing the class tells the two apart.
constexpr int kErrLog = TR_MEMORY | BVTMEM_ERRLOG;
constexpr const char* F = "f.c";
constexpr int L = 7;

struct Line {
    int cls;
    std::string text;
};
std::vector<Line> g_lines; // appended with mem_mutex held

void capture(int cls, const char* text) { g_lines.push_back({cls, text}); }

// The head lies directly before the data. At moves by bytes, so adding a block's size leads to the
// next head, and subtracting a recorded prevFree leads to the free block in front. A direct block
// has the larger DirHead before its data, yet H works on it too and finds size 0.
CBlkHead* H(void* p) { return reinterpret_cast<CBlkHead*>(static_cast<char*>(p) - kBlkHeadSize); }
CBlkHead* At(CBlkHead* h, long off) { return reinterpret_cast<CBlkHead*>(reinterpret_cast<char*>(h) + off); }
DirHead* D(void* p) { return reinterpret_cast<DirHead*>(static_cast<char*>(p) - kDirHeadSize); }
// The sign of size carries the state: negative while a segment block is in use, positive when it
// is free, 0 for a direct block. The result is therefore a block size just for segment blocks in
// use.
long blockOf(void* p) { return -H(p)->size; }

std::string fmt(const char* f, const void* p)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, f, p);
    return buf;
}

// Each byte depends on the seed and its index alone, so after a resize the surviving front part
// can still be checked with the old seed. Seed 3 gives 3, 10, 17 and so on, modulo 256.
void fill(void* p, long n, unsigned seed)
{
    auto* b = static_cast<unsigned char*>(p);
    for (long i = 0; i < n; ++i)
        b[i] = (unsigned char)(seed + i * 7);
}

bool holds(const void* p, long n, unsigned seed)
{
    auto* b = static_cast<const unsigned char*>(p);
    for (long i = 0; i < n; ++i)
        if (b[i] != (unsigned char)(seed + i * 7))
            return false;
    return true;
}

void resetTrace()
{
    Trace[TR_MEMORY] = Trace[TR_MEMDETAIL] = Trace[TR_ERROR] = 0;
}

// Runs the pool check and compares its totals with the blocks the caller
// still holds: no error-log line, the held blocks are exactly what is in use,
// and in-use plus free covers every segment's block plus the direct blocks.
void expectPoolMatches(const std::vector<void*>& live)
{
    // The check returns 0 even when it finds damage and reports that as error-log lines, so the
    // lines written from here on must be looked at as well as the result.
    size_t before = g_lines.size();
    ASSERT_EQ(bvtCheckMemory(), 0);
    for (size_t i = before; i < g_lines.size(); ++i)
        EXPECT_NE(g_lines[i].cls, kErrLog) << g_lines[i].text;
    long segBytes = 0, dirBytes = 0, dirCount = 0;
    for (void* p : live) {
        // Size 0 marks a direct block, which counts with its total including the DirHead. A
        // segment block counts with its whole block size, head included, not with the size
        // requested.
        if (H(p)->size == 0) {
            dirBytes += D(p)->total;
            ++dirCount;
        } else {
            segBytes += blockOf(p);
        }
    }
    bvtMemStats s = bvtMemGetStats();
    EXPECT_EQ(s.dirBlockCount, dirCount);
    EXPECT_EQ(s.totalAlloced, segBytes + dirBytes);
    EXPECT_EQ(s.totalAlloced + s.totalFree, s.segCount * kSegBlockSize + dirBytes);
}

class BvtMem : public ::testing::Test {
protected:
    // The old lines are dropped and the allocator is initialized before the hook goes in, so a
    // test sees just the lines its own calls cause.
    void SetUp() override
    {
        resetTrace();
        g_lines.clear();
        bvtInitMemStatics();
        bvtSetMemLogHook(capture);
    }
    // The handlers and the hook are global and would otherwise act in the next test. The hook goes
    // before the memory is given back, so nothing from that step lands in g_lines.
    void TearDown() override
    {
        resetTrace();
        bvtSetNoMemHandler(nullptr);
        bvtSetAbortHandler(nullptr);
        bvtSetMemLogHook(nullptr);
        bvtFreeMemoryList();
    }
    // Exactly one line was written since the last call, with this class and text.
    void expectOnly(int cls, const std::string& text)
    {
        // The assertion guards the access to the first line. If it fails, this helper returns at
        // once and the lines stay for the next check.
        ASSERT_EQ(g_lines.size(), 1u) << (g_lines.empty() ? "" : g_lines[0].text);
        EXPECT_EQ(g_lines[0].cls, cls);
        EXPECT_EQ(g_lines[0].text, text);
        g_lines.clear();
    }
    void expectNone()
    {
        // The message is evaluated just when the expectation fails, and then there is a first line
        // to print.
        EXPECT_TRUE(g_lines.empty()) << g_lines[0].text;
        g_lines.clear();
    }
    void* get(long n) { return bvtMalloc(n, F, L); }
    void put(void* p) { bvtFree(p, F, L); }
};

// ---- Sizes and placement ----

TEST(BvtMemLayout, BucketIndexAtTheRangeEdges)
{
    // Up to 768 the listed sizes fit size / 8 - 1: 32 gives 3 and 768 gives 95. Above that a
    // bucket spans a range, as 776 and 2048 share 96, and the last one, 127, takes everything from
    // 63496 up.
    struct {
        long size;
        int bucket;
    } cases[] = {{kMinBlock, 2}, {32, 3}, {768, 95},      {776, 96},           {2048, 96},
                 {2056, 97},     {63488, 126}, {63496, 127}, {kSegBlockSize, 127}, {1L << 40, 127}};
    for (auto& c : cases)
        EXPECT_EQ(fbIndex(c.size), c.bucket) << c.size;
}

TEST_F(BvtMem, RequestSizesGiveTheirBlocksOrBecomeDirect)
{
    // A block is the request plus an 8-byte head, rounded up to 8 and at least kMinBlock: 100 + 8
    // = 108 becomes 112. A remainder is split off just when it is larger than 24 bytes, which is
    // why a rest of 24 is handed out with the block and a rest of 32 is not.
    struct {
        long request;
        long block; // 0: a direct block
    } cases[] = {
        {1, kMinBlock},        {kMinData, kMinBlock},          {kMinData + 1, kMinBlock + kGranule},
        {100, 112},            {kSegUsable, kSegBlockSize},    {kSegUsable + 1, 0},
        {kSegUsable - 24, kSegBlockSize}, // remainder of 24 goes out with the block
        {kSegUsable - 32, kSegBlockSize - 32}, // remainder of 32 stays free
    };
    for (auto& c : cases) {
        void* p = get(c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ((uintptr_t)p % kGranule, 0u);
        if (c.block == 0) {
            EXPECT_EQ(H(p)->size, 0) << c.request;
            EXPECT_EQ(H(p)->magic, CB_MAGVAL);
            EXPECT_EQ((uintptr_t)p % 16, 0u);
            // A direct block rounds the request up to 8 before the head is added: 70001 bytes
            // would give 70008 plus kDirHeadSize.
            EXPECT_EQ(D(p)->total, ((c.request + 7) & ~7L) + kDirHeadSize);
            EXPECT_EQ(bvtMemGetStats().dirBlockCount, 1);
        } else {
            EXPECT_EQ(blockOf(p), c.block) << c.request;
            EXPECT_EQ(H(p)->magic, CB_MAGVAL);
            EXPECT_EQ(bvtMemGetStats().dirBlockCount, 0);
        }
        expectPoolMatches({p});
        put(p);
        expectNone();
        // Starting over gives the next case an empty pool; otherwise the segment kept from this
        // one would affect its placement.
        bvtFreeMemoryList();
        bvtInitMemStatics();
    }
}

TEST_F(BvtMem, SmallRequestsAreCarvedFromTheSegmentEnd)
{
    void* p1 = get(1);
    void* p2 = get(1);
    // The end mark is a head without data behind the last block. It lets that block look at its
    // neighbour like any other, and its prevFree of 0 says that the block before it is in use.
    CBlkHead* end = At(H(p1), kMinBlock);
    EXPECT_EQ(end->magic, CB_MAGVAL);
    EXPECT_EQ(end->size, EMark);
    EXPECT_EQ(end->prevFree, 0);
    EXPECT_EQ(static_cast<char*>(p2), static_cast<char*>(p1) - kMinBlock);
    // The rest of the segment is one free block at its front, recorded by p2.
    long rest = kSegBlockSize - 2 * kMinBlock;
    // The size of a free block is recorded in the head of the block after it, which is how a
    // release finds a free predecessor without a search.
    EXPECT_EQ(H(p2)->prevFree, rest);
    CBlkHead* first = At(H(p2), -rest);
    EXPECT_EQ(first->magic, FB_MAGVAL);
    EXPECT_EQ(first->size, rest);
    // The end mark is the last head in the segment's allocation, so going past it and back by
    // kSegAllocSize reaches the segment's start; the first block follows the segment head.
    EXPECT_EQ(reinterpret_cast<char*>(first), reinterpret_cast<char*>(end) + kBlkHeadSize - kSegAllocSize + kSegHeadSize);
    expectPoolMatches({p1, p2});
}

// ---- Release ----

TEST_F(BvtMem, ReleaseMergesAFreeBlockOnEitherSide)
{
    void* g1 = get(40);
    void* a = get(40);
    void* b = get(40);
    void* c = get(40);
    void* g2 = get(40); // memory order: g2 c b a g1
    // With b still in use between them, c and a stay two separate free blocks. Releasing b then
    // joins all three, and the lowest head, that of c, survives with 3 * 48 = 144 bytes.
    put(c);
    put(a);
    EXPECT_EQ(H(g1)->prevFree, 48);
    put(b);
    EXPECT_EQ(H(c)->magic, FB_MAGVAL);
    EXPECT_EQ(H(c)->size, 3 * 48);
    EXPECT_EQ(H(g1)->prevFree, 3 * 48);
    // bvtMemCheckPtr gives 2 for a free block and 1 for an address that is no block, such as a
    // head swallowed by a merge.
    EXPECT_EQ(bvtMemCheckPtr(c), 2);
    EXPECT_EQ(bvtMemCheckPtr(b), 1); // merged away
    EXPECT_EQ(bvtMemCheckPtr(a), 1);
    expectNone();
    expectPoolMatches({g1, g2});
}

TEST_F(BvtMem, OnlyTheFirstWhollyFreeSegmentGoesWhileMoreThanTwoAreHeld)
{
    void* s[4];
    // Requests of kSegUsable leave no remainder, so releasing one of these blocks makes its
    // segment wholly free at once.
    for (auto& p : s)
        p = get(kSegUsable); // one whole segment each; s[3] is the newest, first in the ring
    EXPECT_EQ(bvtMemGetStats().segCount, 4);
    put(s[2]); // wholly free, but not the first segment: stays
    EXPECT_EQ(bvtMemGetStats().segCount, 4);
    put(s[3]); // first: goes, and s[2]'s segment behind it too
    EXPECT_EQ(bvtMemGetStats().segCount, 2);
    put(s[1]); // two left: nothing goes back
    put(s[0]);
    bvtMemStats st = bvtMemGetStats();
    EXPECT_EQ(st.segCount, 2);
    EXPECT_EQ(st.maxSegments, 4);
    EXPECT_EQ(st.segMinCount, 2);
    expectPoolMatches({});
    EXPECT_EQ(bvtMemGetStats().totalFree, 2 * kSegBlockSize);
}

TEST_F(BvtMem, WithThreeSegmentsTheNewestGoesWithTwoNothing)
{
    void* s[3];
    for (auto& p : s)
        p = get(kSegUsable);
    // Three segments are held and the newest is first in the ring, so it goes. The next release
    // also frees the first segment completely, but with two left it is kept.
    put(s[2]);
    EXPECT_EQ(bvtMemGetStats().segCount, 2);
    put(s[1]);
    EXPECT_EQ(bvtMemGetStats().segCount, 2);
    expectPoolMatches({s[0]});
}

// ---- Resizing ----

TEST_F(BvtMem, ReallocGrowsInPlaceIntoAFreeNeighbour)
{
    // Both blocks are 112 bytes, 224 together. A request of 150 needs 160 and leaves 64 free; 184
    // needs 192 and leaves 32. Requests of 190 and 200 need 200 and 208, and their rests of 24 and
    // 16 are too small to stand alone, so the whole 224 is taken.
    struct {
        long request;
        long block; // the grown block
        long rest;  // free block left behind it (0: neighbour absorbed)
    } cases[] = {{150, 160, 64}, {184, 192, 32}, {190, 224, 0}, {200, 224, 0}};
    for (auto& c : cases) {
        void* a = get(100); // 112-byte block at the segment's end
        void* b = get(100); // directly below a
        fill(b, 100, 3);
        put(a);
        void* r = bvtRealloc(b, c.request, F, L);
        EXPECT_EQ(r, b) << c.request;
        EXPECT_TRUE(holds(b, 100, 3));
        EXPECT_EQ(blockOf(b), c.block) << c.request;
        CBlkHead* next = At(H(b), c.block);
        if (c.rest != 0) {
            EXPECT_EQ(next->magic, FB_MAGVAL);
            EXPECT_EQ(next->size, c.rest);
            EXPECT_EQ(At(next, c.rest)->prevFree, c.rest); // the end mark
        } else {
            EXPECT_EQ(next->size, EMark);
            EXPECT_EQ(next->prevFree, 0);
        }
        expectNone();
        expectPoolMatches({b});
        // Releasing the grown block merges it with everything free around it, so the next round
        // finds the same layout again.
        put(b);
    }
}

TEST_F(BvtMem, ReallocMovesWhenTheNeighbourIsInUse)
{
    // Blocks are carved downward, so a sits directly above b and blocks the growth. The data must
    // then move, and the old address must no longer count as a block in use.
    void* a = get(100);
    void* b = get(100);
    fill(b, 100, 9);
    void* r = bvtRealloc(b, 500, F, L);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, b);
    EXPECT_TRUE(holds(r, 100, 9));
    EXPECT_NE(bvtMemCheckPtr(b), 0);
    expectPoolMatches({a, r});
}

TEST_F(BvtMem, ReallocShrinksInPlaceAndFreesTheTail)
{
    void* g = get(8);   // at the segment's end
    void* p = get(400); // 408-byte block below it
    fill(p, 400, 5);
    // 408 - 112 = 296 bytes become a free block between p and g, and g records that size as its
    // free predecessor.
    EXPECT_EQ(bvtRealloc(p, 100, F, L), p);
    EXPECT_EQ(blockOf(p), 112);
    EXPECT_EQ(H(g)->prevFree, 296);
    // 90 + 8 rounds up to 104, and the 8 bytes left over could not form a block.
    EXPECT_EQ(bvtRealloc(p, 90, F, L), p); // a tail of 8 stays with the block
    EXPECT_EQ(blockOf(p), 112);
    put(g); // the free tail and g's block join the end
    CBlkHead* tail = At(H(p), 112);
    EXPECT_EQ(tail->size, 296 + 24);
    // The block shrinks from 112 to 48, which frees 64 bytes directly in front of the free 320.
    // Left unmerged they would be two adjacent free blocks; joined they make 384, which the end
    // mark then records.
    EXPECT_EQ(bvtRealloc(p, 40, F, L), p); // the new tail merges with the free block after it
    EXPECT_EQ(blockOf(p), 48);
    EXPECT_EQ(At(H(p), 48)->size, 64 + 320);
    EXPECT_EQ(At(H(p), 48 + 384)->prevFree, 384);
    EXPECT_TRUE(holds(p, 40, 5));
    expectNone();
    expectPoolMatches({p});
}

TEST_F(BvtMem, ReallocOfDirectBlocks)
{
    void* p = get(100000);
    fill(p, 100000, 1);
    ASSERT_EQ(H(p)->size, 0);

    void* q = bvtRealloc(p, 200000, F, L); // grows through the platform
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(D(q)->total, 200000 + kDirHeadSize);
    EXPECT_TRUE(holds(q, 100000, 1));
    fill(q, 200000, 2);

    // A direct block that shrinks by less than 1,024 bytes keeps its place and its recorded total,
    // which saves a trip to the platform; the larger cut below does change the total.
    EXPECT_EQ(bvtRealloc(q, 200000 - 1000, F, L), q); // less than 1,024 smaller: unchanged
    EXPECT_EQ(D(q)->total, 200000 + kDirHeadSize);

    void* r = bvtRealloc(q, 150000, F, L); // shrinks through the platform
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(D(r)->total, 150000 + kDirHeadSize);
    EXPECT_TRUE(holds(r, 150000, 2));
    expectPoolMatches({r});

    // Once the size fits a segment, the block changes kind: the data is copied into a segment
    // block and the direct block is released. The next call goes the other way with a single byte
    // more.
    void* s = bvtRealloc(r, kSegUsable, F, L); // fits a segment: moves into one
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(blockOf(s), kSegBlockSize);
    EXPECT_TRUE(holds(s, kSegUsable, 2));
    EXPECT_EQ(bvtMemGetStats().dirBlockCount, 0);

    void* t = bvtRealloc(s, kSegUsable + 1, F, L); // too large for a segment again
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(H(t)->size, 0);
    EXPECT_TRUE(holds(t, kSegUsable, 2));
    expectNone();
    expectPoolMatches({t});
}

// ---- Zeroing ----

TEST_F(BvtMem, CallocZeroesTheWholeUsableArea)
{
    // The requests are smaller than the blocks that serve them: 3 * 5 = 15 bytes get 16 usable and
    // 20 get 24. The extra bytes must be zero as well, not just those asked for.
    struct {
        unsigned long count;
        long size;
        long usable; // of the reused block
    } cases[] = {{3, 5, kMinData}, {1, 20, 24}, {7, 10000, 70000}};
    std::vector<void*> live;
    for (auto& c : cases) {
        // The blocks g1 and g2 stay in use on either side, so the released one cannot merge and
        // comes back at the same address and size, still full of 0xFF where the allocator has not
        // cleared it.
        void* g1 = get(c.usable);
        void* old = get(c.usable);
        void* g2 = get(c.usable);
        std::memset(old, 0xFF, (size_t)c.usable);
        put(old); // a free block of its own (or a direct one gone), reused below
        auto* z = static_cast<unsigned char*>(bvtCalloc(c.count, c.size, F, L));
        ASSERT_NE(z, nullptr);
        if (c.usable <= kSegUsable) {
            EXPECT_EQ(static_cast<void*>(z), old);
        }
        // The usable size is taken from the heads, not from the request, so the loop below also
        // covers the rounding bytes.
        long usable = H(z)->size == 0 ? D(z)->total - kDirHeadSize : blockOf(z) - kBlkHeadSize;
        EXPECT_EQ(usable, c.usable);
        for (long i = 0; i < usable; ++i)
            ASSERT_EQ(z[i], 0) << c.size << " byte " << i;
        live.insert(live.end(), {g1, g2, z});
    }
    expectNone();
    expectPoolMatches(live);
}

// ---- Refusals and their lines ----

TEST_F(BvtMem, WrongCallsAreRefusedWithTheirLines)
{
    EXPECT_EQ(get(0), nullptr);
    expectOnly(kErrLog, "Wrong Alloc call: Size 0 File f.c Line 7\n");
    EXPECT_EQ(get(-5), nullptr);
    expectOnly(kErrLog, "Wrong Alloc call: Size -5 File f.c Line 7\n");

    EXPECT_EQ(bvtCalloc(0, 5, F, L), nullptr);
    expectOnly(kErrLog, "Wrong Calloc call: Size 5 Count 0 File f.c Line 7\n");
    EXPECT_EQ(bvtCalloc(3, -1, F, L), nullptr);
    expectOnly(kErrLog, "Wrong Calloc call: Size -1 Count 3 File f.c Line 7\n");
    // The product of count and size does not fit a long. The call is refused as wrong instead of
    // going on with a wrapped, much smaller size.
    EXPECT_EQ(bvtCalloc(LONG_MAX, 4, F, L), nullptr);
    expectOnly(kErrLog, "Wrong Calloc call: Size 4 Count 9223372036854775807 File f.c Line 7\n");

    // The size is judged before the pointer: a null pointer with size -1 gets the line about the
    // size, while the same pointer with size 10 is reported as null and still served.
    EXPECT_EQ(bvtRealloc(nullptr, -1, F, L), nullptr);
    expectOnly(kErrLog, "Wrong Realloc call: Size -1 File f.c Line 7\n");
    // The neighbours in use keep p a free block of its own after its release. If it merged, the
    // calls below would meet an unknown pointer instead of a free one.
    void* g1 = get(40);
    void* p = get(40);
    void* g2 = get(40);
    EXPECT_EQ(bvtRealloc(p, 0, F, L), nullptr); // size 0 releases the block
    expectOnly(kErrLog, "Wrong Realloc call: Size 0 File f.c Line 7\n");
    EXPECT_EQ(bvtMemCheckPtr(p), 2);

    void* q = bvtRealloc(p, 10, F, L); // a free block: served as a new allocation
    expectOnly(kErrLog, fmt("Attempt to realloc free pointer. Addr %p, File f.c, Line 7\n", p));
    ASSERT_NE(q, nullptr);
    void* r = bvtRealloc(nullptr, 10, F, L);
    expectOnly(kErrLog, "Attempt to realloc NULL pointer. File f.c Line 7\n");
    ASSERT_NE(r, nullptr);

    // Starting 16 bytes in leaves room for a zeroed block head inside the array. Unlike a null or
    // free pointer, an unknown one gets no new allocation from bvtRealloc.
    alignas(16) char foreign[64] = {};
    EXPECT_EQ(bvtRealloc(foreign + 16, 10, F, L), nullptr);
    expectOnly(kErrLog, fmt("Attempt to realloc unknown pointer. Addr %p, File f.c, Line 7\n", foreign + 16));
    put(foreign + 16);
    expectOnly(kErrLog, fmt("Attempt to free unknown pointer. Addr %p, File f.c, Line 7\n", foreign + 16));
    put(nullptr);
    expectOnly(kErrLog, "Attempt to free NULL pointer. File f.c Line 7\n");

    char* e = bvtStrdup("", F, L); // silent unless MEMORY is on
    ASSERT_NE(e, nullptr);
    expectNone();
    Trace[TR_MEMORY] = 1;
    char* e2 = bvtStrdup("", F, L);
    expectOnly(kErrLog, "Wrong Strdup call: String length is 0. File f.c Line 7\n");
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2[0], '\0');
    Trace[TR_MEMORY] = 0;
    // Exactly the six blocks handed out are in use, so none of the refused calls leaked a block or
    // released a wrong one.
    expectPoolMatches({g1, g2, q, r, e, e2});
}

TEST_F(BvtMem, RequestsThePlatformCannotServeFailWithTheirLines)
{
    EXPECT_EQ(get(LONG_MAX), nullptr);
    expectNone(); // the failure is a MEMORY trace line
    Trace[TR_MEMORY] = 1;
    EXPECT_EQ(get(LONG_MAX), nullptr);
    expectOnly(TR_MEMORY, "Alloc failed: Size 9223372036854775807 File f.c Line 7\n");
    Trace[TR_MEMORY] = 0;

    // A failed calloc, like the failed realloc below, writes to the error log with the trace off,
    // whereas a failed plain allocation is silent until TR_MEMORY is on.
    EXPECT_EQ(bvtCalloc(1, LONG_MAX, F, L), nullptr);
    expectOnly(kErrLog, "Calloc failed: Size 9223372036854775807 File f.c Line 7\n");

    void* p = get(100);
    fill(p, 100, 4);
    // A failed resize must leave the old block as it was, in contents and in size, since the
    // caller still owns it.
    EXPECT_EQ(bvtRealloc(p, LONG_MAX, F, L), nullptr);
    expectOnly(kErrLog, fmt("Realloc failed: Old addr %p New Size 9223372036854775807 File f.c Line 7\n", p));
    EXPECT_TRUE(holds(p, 100, 4));
    EXPECT_EQ(blockOf(p), 112);
    expectPoolMatches({p});
}

int g_noMemCalls, g_abortCalls;
// The call counter is also the index into the answers, so it has to be 0 at the start, and the
// answer 1 has to end the retries before the table runs out.
int noMemAnswer()
{
    static const int answers[] = {2, 0, 1}; // abort and retry, retry, give up
    return answers[g_noMemCalls++];
}
void onAbort() { ++g_abortCalls; }

TEST_F(BvtMem, NoMemoryHookDecidesWhetherToRetry)
{
    g_noMemCalls = g_abortCalls = 0;
    bvtSetNoMemHandler(noMemAnswer);
    bvtSetAbortHandler(onAbort);
    // The request fails three times: the first answer calls the abort handler and retries, the
    // second just retries, the third gives up. That makes three hook calls and one abort call.
    EXPECT_EQ(get(1L << 50), nullptr);
    EXPECT_EQ(g_noMemCalls, 3);
    EXPECT_EQ(g_abortCalls, 1);
    expectPoolMatches({});
}

// ---- Second release ----

enum class Kind { Alone, Merged, Direct };
// Besides Off, a mode switches on a single trace class, because either class alone is enough to
// change the line written for a lone free block.
enum class Mode { Off, Error, Memory };

class BvtMemSecondRelease : public BvtMem, public ::testing::WithParamInterface<std::tuple<Kind, Mode>> {};

// Releases a block twice and compares the allocator's totals before and after the second release.
// The kind decides what has become of the block by then: a free block of its own, a part of a
// larger free block, or memory gone back to the platform.
TEST_P(BvtMemSecondRelease, IsRefusedAndChangesNothing)
{
    auto [kind, mode] = GetParam();
    if (mode == Mode::Error)
        Trace[TR_ERROR] = 1;
    if (mode == Mode::Memory)
        Trace[TR_MEMORY] = 1;
    void* g1 = get(40);
    void* a = get(40);
    void* b = get(40);
    void* g2 = get(40); // memory order: g2 b a g1
    void* victim = a;
    std::vector<void*> live = {g1, g2};
    switch (kind) {
    case Kind::Alone:
        put(a); // a free block of its own
        live.push_back(b);
        break;
    case Kind::Merged:
        put(b);
        put(a); // merged into b's free block
        break;
    case Kind::Direct:
        victim = get(100000);
        put(victim); // back to the platform
        live.push_back(a);
        live.push_back(b);
        break;
    }
    expectNone();
    ASSERT_EQ(bvtCheckMemory(), 0);
    bvtMemStats before = bvtMemGetStats();

    bvtFree(victim, F, 9);
    // The precise message needs both a head that is still that of a free block and one of the two
    // traces. A merged or direct victim is no block any more, so it is reported as unknown in each
    // mode.
    bool freeLine = kind == Kind::Alone && mode != Mode::Off;
    expectOnly(kErrLog, fmt(freeLine ? "Attempt to free pointer to a free block. Addr %p, File f.c, Line 9\n"
                                     : "Attempt to free unknown pointer. Addr %p, File f.c, Line 9\n",
                            victim));
    ASSERT_EQ(bvtCheckMemory(), 0);
    bvtMemStats after = bvtMemGetStats();
    EXPECT_EQ(after.totalAlloced, before.totalAlloced);
    EXPECT_EQ(after.totalFree, before.totalFree);
    EXPECT_EQ(after.dirBlockCount, before.dirBlockCount);
    // The heap still hands out distinct blocks.
    void* x = get(40);
    void* y = get(40);
    EXPECT_NE(x, y);
    live.push_back(x);
    live.push_back(y);
    // The traces go off first, so the final check runs the same way in each mode.
    resetTrace();
    expectPoolMatches(live);
}

// The enum values index the name tables, so the order here must follow the enums. The result is a
// name such as MergedErrorOn, made of letters alone as the test framework requires.
std::string secondReleaseName(const ::testing::TestParamInfo<std::tuple<Kind, Mode>>& info)
{
    static const char* kinds[] = {"Alone", "Merged", "Direct"};
    static const char* modes[] = {"TraceOff", "ErrorOn", "MemoryOn"};
    return std::string(kinds[(int)std::get<0>(info.param)]) + modes[(int)std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(KindsAndModes, BvtMemSecondRelease,
                         ::testing::Combine(::testing::Values(Kind::Alone, Kind::Merged, Kind::Direct),
                                            ::testing::Values(Mode::Off, Mode::Error, Mode::Memory)),
                         secondReleaseName);

// ---- Pool check and listings ----

TEST_F(BvtMem, PoolCheckListsEveryBlockUnderMemDetail)
{
    void* p = get(40);
    void* d = get(70000);
    // The block p lies at the segment's end with the end mark 48 bytes behind its head, and the
    // segment's start is computed back from there.
    CBlkHead* end = At(H(p), 48);
    char* seg = reinterpret_cast<char*>(end) + kBlkHeadSize - kSegAllocSize;
    CBlkHead* first = reinterpret_cast<CBlkHead*>(seg + kSegHeadSize);
    Trace[TR_MEMDETAIL] = 1;
    ASSERT_EQ(bvtCheckMemory(), 0);
    char busy[128], freeb[128], dir[160], segl[64];
    std::snprintf(segl, sizeof segl, "\tSegment at %p\n", (void*)seg);
    std::snprintf(busy, sizeof busy, "\t\tBusy block at %p(%p): size     48 bytes.\n", p, (void*)H(p));
    // For a free block the listing gives the address behind the bucket links, not behind the head
    // alone. Its size is the segment's 65392 bytes less the 48 of the busy block.
    std::snprintf(freeb, sizeof freeb, "\t\tFree block at %p(%p): size  65344 bytes.\n",
                  (void*)(reinterpret_cast<char*>(first) + sizeof(FreeBlk)), (void*)first);
    std::snprintf(dir, sizeof dir, "Direct block at %p(%p),prev %p,next %p,Size 70048\n", d, (void*)D(d),
                  (void*)D(d)->prev, (void*)D(d)->next);
    // The listing runs through memory upward, so the free block comes before the busy one although
    // p was the first request. The total in use is 48 + 70048 = 70096, where the direct block
    // brings 48 bytes of head.
    std::vector<std::string> want = {"BVTMEM(v) Pool validation started\n",
                                     "****    Memory Dump    ****\n",
                                     "\t\t---- Segments dump ----\n",
                                     segl,
                                     freeb,
                                     busy,
                                     "\t\t---- Direct allocated blocks dump ----\n",
                                     dir,
                                     "****    End of memory dump    ****\n\n",
                                     "BVTMEM(v) Pool validation finished. RC = 0\n",
                                     "BVTMEM(v) Memory statistics\n",
                                     "  Total memory allocated: 70096\n",
                                     "  Total memory free     : 65344\n",
                                     "  Segments count        : 1\n",
                                     "  Direct blocks count   : 1\n",
                                     "Max of segments         : 1\n",
                                     "Max of direct blocks    : 1\n"};
    ASSERT_EQ(g_lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(g_lines[i].text, want[i]) << i;
        EXPECT_EQ(g_lines[i].cls, TR_MEMDETAIL) << i;
    }
    g_lines.clear();
    Trace[TR_MEMDETAIL] = 0;
    expectPoolMatches({p, d});
}

TEST_F(BvtMem, PoolCheckReportsBitmapAndMagicDamage)
{
    void* g = get(40);
    void* a = get(40);
    void* b = get(40);
    put(a); // a free block of its own in bucket fbIndex(48)
    // Overwriting the magic of a block in use yields one error-log line, but the check still
    // returns 0. The value is put back before anything else uses the block.
    H(b)->magic = 0x1234;
    ASSERT_EQ(bvtCheckMemory(), 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "(Magic value overwritten)\n");
    EXPECT_EQ(g_lines[0].cls, kErrLog);
    H(b)->magic = CB_MAGVAL;
    g_lines.clear();
    // The free list links of a are bent away from it.
    FreeBlk* fa = reinterpret_cast<FreeBlk*>(H(a));
    FreeBlk* saved = fa->next->prev;
    // The neighbour in the list no longer points back to a, while the bucket itself is still
    // marked as filled. So the link line must appear and the hash table line must not.
    fa->next->prev = fa->next;
    ASSERT_EQ(bvtCheckMemory(), 0);
    bool bad = false, bit = false;
    for (auto& l : g_lines) {
        bad |= l.text == "  (Bad free list links)";
        bit |= l.text.rfind("Hash table error", 0) == 0;
    }
    EXPECT_TRUE(bad);
    EXPECT_FALSE(bit);
    // The link has to be restored before the pool is used again: later releases and allocations
    // unlink blocks through these pointers.
    fa->next->prev = saved;
    g_lines.clear();
    expectPoolMatches({g, b});
}

TEST_F(BvtMem, BlockListingFoldsRepeatedLines)
{
    // A full line is sixteen hex pairs, a gap of three blanks and sixteen characters. Bytes that
    // cannot be printed, such as zero, show as blanks in the text column.
    const std::string zeros = [] {
        std::string s;
        for (int i = 0; i < 16; ++i)
            s += "00 ";
        return s + "   " + std::string(16, ' ') + "\n";
    }();
    const std::string hello =
        "48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 01 09 7E    Hello, world!  ~\n";
    const std::string as = "41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41    AAAAAAAAAAAAAAAA\n";
    const std::string bs = "42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42    BBBBBBBBBBBBBBBB\n";
    // In the first case 80 zero bytes make five equal lines: the first is printed, the next three
    // are folded, 3 * 16 = 48 bytes, and the last is printed again. With 48 times A there are
    // three equal lines; the second is a single repeat and the third is the last, so nothing is
    // folded.
    struct {
        const char* name;
        std::string content;
        std::vector<std::string> want;
    } cases[] = {
        {"run of three folded, last line kept",
         std::string("Hello, world!\x01\t~", 16) + std::string(80, '\0'),
         {hello, zeros, " (3 lines [48 bytes] identical to above line skipped)\n", zeros}},
        {"a single repeat is printed", std::string(32, 'A') + std::string(16, 'B'), {as, as, bs}},
        {"the last line is never folded", std::string(48, 'A'), {as, as, as}},
        {"a short last line", std::string(16, 'A') + "12345678",
         {as, std::string("31 32 33 34 35 36 37 38 ") + std::string(24, ' ') + "   12345678\n"}},
    };
    Trace[TR_MEMDETAIL] = 1;
    for (auto& c : cases) {
        void* p = get((long)c.content.size());
        // The dump covers the whole usable area, so the contents must fill the block exactly;
        // otherwise rounding bytes would show up in the listing.
        ASSERT_EQ(blockOf(p) - kBlkHeadSize, (long)c.content.size()) << c.name;
        std::memcpy(p, c.content.data(), c.content.size());
        g_lines.clear();
        bvtMemBlockDump(p);
        std::vector<std::string> got;
        for (auto& l : g_lines) {
            EXPECT_EQ(l.cls, TR_MEMDETAIL);
            got.push_back(l.text);
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    g_lines.clear();
}

TEST_F(BvtMem, FreeBlockListingStartsAfterTheBucketLinks)
{
    void* g1 = get(40);
    void* a = get(40);
    void* g2 = get(40);
    // Releasing the block overwrites the first 16 bytes of its data with the two list links. The
    // listing therefore starts at the 17th letter, q, and shows the remaining 24 bytes as a full
    // line and a half one.
    std::memcpy(a, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", 40);
    put(a);
    Trace[TR_MEMDETAIL] = 1;
    bvtMemBlockDump(a);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].text, "71 72 73 74 75 76 77 78 79 7A 41 42 43 44 45 46    qrstuvwxyzABCDEF\n");
    EXPECT_EQ(g_lines[1].text, "47 48 49 4A 4B 4C 4D 4E " + std::string(24, ' ') + "   GHIJKLMN\n");
    g_lines.clear();
    Trace[TR_MEMDETAIL] = 0;
    expectPoolMatches({g1, g2});
}

TEST_F(BvtMem, FailedInvariantEndsTheProcessNamingIt)
{
    void* a = get(40);
    void* b = get(40);
    void* c = get(40);
    put(b); // a now records b's size as its free predecessor
    // The death test runs its statement in a child process, so the damaged head never reaches this
    // process and the pool can still be checked afterwards. The true predecessor size is 48; with
    // 32 the computed head lies 16 bytes into b.
    EXPECT_DEATH(
        {
            H(a)->prevFree = 32; // points into b's bucket links
            put(a);
        },
        "assertion failed: a block's preceding-free size is its free predecessor's size");
    expectPoolMatches({a, c});
}

// ---- Randomized runs ----

struct Held {
    // n is the size requested, not the block size, so the pattern check covers exactly what the
    // caller may use.
    void* p;
    long n;
    unsigned seed;
};

// Of 100 draws about 55 are up to 256 bytes, 25 up to 4256 and 14 up to the largest segment
// request. Two fall on that limit or one byte above it, and four are direct blocks. So splitting,
// whole segments and direct blocks all occur in one run.
long randomSize(std::mt19937& rng)
{
    unsigned r = rng() % 100;
    if (r < 55)
        return 1 + (long)(rng() % 256);
    if (r < 80)
        return 257 + (long)(rng() % 4000);
    if (r < 94)
        return 4257 + (long)(rng() % (kSegUsable - 4257 + 1));
    if (r < 96)
        return kSegUsable + (long)(rng() % 2); // the edge either way
    return kSegUsable + 1 + (long)(rng() % 150000);
}

// One run of random operations on its own blocks; every block's contents
// are checked before it is resized or released. Returns the blocks held.
std::vector<Held> randomRun(unsigned seed, int ops, int checkEvery, std::vector<Held> held = {})
{
    std::mt19937 rng(seed);
    for (int i = 0; i < ops; ++i) {
        unsigned op = rng() % 100;
        // Below 20 blocks it allocates whatever op says. At 400 an op under 40 no longer allocates
        // and falls through to a release, so the number held stays bounded.
        if (held.size() < 20 || (op < 40 && held.size() < 400)) {
            long n = randomSize(rng);
            unsigned s = rng();
            void* p;
            if (op % 5 == 0) {
                p = bvtCalloc(1, n, "rand.c", i);
                auto* z = static_cast<unsigned char*>(p);
                // Looks at every 97th byte, which keeps the check cheap for large blocks. It has
                // to come before the fill below.
                for (long k = 0; p && k < n; k += 97)
                    EXPECT_EQ(z[k], 0);
            } else {
                p = bvtMalloc(n, "rand.c", i);
            }
            EXPECT_NE(p, nullptr);
            if (p == nullptr)
                continue;
            EXPECT_EQ((uintptr_t)p % kGranule, 0u);
            fill(p, n, s);
            held.push_back({p, n, s});
        } else {
            size_t k = rng() % held.size();
            Held& h = held[k];
            EXPECT_TRUE(holds(h.p, h.n, h.seed)) << "block overwritten";
            if (op < 75) {
                bvtFree(h.p, "rand.c", i);
                // The last entry takes the place of the released one, which avoids shifting the
                // vector; h must not be used as the old block after this.
                h = held.back();
                held.pop_back();
            } else {
                // Ops 75 to 89 draw a new size, while 90 to 99 change it by -32 to +31, where
                // growing or shrinking in place is likely. The lower bound of 1 matters because
                // size 0 would release the block.
                long n = op < 90 ? randomSize(rng) : h.n + (long)(rng() % 64) - 32;
                if (n < 1)
                    n = 1;
                void* q = bvtRealloc(h.p, n, "rand.c", i);
                EXPECT_NE(q, nullptr);
                if (q == nullptr)
                    continue;
                EXPECT_TRUE(holds(q, std::min(n, h.n), h.seed)) << "contents lost on resize";
                h.p = q;
                // After growth the bytes behind the old length are undefined, so the whole new
                // length is filled again before the next check.
                h.n = n;
                fill(q, n, h.seed);
            }
        }
        // The pool comparison needs every live block, and this run knows just its own. Threads
        // sharing the allocator must therefore pass 0.
        if (checkEvery > 0 && i % checkEvery == 0) {
            std::vector<void*> live;
            for (auto& h : held)
                live.push_back(h.p);
            expectPoolMatches(live);
        }
    }
    return held;
}

TEST_F(BvtMem, RandomRunKeepsThePoolConsistent)
{
    std::vector<Held> held = randomRun(12345, 20000, 500);
    std::vector<void*> live;
    for (auto& h : held)
        live.push_back(h.p);
    expectPoolMatches(live);
    for (auto& h : held) {
        EXPECT_TRUE(holds(h.p, h.n, h.seed));
        put(h.p);
    }
    expectPoolMatches({});
    // Releasing everything does not empty the pool: the last two segments are kept, while no
    // direct block remains.
    EXPECT_EQ(bvtMemGetStats().segCount, 2);
    EXPECT_EQ(bvtMemGetStats().dirBlockCount, 0);
    for (auto& l : g_lines)
        EXPECT_NE(l.cls, kErrLog) << l.text;
}

TEST_F(BvtMem, RandomRunWithMemoryTraceChecksAfterEveryCall)
{
    Trace[TR_MEMORY] = 1;
    std::vector<Held> held = randomRun(777, 2000, 0);
    for (auto& h : held)
        put(h.p);
    // Plain TR_MEMORY lines are expected in this run, so the trace goes off for the final check,
    // and the loop below objects to error-log lines alone.
    resetTrace();
    expectPoolMatches({});
    for (auto& l : g_lines)
        EXPECT_NE(l.cls, kErrLog) << l.text;
}

// ---- Thread mode ----

TEST(BvtMemThreads, SeveralThreadsShareTheAllocatorInThreadMode)
{
    for (bool memoryTrace : {false, true}) {
        resetTrace();
        g_lines.clear();
        // This test does not use the fixture and sets everything up itself. Thread mode comes
        // before the allocator is initialized and ends after its memory is given back, so the mode
        // never changes while the allocator is in use.
        ASSERT_EQ(psSetThreadMode(1), 0);
        bvtInitMemStatics();
        bvtSetMemLogHook(capture);
        Trace[TR_MEMORY] = memoryTrace;
        // Far fewer operations when the trace is on, as four threads then also write lines into
        // the same vector.
        int ops = memoryTrace ? 300 : 4000;
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t)
            threads.emplace_back([t, ops] {
                // Each thread has its own seed, generator and list of blocks; just the allocator
                // and the captured lines are shared. A pattern that fails here would mean two
                // threads were given overlapping memory.
                std::vector<Held> held = randomRun(100 + t, ops, 0);
                for (auto& h : held) {
                    EXPECT_TRUE(holds(h.p, h.n, h.seed));
                    bvtFree(h.p, "thread.c", 1);
                }
            });
        // All threads must have ended before the pool is compared with an empty list and g_lines
        // is read here without the lock.
        for (auto& th : threads)
            th.join();
        resetTrace();
        expectPoolMatches({});
        for (auto& l : g_lines)
            EXPECT_NE(l.cls, kErrLog) << l.text;
        bvtSetMemLogHook(nullptr);
        bvtFreeMemoryList();
        ASSERT_EQ(psSetThreadMode(0), 0);
    }
}

} // namespace
