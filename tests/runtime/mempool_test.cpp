// Memory pools: table and handles, sizes, best fit and list order, copies,
// destruction, out-of-memory recovery, the catalog messages in the trace and
// the error log, shared-memory pools across a fork, and the lock under
// threads.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/mempool.h"
#include "runtime/psmutex.h"
#include "runtime/trace.h"
#include "tests/runtime/nltestkit.h"

namespace {

// Drives the pool allocator through its public calls, then reads its internals (PoolTable,
// FreeEntryList, MemFull and the block list that ends at ListSentry) to see what those calls did.
// SetUp opens the messages and then the table; a test creates pools, allocates from them and turns
// the block list into (size, free) pairs through the fixture's helpers. TearDown destroys what is
// left, because the table and the trace switches are process-wide state. The tests of shared pools
// also look at the segment itself, and the last test rebuilds the table to use it from several
// threads.
int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search resumes one character behind the last hit, so overlapping matches count
    // separately: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Pools with the built catalog open and an error log in a scratch
// directory, so that their messages come out as the program shows them.
class MemPool : public nltest::MessageTest {
protected:
    void SetUp() override
    {
        nltest::MessageTest::SetUp();
        // The error log lies in this test's own scratch directory, so it starts empty and a test
        // may count exact occurrences or expect an empty log. The messages open before the pools,
        // which need them for their reports.
        ASSERT_EQ(init(BVT_TEST_INSTALL_DIR, errorLog().c_str()), 0);
        mpPoolInit();
    }
    void TearDown() override
    {
        // The trace switches are global. They go off before mpDestroyAll so that the clean-up
        // writes no trace lines and the next test starts silent.
        Trace[TR_MEMORY] = 0;
        Trace[TR_GENERAL] = 0;
        mpDestroyAll();
        nltest::MessageTest::TearDown();
    }
    std::string errorLog() const { return dir_ / "bvterror.log"; }
    nltest::ScratchDir dir_;

    // (size, free) of each block of a pool, in list order.
    static std::vector<std::pair<long, long>> blocks(int h)
    {
        // The list ends at the address of ListSentry, not at null, so the walk compares with that
        // address; an empty pool's first already points there and yields an empty vector. The size
        // is used plus free and leaves out the block header: a 2048-byte block shows as 2032.
        std::vector<std::pair<long, long>> v;
        for (PoolBlock* b = PoolTable[h].first; b != &ListSentry; b = mpNextBlock(b))
            v.emplace_back(static_cast<long>(b->used) + b->freeBytes, b->freeBytes);
        return v;
    }

    // Which block (by list position) holds the item, -1 when none.
    static int blockOf(int h, const void* item)
    {
        int pos = 0;
        for (PoolBlock* b = PoolTable[h].first; b != &ListSentry; b = mpNextBlock(b), ++pos) {
            const char* room = reinterpret_cast<const char*>(b) + MP_BLOCK_HEADER;
            // The range covers just the bytes handed out, so an address in a block's header or in
            // its free rest gives -1.
            if (item >= room && item < room + b->used)
                return pos;
        }
        return -1;
    }

    // Checks that free room does not grow along the list; equal neighbours pass, as do lists of
    // zero or one block. With this order, the last block that still fits a request is also the
    // fullest one that fits.
    static bool descending(int h)
    {
        auto v = blocks(h);
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i - 1].second < v[i].second)
                return false;
        return true;
    }

    // A removed segment shows as EINVAL or EIDRM. Another error, such as a lack of permission,
    // does not count as gone.
    static bool shmIdGone(int id)
    {
        struct shmid_ds ds;
        return shmctl(id, IPC_STAT, &ds) == -1 && (errno == EINVAL || errno == EIDRM);
    }
};

TEST_F(MemPool, BlockAndUsableSizesFollowTheRequestedKilobytes)
{
    // The block is at least 2048 bytes, and the usable size is the block less a 16-byte header and
    // 4 bytes per requested kilobyte: for 4 KB, 4096 - 16 - 16 = 4064.
    struct {
        i32 kb;
        i32 blockSize;
        i32 usable;
    } cases[] = {
        {0, 2048, 2032}, {1, 2048, 2028}, {2, 2048, 2024}, {4, 4096, 4064}, {64, 65536, 65536 - 16 - 256},
    };
    for (const auto& c : cases) {
        int h = mpCreate(c.kb);
        ASSERT_GT(h, 0) << "kb " << c.kb;
        EXPECT_EQ(PoolTable[h].incSize, c.blockSize) << "kb " << c.kb;
        EXPECT_EQ(PoolTable[h].usableSize, c.usable) << "kb " << c.kb;
        // Creating a pool allocates no block; the list stays empty until the first request.
        EXPECT_EQ(PoolTable[h].first, &ListSentry);
        // A first small request takes one block with the usable size as room.
        ASSERT_NE(mpAlloc(h, 1), nullptr);
        ASSERT_EQ(blocks(h).size(), 1u);
        EXPECT_EQ(blocks(h)[0].first, c.usable);
    }
    // A block size beyond the 32-bit range is refused, not wrapped.
    EXPECT_EQ(mpCreate(INT32_MAX), -1);
    // 2^21 KB are 2^31 bytes, one more than an i32 holds, so this is the smallest request that
    // overflows.
    EXPECT_EQ(mpCreate(1 << 21), -1);
}

TEST_F(MemPool, TableHandsOut511HandlesInOrderAndReusesTheLastDestroyedFirst)
{
    EXPECT_EQ(PoolEntryCount, 0);
    // Handles start at 1; handle 0 is not given out and serves as an invalid one in other tests.
    for (int expect = 1; expect <= MP_MAX_HANDLE; ++expect)
        ASSERT_EQ(mpCreate(0), expect);
    EXPECT_EQ(PoolEntryCount, MP_TABLE_ENTRIES);
    EXPECT_EQ(mpCreate(0), -1) << "table full";

    mpDestroy(200);
    EXPECT_EQ(mpCreate(0), 200);
    mpDestroy(7);
    // The free entries work as a stack: 7 and then 300 are released, so 300 comes back first and 7
    // second.
    mpDestroy(300);
    EXPECT_EQ(mpCreate(0), 300);
    EXPECT_EQ(mpCreate(0), 7);
    EXPECT_EQ(mpCreate(0), -1);
}

TEST_F(MemPool, RequestsAreRoundedToTheItemAlignmentAndPackedFromTheFront)
{
    // The taken size is the next multiple of 8: 9 becomes 16 and 100 becomes 104. The last case
    // fills a 2032-byte block to its end.
    struct {
        i32 size;
        u32 taken;
    } cases[] = {{1, 8}, {4, 8}, {8, 8}, {9, 16}, {100, 104}, {2032, 2032}};
    for (const auto& c : cases) {
        int h = mpCreate(0);
        char* a = static_cast<char*>(mpAlloc(h, c.size));
        // This one-byte item is a probe: its address shows where the first item's rounded room
        // ends, and it takes 8 bytes itself.
        char* b = static_cast<char*>(mpAlloc(h, 1));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % MP_ITEM_ALIGN, 0u);
        PoolBlock* blk = PoolTable[h].first;
        if (c.taken < 2032) { // both in one block, b right behind a
            EXPECT_EQ(blocks(h).size(), 1u);
            EXPECT_EQ(a, reinterpret_cast<char*>(blk) + MP_BLOCK_HEADER);
            EXPECT_EQ(b - a, static_cast<long>(c.taken)) << "size " << c.size;
            EXPECT_EQ(blk->used, c.taken + 8);
        } else { // a filled its block; b took a second one
            EXPECT_EQ(blocks(h).size(), 2u);
        }
        mpDestroy(h);
    }
}

TEST_F(MemPool, SizeBelowOneIsRefusedWithoutTouchingThePool)
{
    int h = mpCreate(0);
    EXPECT_EQ(mpAlloc(h, 0), nullptr);
    EXPECT_EQ(mpAlloc(h, -8), nullptr);
    EXPECT_EQ(PoolTable[h].first, &ListSentry);
    // A refused size is not a lack of memory. Neither the pool's status nor MemFull changes, so
    // later valid requests are still served.
    EXPECT_EQ(mpStatus(h), 0);
    EXPECT_EQ(MemFull, 0);
    std::string log = nltest::readFile(errorLog());
    EXPECT_EQ(occurrences(log, "Pool " + std::to_string(h) + ": a request for 0 bytes is refused."), 1) << log;
    EXPECT_EQ(occurrences(log, "Pool " + std::to_string(h) + ": a request for -8 bytes is refused."), 1) << log;
}

TEST_F(MemPool, RequestTakesTheFullestBlockThatStillFits)
{
    int h = mpCreate(0);
    ASSERT_NE(mpAlloc(h, 1928), nullptr); // block A: 104 free
    ASSERT_NE(mpAlloc(h, 1992), nullptr); // block B: 40 free, moves behind A
    ASSERT_EQ(blocks(h), (std::vector<std::pair<long, long>>{{2032, 104}, {2032, 40}}));

    // Both blocks could hold 32 bytes. Taking the 40-byte one leaves 8 there and saves the 104
    // bytes for a larger request.
    void* p32 = mpAlloc(h, 32);
    EXPECT_EQ(blockOf(h, p32), 1) << "32 bytes come from the 40-byte block";
    EXPECT_EQ(blocks(h), (std::vector<std::pair<long, long>>{{2032, 104}, {2032, 8}}));

    // Block B has just 8 bytes left, so this comes from A, which keeps 104 - 48 = 56 and stays in
    // front.
    void* p48 = mpAlloc(h, 48);
    EXPECT_EQ(blockOf(h, p48), 0) << "48 bytes fit only the 104-byte block";
    EXPECT_EQ(blocks(h), (std::vector<std::pair<long, long>>{{2032, 56}, {2032, 8}}));
}

TEST_F(MemPool, LargeRequestGetsAnExactBlockThatMovesBehindBlocksWithRoom)
{
    int h = mpCreate(0);
    ASSERT_NE(mpAlloc(h, 100), nullptr);
    ASSERT_NE(mpAlloc(h, 1960), nullptr); // second block, 72 free, behind the first
    // 4999 rounds up to 5000, more than the usable 2032, so the request gets a block of exactly
    // that size. With 0 bytes free it belongs behind the blocks with 1928 and 72.
    void* big = mpAlloc(h, 4999);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(blocks(h), (std::vector<std::pair<long, long>>{{2032, 1928}, {2032, 72}, {5000, 0}}));
    EXPECT_EQ(blockOf(h, big), 2);
    // Further requests never look at the full block.
    ASSERT_NE(mpAlloc(h, 64), nullptr);
    // The 64 bytes fit both blocks that have room and go to the fuller one, leaving 72 - 64 = 8,
    // which still ranks before the full block's 0.
    EXPECT_EQ(blocks(h).back(), (std::pair<long, long>{5000, 0}));
}

TEST_F(MemPool, RandomWorkloadKeepsOrderAndItemsNeverOverlap)
{
    int h = mpCreate(1);
    // The fixed seed repeats the same sequence of sizes in each run, so a failure can be
    // reproduced from the request number in its message.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> size(1, 3000);
    std::vector<std::pair<unsigned char*, int>> items;
    u64 requested = 0;
    for (int i = 0; i < 3000; ++i) {
        int n = size(rng);
        auto* p = static_cast<unsigned char*>(mpAlloc(h, n));
        ASSERT_NE(p, nullptr);
        // Fills the item with the low byte of its number, so that a later item written over it
        // shows up in the check after the loop.
        std::memset(p, i & 0xFF, n);
        items.emplace_back(p, n);
        requested += (n + MP_ITEM_ALIGN - 1) / MP_ITEM_ALIGN * MP_ITEM_ALIGN;
        ASSERT_TRUE(descending(h)) << "after request " << i;
    }
    // The contents are compared after the last request, since an item can be damaged by one that
    // is handed out much later.
    for (size_t i = 0; i < items.size(); ++i)
        for (int k = 0; k < items[i].second; ++k)
            ASSERT_EQ(items[i].first[k], i & 0xFF) << "item " << i << " overwritten";
    u64 used = 0;
    for (auto& b : blocks(h))
        used += b.first - b.second;
    // The blocks' used bytes must equal the sum of the rounded sizes, which shows that no request
    // was counted twice or lost.
    EXPECT_EQ(used, requested);
}

TEST_F(MemPool, StrDupCopiesIntoThePoolAndSharesTheEmptyText)
{
    int h = mpCreate(0);
    const char text[] = "/home/user/some file";
    char* copy = mpStrDup(h, text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    EXPECT_EQ(blockOf(h, copy), 0);
    // The text has 20 characters and a terminator, 21 bytes, which round up to 24.
    EXPECT_EQ(PoolTable[h].first->used, 24u); // 21 bytes rounded

    int h2 = mpCreate(0);
    // Pointers are compared here, not texts: both pools return the same EmptyString, so the result
    // does not lie in the pool that was asked.
    EXPECT_EQ(mpStrDup(h2, ""), EmptyString);
    EXPECT_EQ(mpStrDup(h, ""), EmptyString);
    EXPECT_EQ(PoolTable[h2].first, &ListSentry) << "no pool room for an empty text";
    EXPECT_EQ(mpStrDup(h, nullptr), nullptr);
}

TEST_F(MemPool, DestroyTwiceLogsAndChangesNothing)
{
    int a = mpCreate(0);
    int b = mpCreate(0);
    ASSERT_NE(mpAlloc(a, 10), nullptr);
    mpDestroy(a);
    // A block size of 0 marks an entry without a live pool, and the destroyed entry becomes the
    // head of the free list.
    EXPECT_EQ(PoolTable[a].incSize, 0);
    EXPECT_EQ(FreeEntryList, &PoolTable[a]);

    Trace[TR_MEMORY] = 1;
    testing::internal::CaptureStderr();
    mpDestroy(a);
    // 0 and MP_TABLE_ENTRIES lie just outside the range of handles on either side.
    mpDestroy(0);
    mpDestroy(MP_TABLE_ENTRIES);
    std::string err = testing::internal::GetCapturedStderr();
    // Were the entry put on the free list a second time, two later mpCreate calls could return the
    // same handle.
    EXPECT_EQ(FreeEntryList, &PoolTable[a]) << "free list unchanged";
    EXPECT_EQ(PoolTable[b].incSize, 2048);
    // One error-log line per call, traced as well while MEMORY is on.
    std::string log = nltest::readFile(errorLog());
    for (int handle : {a, 0, MP_TABLE_ENTRIES}) {
        std::string line = "Pool handle " + std::to_string(handle) + " names no live pool; nothing is destroyed.";
        EXPECT_EQ(occurrences(log, line), 1) << log;
        EXPECT_EQ(occurrences(err, line), 1) << err;
    }
    EXPECT_EQ(err.find("Destroying pool"), std::string::npos) << "nothing destroyed";
}

TEST_F(MemPool, MemoryTraceShowsCreationAllocationAndStatistics)
{
    Trace[TR_MEMORY] = 1;
    testing::internal::CaptureStderr();
    int h = mpCreate(0);
    ASSERT_NE(mpAlloc(h, 100), nullptr);
    ASSERT_NE(mpAlloc(h, 3000), nullptr);
    // The pool is destroyed before the capture ends because the trace of its destruction is among
    // the lines counted below.
    mpDestroy(h);
    std::string err = testing::internal::GetCapturedStderr();
    std::string pool = std::to_string(h);
    // Some literals are wrapped in std::string because the elements of a braced list in a
    // range-for must share one type. The figures: 100 takes 104, so 2032 - 104 = 1928 stay free;
    // 104 + 3000 = 3104 are handed out; and two 16-byte headers raise 5032 to 5064.
    for (const std::string& line : {"Pool " + pool + " created with a block size of 2048 bytes.\n",
                                    "100 bytes taken from pool " + pool + ".\n", "Destroying pool " + pool + " [32].\n",
                                    std::string("Pool statistics, block size 2048 [45]:\n"),
                                    std::string("  block 1: size 2032, free 1928\n"),
                                    std::string("  block 2: size 3000, free 0\n"),
                                    // 2032 + 3000 bytes of room, 1928 free, 3104 handed out.
                                    std::string("  total 5064 bytes, room 5032, free 1928, handed out 3104\n")})
        EXPECT_EQ(occurrences(err, line), 1) << line << "missing in\n" << err;
    EXPECT_EQ(nltest::readFile(errorLog()), "") << "traces only";
}

TEST_F(MemPool, FailedBlockRefusesEveryRequestUntilAPoolIsDestroyed)
{
    int h = mpCreate(0);
    int other = mpCreate(0);
    ASSERT_NE(mpAlloc(h, 8), nullptr);
    EXPECT_EQ(mpAlloc(h, INT32_MAX), nullptr) << "no block of 2 GB can be had";
    EXPECT_EQ(mpStatus(h), 1);
    EXPECT_EQ(MemFull, 1);
    EXPECT_EQ(mpAlloc(h, 8), nullptr) << "refused although the block has room";
    Trace[TR_GENERAL] = 1;
    testing::internal::CaptureStderr();
    // The copy fails because the pool is still marked. The message gives the length without the
    // terminator, 6 for this text.
    EXPECT_EQ(mpStrDup(h, "secret"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("A text of 6 bytes cannot be copied into pool " + std::to_string(h) + "."), std::string::npos)
        << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << "the text may be a password";
    Trace[TR_GENERAL] = 0;
    // The mark belongs to the one pool whose block failed, although MemFull is global.
    EXPECT_NE(mpAlloc(other, 8), nullptr) << "other pools are not marked";

    int victim = mpCreate(0);
    // Destroying a pool, even one that holds no block, clears MemFull and the other pools' marks,
    // so they may try for memory again.
    mpDestroy(victim);
    EXPECT_EQ(MemFull, 0);
    EXPECT_EQ(mpStatus(h), 0);
    EXPECT_NE(mpAlloc(h, 8), nullptr);

    EXPECT_EQ(mpStatus(0), -1);
    EXPECT_EQ(mpStatus(MP_TABLE_ENTRIES), -1);
}

TEST_F(MemPool, OverrideGivesEveryRequestAnExactBlock)
{
    int h = mpCreate(0);
    mpPoolOverride();
    ASSERT_NE(mpAlloc(h, 8), nullptr);
    ASSERT_NE(mpAlloc(h, 20), nullptr);
    // 20 rounds up to 24. Both blocks are full, so the order by free room does not separate them
    // and the newer one stands in front.
    EXPECT_EQ(blocks(h), (std::vector<std::pair<long, long>>{{24, 0}, {8, 0}})) << "newest block first";
}

TEST_F(MemPool, BadHandleInAllocIsAProgrammingError)
{
    int h = mpCreate(0);
    mpDestroy(h);
#ifdef NDEBUG
    // With assertions compiled out, a bad handle has to give null instead of ending the process.
    // The handles tried are 0, a destroyed one and one past the range.
    EXPECT_EQ(mpAlloc(0, 8), nullptr);
    EXPECT_EQ(mpAlloc(h, 8), nullptr);
    EXPECT_EQ(mpAlloc(MP_TABLE_ENTRIES, 8), nullptr);
    EXPECT_EQ(mpStrDup(h, "x"), nullptr);
#else
    // This style starts the test program anew for the child process instead of relying on a bare
    // fork. The expected death happens in that child, so this process keeps its pools.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mpAlloc(h, 8), "live pool");
    EXPECT_DEATH(mpStrDup(0, "x"), "live pool");
#endif
}

TEST_F(MemPool, DestroyAllReleasesEveryPoolAndTheTable)
{
    int a = mpCreate(0);
    int b = mpCreate(4);
    int s = mpCreate(0);
    mpSetShmPoolBit(s);
    ASSERT_NE(mpAlloc(a, 5000), nullptr);
    ASSERT_NE(mpAlloc(b, 10), nullptr);
    ASSERT_NE(mpAlloc(s, 10), nullptr);
    // The id must be fetched now: mpDestroyAll removes the table through which the handle is
    // looked up.
    int id = mpGetShmPoolID(s);
    ASSERT_GE(id, 0);

    mpDestroyAll();
    EXPECT_EQ(PoolTable, nullptr);
    EXPECT_EQ(FreeEntryList, nullptr);
    EXPECT_EQ(PoolEntryCount, 0);
    EXPECT_TRUE(shmIdGone(id));

    mpPoolInit();
    EXPECT_EQ(mpCreate(0), 1) << "a new table starts from handle 1 again";
}

TEST_F(MemPool, SharedPoolIsWrittenByAChildAndReadByTheParent)
{
    int h = mpCreate(4);
    mpSetShmPoolBit(h);
    // Setting the bit creates nothing; the segment comes with the first allocation, so id and
    // address are still unset here.
    EXPECT_EQ(mpGetShmPoolID(h), -1);
    EXPECT_EQ(mpGetShmPoolAddr(h), nullptr);

    auto* header = static_cast<char*>(mpAlloc(h, 64));
    auto* text = static_cast<char*>(mpAlloc(h, 128));
    ASSERT_NE(text, nullptr);
    int id = mpGetShmPoolID(h);
    ASSERT_GE(id, 0);
    auto* base = static_cast<char*>(mpGetShmPoolAddr(h));
    ASSERT_EQ(header, base + MP_BLOCK_HEADER);
    // The child may attach the segment at another address, so it is given the distance from the
    // base, not the pointer.
    long offset = text - base;

    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 4096u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    const auto* blk = reinterpret_cast<const PoolBlock*>(base);
    EXPECT_EQ(blk->nextOff, 0) << "no address of this process in the segment";
    // 64 + 128 = 192; both sizes are multiples of 8 already, so nothing is added.
    EXPECT_EQ(blk->used, 192u);

    pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child reports through its exit code, 2 for a failed attach and 3 for a wrong header, and
    // leaves by _exit so that it runs neither the parent's exit handlers nor the rest of the test
    // program.
    if (child == 0) {
        // Like the trusted agent: attach by id, find the data by offset.
        char* mine = static_cast<char*>(shmat(id, nullptr, 0));
        if (mine == reinterpret_cast<char*>(-1))
            _exit(2);
        const auto* b = reinterpret_cast<const PoolBlock*>(mine);
        if (b->used != 192 || b->nextOff != 0)
            _exit(3);
        std::strcpy(mine + offset, "written by the child");
        shmdt(mine);
        _exit(0);
    }
    int status = 0;
    // Waiting for the child also makes sure that its text is complete before the parent reads it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(text, "written by the child");

    mpDestroy(h);
    EXPECT_TRUE(shmIdGone(id)) << "segment removed with the pool";
    EXPECT_EQ(mpGetShmPoolID(h), -1);
}

TEST_F(MemPool, SharedPoolRefusesWhatDoesNotFitAndKeepsItsSegment)
{
    int h = mpCreate(0);
    mpSetShmPoolBit(h);
    // This pool exists to be destroyed later, which clears the mark on h without releasing its
    // segment.
    int other = mpCreate(0);
    ASSERT_NE(mpAlloc(h, 2000), nullptr);
    int id = mpGetShmPoolID(h);
    void* base = mpGetShmPoolAddr(h);
    ASSERT_GE(id, 0);

    // 100 rounds up to 104, more than the 32 bytes left. An ordinary pool would add a block, but a
    // shared one keeps to its one segment and is marked out of memory.
    EXPECT_EQ(mpAlloc(h, 100), nullptr) << "only 32 bytes left in the segment";
    EXPECT_EQ(mpStatus(h), 1);
    EXPECT_EQ(MemFull, 1);
    EXPECT_EQ(mpGetShmPoolID(h), id);
    EXPECT_EQ(mpGetShmPoolAddr(h), base);
    EXPECT_EQ(blocks(h), (std::vector<std::pair<long, long>>{{2032, 32}}));
    EXPECT_EQ(mpAlloc(h, 8), nullptr) << "marked out of memory";

    mpDestroy(other);
    EXPECT_EQ(mpStatus(h), 0);
    char* last = static_cast<char*>(mpAlloc(h, 32));
    ASSERT_NE(last, nullptr);
    // 16 bytes of header, 2000 and 32 make exactly 2048.
    EXPECT_EQ(last + 32, static_cast<char*>(base) + 2048) << "the last item ends at the segment's end";
    EXPECT_EQ(mpAlloc(h, 1), nullptr);
    EXPECT_EQ(blocks(h).size(), 1u);

    mpDestroy(h);
    EXPECT_TRUE(shmIdGone(id));
}

TEST_F(MemPool, SharedPoolFirstRequestLargerThanTheSegmentMakesNoSegment)
{
    int h = mpCreate(0);
    mpSetShmPoolBit(h);
    // One byte above the usable 2032. The request is refused before a segment exists, yet the pool
    // is marked as out of memory.
    EXPECT_EQ(mpAlloc(h, 2033), nullptr);
    EXPECT_EQ(mpStatus(h), 1);
    EXPECT_EQ(mpGetShmPoolID(h), -1);
    EXPECT_EQ(PoolTable[h].first, &ListSentry);
    mpDestroy(h); // releases nothing
    EXPECT_EQ(MemFull, 0);
}

TEST_F(MemPool, SharedBitIsIgnoredOnceThePoolHoldsABlock)
{
    int h = mpCreate(0);
    ASSERT_NE(mpAlloc(h, 8), nullptr);
    mpSetShmPoolBit(h);
    EXPECT_EQ(PoolTable[h].shared, 0u);
    // 3000 bytes do not fit the first block. A shared pool would refuse them; this one adds a
    // second block.
    ASSERT_NE(mpAlloc(h, 3000), nullptr) << "still grows like an ordinary pool";
    EXPECT_EQ(blocks(h).size(), 2u);
}

TEST_F(MemPool, ThreadsShareTheTableUnderTheLock)
{
    // SetUp made the table with thread mode off, so it is torn down and made again after the mode
    // is switched on.
    mpDestroyAll();
    ASSERT_EQ(psSetThreadMode(1), 0);
    mpPoolInit();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                int h = mpCreate(i % 3);
                ASSERT_GT(h, 0);
                // One round asks for 12 up to 468 bytes, 9360 in all, so the pool outgrows its
                // first 2048-byte block and adds more while other threads do the same.
                for (int k = 1; k < 40; ++k) {
                    auto* p = static_cast<int*>(mpAlloc(h, k * 12));
                    ASSERT_NE(p, nullptr);
                    // The value differs for each thread and item, so memory given to two threads
                    // at once can show as a wrong value when read back.
                    p[0] = t * 1000 + k;
                    ASSERT_EQ(p[0], t * 1000 + k);
                }
                ASSERT_NE(mpStrDup(h, "shared"), nullptr);
                mpDestroy(h);
            }
        });
    for (auto& th : threads)
        th.join();
    // After 2400 creations and destructions all the handles must be available again. Their order
    // depends on how the threads ran, so just a positive handle is required.
    for (int expect = 1; expect <= MP_MAX_HANDLE; ++expect)
        ASSERT_GT(mpCreate(0), 0) << "every handle came back";
    EXPECT_EQ(mpCreate(0), -1);
    // The pools go before thread mode is switched off, which leaves the mode as the other tests
    // expect it.
    mpDestroyAll();
    ASSERT_EQ(psSetThreadMode(0), 0);
}

} // namespace
