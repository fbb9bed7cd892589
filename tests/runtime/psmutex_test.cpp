/*
 * Checks mutex wrappers whose behaviour hangs on a process-wide thread mode: with mode 0 they
 * return success without touching the mutex, with mode 1 they work on the pthread mutex. The mode
 * outlives a test, so tests that depend on it set it first and leave it at 0. A per-thread count
 * of held locks runs in both modes, so locks and unlocks must pair up.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "runtime/psmutex.h"

TEST(PsMutex, SingleThreadedWrappersNeverTouchTheMutex)
{
    ASSERT_EQ(psSetThreadMode(0), 0);
    psMutex_t m;
    std::memset(&m, 0xAB, sizeof m); // never initialised: garbage
    EXPECT_EQ(psMutexLock(&m), 0);
    EXPECT_EQ(psMutexUnlock(&m), 0);
    EXPECT_EQ(psMutexDestroy(&m), 0);
    EXPECT_EQ(psMutexTrylock(&m), 0);
    unsigned char probe[sizeof m];
    std::memset(probe, 0xAB, sizeof probe);
    EXPECT_EQ(std::memcmp(&m, probe, sizeof m), 0);
}

TEST(PsMutex, MultiThreadedModeUsesPlatformMutexThenSwitchesOff)
{
    ASSERT_EQ(psSetThreadMode(1), 0);
    psMutex_t m;
    ASSERT_EQ(psMutexInit(&m, nullptr), 0);
    EXPECT_EQ(psMutexLock(&m), 0);
    // The platform mutex is really held: a second locker cannot take it.
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    EXPECT_EQ(psMutexUnlock(&m), 0);
    EXPECT_EQ(psMutexDestroy(&m), 0);
    ASSERT_EQ(psSetThreadMode(0), 0);
    EXPECT_EQ(bIsSingleThread, 1);
    EXPECT_EQ(psMutexLock(&m), 0); // destroyed, but not touched any more
    EXPECT_EQ(psMutexUnlock(&m), 0); // the thread's count of held locks is back to 0
}

TEST(PsMutex, ThreadIdentity)
{
    psThread_t self = psThreadSelf();
    EXPECT_EQ(psThreadEqual(self, psThreadSelf()), 1);
    psThread_t other{};
    pthread_create(&other, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    // Compared before the join, since a joined thread's id may be used again.
    EXPECT_EQ(psThreadEqual(self, other), 0);
    pthread_join(other, nullptr);
    psThreadYield();
}

TEST(PsMutex, HeldLocksAreCountedPerThreadInBothModes)
{
    psMutex_t m;
    for (int multi = 0; multi <= 1; ++multi) {
        ASSERT_EQ(psSetThreadMode(multi), 0);
        ASSERT_EQ(psMutexInit(&m, nullptr), 0);
        EXPECT_EQ(psHeldCoreLocks(), 0);
        ASSERT_EQ(psMutexLock(&m), 0);
        EXPECT_EQ(psHeldCoreLocks(), 1);
        // Starts at a value the count cannot have, so a 0 afterwards comes from the new thread: it
        // holds nothing while this thread holds one lock.
        int otherThread = -1;
        std::thread t([&] { otherThread = psHeldCoreLocks(); });
        t.join();
        EXPECT_EQ(otherThread, 0);
        ASSERT_EQ(psMutexUnlock(&m), 0);
        EXPECT_EQ(psHeldCoreLocks(), 0);
        EXPECT_EQ(psMutexDestroy(&m), 0);
    }
    psSetThreadMode(0);
}
