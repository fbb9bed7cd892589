// The threads layer: thread-specific keys and slots, the anchor, named
// threads started, collected and ended through the manager, inheritance of
// thread-specific data from the creating thread, the shutdown-signal wait
// and the trap handler.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/kxcore.h"
#include "runtime/psmutex.h"
#include "runtime/psthread.h"
#include "tests/support/testcore.h"

namespace {

// Each key number is compared with the loop index, so the test needs every key free when it
// starts. That is why each test here deletes the keys it creates.
TEST(PsThreadTsd, KeysAreHandedOutInOrderAndTheEleventhIsRefused)
{
    std::vector<int> keys;
    for (int i = 0; i < TSD_MAX_KEYS; ++i) {
        int k = -1;
        ASSERT_EQ(pkTSD_key_create(&k, nullptr), 0);
        EXPECT_EQ(k, i);
        keys.push_back(k);
    }
    // 77 is a marker: a refused create must leave the caller's variable untouched.
    int k = 77;
    EXPECT_EQ(pkTSD_key_create(&k, nullptr), -1);
    EXPECT_EQ(k, 77);
    for (int key : keys)
        EXPECT_EQ(pkTSD_key_delete(key), 0);
    EXPECT_EQ(pkTSD_setspecific(3, &k), -1); // a key not in use
}

// No lock guards this list, so a test must join or collect the thread whose clean-up writes here
// before reading it.
std::vector<std::pair<int, void*>> g_cleaned;
void recordCleanUp(void* v) { g_cleaned.push_back({0, v}); }

TEST(PsThreadTsd, ASlotIsPerThreadAndCleanUpsRunOnceAndFreeIt)
{
    int key = -1, plain = -1;
    ASSERT_EQ(pkTSD_key_create(&key, recordCleanUp), 0);
    ASSERT_EQ(pkTSD_key_create(&plain, nullptr), 0);
    int a = 1, b = 2;
    ASSERT_EQ(pkTSD_setspecific(key, &a), 0);
    ASSERT_EQ(pkTSD_setspecific(plain, &b), 0);
    EXPECT_EQ(pkTSD_getspecific(key), &a);
    // Two values are stored but the count is 1, because one thread uses one slot for all its keys.
    EXPECT_EQ(pkTSDscanTSD(), 1);

    // Another thread has its own slot, and its slot goes when it ends.
    std::thread([&] {
        EXPECT_EQ(pkTSD_getspecific(key), nullptr);
        EXPECT_EQ(pkTSD_setspecific(key, &b), 0);
        EXPECT_EQ(pkTSD_getspecific(key), &b);
    }).join();
    // Only the ended thread's value is here. The main thread's &a stays in its own slot until the
    // explicit call below.
    ASSERT_EQ(g_cleaned.size(), 1u);
    EXPECT_EQ(g_cleaned[0].second, &b);
    g_cleaned.clear();

    // Runs the clean-ups for the calling thread. The plain key has no clean-up function, so only
    // &a is recorded, yet both values are dropped.
    pkTSD_callCleanUps();
    ASSERT_EQ(g_cleaned.size(), 1u);
    EXPECT_EQ(g_cleaned[0].second, &a);
    EXPECT_EQ(pkTSD_getspecific(key), nullptr);
    EXPECT_EQ(pkTSD_getspecific(plain), nullptr); // the freed slot keeps nothing
    EXPECT_EQ(pkTSDscanTSD(), 0);
    pkTSD_callCleanUps();
    EXPECT_EQ(g_cleaned.size(), 1u);
    g_cleaned.clear();

    // Both limits are exclusive: an index equal to the maximum is already out of range and yields
    // null.
    EXPECT_EQ(pkTSD_getGivenIndex(TSD_MAX_KEYS, 0), nullptr);
    EXPECT_EQ(pkTSD_getGivenIndex(key, TSD_MAX_THREADS), nullptr);
    pkTSD_key_delete(key);
    pkTSD_key_delete(plain);
}

// All the threads must be alive together, since a thread that ended early would give its slot back
// and let the last one in. The main thread stores nothing and so takes no slot.
TEST(PsThreadTsd, FortyThreadsHoldSlotsAndTheFortyFirstIsRefused)
{
    int key = -1;
    ASSERT_EQ(pkTSD_key_create(&key, nullptr), 0);
    std::mutex m;
    std::condition_variable cv;
    int stored = 0, refused = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < TSD_MAX_THREADS + 1; ++i)
        threads.emplace_back([&] {
            // The stores race outside the mutex, so which thread is refused is not fixed; only the
            // totals are checked.
            int rc = pkTSD_setspecific(key, &key);
            std::unique_lock<std::mutex> l(m);
            (rc == 0 ? stored : refused)++;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
        });
    {
        // The lock must go out of scope before the joins: each waiting thread has to take the
        // mutex again to leave its wait.
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return stored + refused == TSD_MAX_THREADS + 1; });
        release = true;
        cv.notify_all();
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(stored, TSD_MAX_THREADS);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(pkTSDscanTSD(), 0);
    pkTSD_key_delete(key);
}

// A started core in multithreaded mode, a manager in anchor slot 0.
class ThreadMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(psSetThreadMode(1), 0);
        ASSERT_TRUE(core.start("psthread_test"));
        anchor = new_MainAnchor();
        ASSERT_NE(anchor, nullptr);
        // Only key 3 has a clean-up, so tests that watch g_cleaned store under key 3, while values
        // under key 4 leave no trace there.
        TSDCleanUpFn fns[THRD_MGR_KEYS] = {nullptr, nullptr, nullptr, recordCleanUp, nullptr, nullptr, nullptr};
        mgr = new_ThreadMgrObject(fns);
        ASSERT_NE(mgr, nullptr);
        // Thread bodies reach the manager through this slot by way of G(), so it must be filled
        // before a test starts any thread.
        anchor->anchorStore(anchor, mgr, ANCHOR_THREAD_MGR);
        g_cleaned.clear();
    }
    void TearDown() override
    {
        // Takes down in the reverse order of SetUp. The slot count checked below must be zero once
        // the manager is gone, including any slot the main thread used.
        delete_ThreadMgrObject(mgr);
        delete_MainAnchor(anchor);
        EXPECT_EQ(pkTSDscanTSD(), 0);
        core.stop();
        psSetThreadMode(0);
        g_cleaned.clear();
    }
    std::string errorLogText() const
    {
        std::ifstream f(core.errorLog());
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The default attribute gives a thread that must be collected with thrd_returnResult. The
    // detached test passes null attributes and so bypasses this helper.
    int begin(thrdStartFn fn, void* arg, const char* name, int* index, u32 attr = THRD_ATTR_BOUND)
    {
        return mgr->thrd_BeginNamedThread(mgr, fn, arg, &attr, name, index);
    }

    TestCore core;
    MainAnchor* anchor = nullptr;
    ThreadMgrObject* mgr = nullptr;
};

TEST_F(ThreadMgrTest, AnchorSlotsBelowSixtyFourOnly)
{
    EXPECT_EQ(GAnchorP, anchor);
    EXPECT_EQ(anchor->anchorGet(anchor, ANCHOR_THREAD_MGR), mgr);
    int x = 0;
    EXPECT_EQ(anchor->anchorStore(anchor, &x, ANCHOR_SLOTS - 1), 0);
    EXPECT_EQ(anchor->anchorStore(anchor, &x, ANCHOR_SLOTS), -1);
    EXPECT_EQ(anchor->anchorGet(anchor, ANCHOR_SLOTS), nullptr);
    // Starts at 1 because slot 0 holds the manager. Every other slot but the last must be empty,
    // which also shows that the refused store wrote nowhere.
    for (u32 s = 1; s < ANCHOR_SLOTS; ++s)
        EXPECT_EQ(anchor->anchorGet(anchor, s), s == ANCHOR_SLOTS - 1 ? &x : nullptr) << s;
}

// Filled in by two threads without a lock. This works because the child collects the grandchild
// before returning, and the test collects the child before reading.
struct Seen {
    std::string name;
    // Starts at -2 so that a field never written cannot equal the test's own index, which starts
    // at -1.
    int index = -2;
    void* inherited = nullptr;
    void* grandchildSaw = nullptr;
    int grandchildIndex = -1;
};

ThreadMgrObject* G() { return static_cast<ThreadMgrObject*>(GAnchorP->anchorGet(GAnchorP, ANCHOR_THREAD_MGR)); }

int grandchild(void* p)
{
    auto* s = static_cast<Seen*>(p);
    s->grandchildSaw = G()->thrd_returnTSD(G(), 3);
    return 0;
}

int child(void* p)
{
    auto* s = static_cast<Seen*>(p);
    ThreadMgrObject* m = G();
    s->name = m->thrd_returnThreadName(m);
    s->index = m->thrd_getTable_id(m);
    s->inherited = m->thrd_returnTSD(m, 3);
    // Static because the pointer outlives this function: it is compared in the test after the
    // thread has ended.
    static int own = 0;
    // The order matters: the inherited value is read first, and the own value is set before the
    // grandchild starts, or the grandchild would inherit the main thread's value instead.
    m->thrd_setTSD(m, 3, &own); // from now on its own value, cleaned up when it ends
    u32 attr = THRD_ATTR_BOUND;
    if (m->thrd_BeginNamedThread(m, grandchild, s, &attr, "grandchild", &s->grandchildIndex) != 0)
        return -1;
    int r = -1;
    // The grandchild writes into the Seen object on the test's stack, so it must be collected
    // before this thread ends. A failure returns -1, which the test's check for 42 catches.
    if (m->thrd_returnResult(m, s->grandchildIndex, &r) != 0 || r != 0)
        return -1;
    return 42;
}

TEST_F(ThreadMgrTest, NamedThreadsInheritDataFromTheirCreatorAndAreCollected)
{
    EXPECT_STREQ(mgr->thrd_returnThreadName(mgr), "main");
    EXPECT_EQ(mgr->thrd_getTable_id(mgr), 0);
    static int mine = 0;
    ASSERT_EQ(mgr->thrd_setTSD(mgr, 3, &mine), 0);

    Seen seen;
    int index = -1;
    const char* longName = "a-name-of-more-than-thirty-two-characters";
    ASSERT_EQ(begin(child, &seen, longName, &index), 0);
    int result = 0;
    ASSERT_EQ(mgr->thrd_returnResult(mgr, index, &result), 0);
    EXPECT_EQ(result, 42);
    // The name has 41 characters, and only the first THRD_NAME_SIZE of them are kept.
    EXPECT_EQ(seen.name, std::string(longName, THRD_NAME_SIZE));
    EXPECT_EQ(seen.index, index);
    EXPECT_EQ(seen.inherited, &mine);        // the creator's value
    EXPECT_NE(seen.grandchildSaw, nullptr);  // its creator's own value, not main's
    EXPECT_NE(seen.grandchildSaw, &mine);
    // The grandchild held the same pointer by inheritance, yet there is one entry, not two: an
    // inherited value is not cleaned up by the thread that inherited it.
    ASSERT_EQ(g_cleaned.size(), 1u);         // the child's own value, cleaned up at its end
    EXPECT_NE(g_cleaned[0].second, &mine);
    // The main thread counts as running, so 1 means that no started thread is left.
    EXPECT_EQ(mgr->running, 1);
    EXPECT_EQ(mgr->thrd_returnResult(mgr, index, &result), -1); // collected already
    EXPECT_EQ(mgr->thrd_returnResult(mgr, 0, &result), -1);     // the caller itself
}

int waitOnLatch(void* p)
{
    auto* latch = static_cast<std::atomic<int>*>(p);
    while (latch->load() == 0)
        usleep(500);
    return 0;
}

TEST_F(ThreadMgrTest, FortyRunningThreadsAreTheLimit)
{
    std::atomic<int> latch{0};
    std::vector<int> indexes;
    // Starts at 1 because the main thread takes one of the THRD_MAX_RUNNING places; with a limit
    // of 40, 39 workers fill it.
    for (int i = 1; i < THRD_MAX_RUNNING; ++i) {
        int index = -1;
        ASSERT_EQ(begin(waitOnLatch, &latch, "worker", &index), 0) << i;
        indexes.push_back(index);
    }
    int extra = -1;
    EXPECT_EQ(begin(waitOnLatch, &latch, "one too many", &extra), -1);
    // The latch must open before collecting, or the workers would never end. They are all
    // collected before it goes out of scope, since they read it through a pointer.
    latch.store(1);
    for (int index : indexes) {
        int r = -1;
        EXPECT_EQ(mgr->thrd_returnResult(mgr, index, &r), 0);
    }
    EXPECT_EQ(mgr->running, 1);
    EXPECT_NE(errorLogText().find("Maximum number of threads exceeded."), std::string::npos);
    EXPECT_LE(mgr->spareCount, THRD_MAX_SPARE);
}

std::atomic<int> g_cleanUpRuns{0};
void countCleanUp(void*) { g_cleanUpRuns++; }

int detachedBody(void* p)
{
    G()->thrdRegisterCleanUp(G(), countCleanUp, nullptr);
    static_cast<std::atomic<int>*>(p)->store(1);
    return 0;
}

TEST_F(ThreadMgrTest, ADetachedThreadGivesItsDescriptorBackWhenItEnds)
{
    g_cleanUpRuns = 0;
    std::atomic<int> ran{0};
    int index = -1;
    ASSERT_EQ(mgr->thrd_BeginNamedThread(mgr, detachedBody, &ran, nullptr, "detached", &index), 0);
    // Its descriptor's clean-up runs when the descriptor is released.
    for (int i = 0; i < 100000 && g_cleanUpRuns.load() == 0; ++i)
        psThreadYield(), usleep(100);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(g_cleanUpRuns.load(), 1);
    int r;
    EXPECT_EQ(mgr->thrd_returnResult(mgr, index, &r), -1); // nothing to collect
}

// Never returns by itself, so a thread running it ends only when something else ends it.
int sleepLong(void*)
{
    for (;;)
        psThreadDelay(30);
}

TEST_F(ThreadMgrTest, ExitAllThreadsEndsEveryOtherThreadThroughTheTrapSignal)
{
    std::vector<int> indexes(3, -1);
    for (int& index : indexes)
        ASSERT_EQ(begin(sleepLong, nullptr, "sleeper", &index), 0);
    mgr->thrdExitAllThreads(mgr);
    // Ending the threads does not collect them: each index can still be collected once afterwards,
    // and that brings the running count back to 1.
    for (int index : indexes) {
        int r = -1;
        EXPECT_EQ(mgr->thrd_returnResult(mgr, index, &r), 0);
    }
    EXPECT_EQ(mgr->running, 1);
    EXPECT_STREQ(mgr->thrd_returnThreadName(mgr), "main"); // the caller lives on
}

TEST_F(ThreadMgrTest, MatchStringFindsTheSlotHoldingAText)
{
    static char text[] = "NODE1";
    ASSERT_EQ(mgr->thrd_setTSD(mgr, 4, text), 0);
    std::atomic<int> slot{-1};
    int index = -1;
    struct Arg {
        std::atomic<int>* slot;
    } arg{&slot};
    ASSERT_EQ(begin(
                  [](void* p) {
                      static char other[] = "NODE2";
                      G()->thrd_setTSD(G(), 4, other);
                      // The search has to run inside this thread, while its slot still holds the
                      // text.
                      static_cast<Arg*>(p)->slot->store(G()->thrd_matchString(G(), 4, "NODE2"));
                      return 0;
                  },
                  &arg, "matcher", &index),
              0);
    int r;
    ASSERT_EQ(mgr->thrd_returnResult(mgr, index, &r), 0);
    EXPECT_GT(slot.load(), 0);
    EXPECT_EQ(mgr->thrd_matchString(mgr, 4, "NODE1"), 0);
    // No thread holds this text, and the answer is 0 just as for the main thread's own text above,
    // so 0 alone does not tell a match from none.
    EXPECT_EQ(mgr->thrd_matchString(mgr, 4, "NODE3"), 0);
    mgr->thrd_removeTSDdata(mgr, 4);
    EXPECT_EQ(mgr->thrd_returnTSD(mgr, 4), nullptr);
}

TEST_F(ThreadMgrTest, SingleThreadModeRefusesToStartThreads)
{
    psSetThreadMode(0);
    int index = -1;
    // The null argument is harmless only because the start is refused; waitOnLatch would
    // dereference it.
    EXPECT_EQ(begin(waitOnLatch, nullptr, "never", &index), -1);
    psSetThreadMode(1);
    EXPECT_EQ(mgr->running, 1);
}

TEST_F(ThreadMgrTest, TheShutdownWaitReturnsOnAShutdownSignal)
{
    for (int sig : {SIGTERM, SIGINT, SIGXCPU}) {
        // The waiter starts with the shutdown set blocked, so the signal is
        // held for it whenever it arrives.
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &mgr->signals.shutdown, &old);
        std::atomic<int> rc{99};
        std::thread waiter([&] { rc = mgr->thrd_WaitforShutdown(mgr); });
        // A new thread copies its creator's signal mask when it is created, so the mask may be
        // restored only after the waiter exists. The signal is then sent to that thread alone, not
        // to the process.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ASSERT_EQ(pthread_kill(waiter.native_handle(), sig), 0);
        waiter.join();
        EXPECT_EQ(rc.load(), 0) << sig;
    }
}

TEST_F(ThreadMgrTest, ConditionWaitRefusesACallerThatDoesNotHoldTheMutex)
{
    pkMutex* m = pkCreateMutex();
    ASSERT_NE(m, nullptr);
    psCondition_t c;
    ASSERT_EQ(psCreateCondition(&c), 0);
    // Nobody signals this condition, so the call must return at once with an error instead of
    // waiting.
    EXPECT_EQ(psWaitCondition(&c, m), EPERM);
    EXPECT_NE(errorLogText().find("Mutex not held on condition wait."), std::string::npos);
    ASSERT_EQ(pkAcquireMutex(m), 0);
    EXPECT_TRUE(psThreadEqual(m->owner.load(), psThreadSelf()));
    EXPECT_EQ(pkReleaseMutex(m), 0);
    EXPECT_TRUE(psThreadEqual(m->owner.load(), NULLTHREADID));
    psDestroyCondition(&c);
    pkDestroyMutex(m);
}

using ThreadMgrDeathTest = ThreadMgrTest;

TEST_F(ThreadMgrDeathTest, AFatalSignalIsLoggedWithTheThreadsNameAndAborts)
{
    // The manager installed the trap handler; the child inherits it.
    EXPECT_EXIT(raise(SIGFPE), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_NE(errorLogText().find("main thread, fatal error, signal " + std::to_string(SIGFPE)), std::string::npos);
}

} // namespace
