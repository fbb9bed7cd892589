// Tests of private shared-memory blocks and semaphore-set removal; every
// IPC object a test makes is removed again, also when the test fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "unixware/psshm.h"

namespace {

// Removes what a failing test made, so no IPC object outlives the test.
struct ShmGuard {
    int id = -1;
    ~ShmGuard()
    {
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
};

struct SemGuard {
    int id = -1;
    ~SemGuard()
    {
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
};

bool shmExists(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}

bool semExists(int id)
{
    return semctl(id, 0, GETVAL) >= 0;
}

} // namespace

TEST(PsShm, PrivateBlockOwnedByRealUserThenRemoved)
{
    ShmGuard guard;
    i32 id = -1;
    void* addr = pkShmMalloc(8192, &id);
    ASSERT_NE(addr, nullptr);
    guard.id = id;
    ASSERT_GE(id, 0);

    std::memset(addr, 0x5A, 8192); // attached and writable over its whole size
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, getuid());
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_GE(ds.shm_segsz, 8192u);
    EXPECT_EQ(ds.shm_nattch, 1u);

    pkReleaseShrMem(id, addr);
    EXPECT_FALSE(shmExists(id));
    guard.id = -1;
}

TEST(PsShm, TwoBlocksAreDistinct)
{
    ShmGuard g1, g2;
    i32 id1 = -1, id2 = -1;
    void* a1 = pkShmMalloc(64, &id1);
    g1.id = id1;
    void* a2 = pkShmMalloc(64, &id2);
    g2.id = id2;
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    EXPECT_NE(id1, id2);
    EXPECT_NE(a1, a2);
    pkReleaseShrMem(id1, a1);
    pkReleaseShrMem(id2, a2);
    EXPECT_FALSE(shmExists(id1));
    EXPECT_FALSE(shmExists(id2));
    g1.id = g2.id = -1;
}

TEST(PsShm, ReleaseOfNoBlockDoesNothing)
{
    ShmGuard guard;
    i32 id = -1;
    void* addr = pkShmMalloc(64, &id);
    ASSERT_NE(addr, nullptr);
    guard.id = id;
    pkReleaseShrMem(-1, addr); // "no block": the real one stays attached
    EXPECT_TRUE(shmExists(id));
    static_cast<volatile char*>(addr)[0] = 1;
    pkReleaseShrMem(id, addr);
    guard.id = -1;
}

TEST(PsShm, ZeroSizeIsRefusedWithoutLeftovers)
{
    i32 id = 12345;
    EXPECT_EQ(pkShmMalloc(0, &id), nullptr);
    EXPECT_EQ(id, 12345);
}

TEST(PsShm, SemaphoreSetOfTheRecordIsRemoved)
{
    SemGuard guard;
    guard.id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    ASSERT_GE(guard.id, 0);
    u32 record[8] = {1, 2, 3, 4, 0, 6, 7, 8};
    record[PK_SEMID_WORD] = (u32)guard.id;

    pkDeleteSemaphores(record);
    EXPECT_FALSE(semExists(guard.id));
    guard.id = -1;
}

TEST(PsShm, SemaphoreIdMinusOneMeansNoSet)
{
    SemGuard guard;
    guard.id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(guard.id, 0);
    i32 record[8] = {};
    record[0] = guard.id; // another word holding an id must not be used
    record[PK_SEMID_WORD] = -1;
    pkDeleteSemaphores(record);
    pkDeleteSemaphores(nullptr);
    EXPECT_TRUE(semExists(guard.id));
}
