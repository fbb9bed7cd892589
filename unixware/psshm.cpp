// Private shared-memory blocks: create, hand to the real user, attach,
// release; and removal of a semaphore set named by a control record.
#include "unixware/psshm.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "runtime/trace.h"

void* pkShmMalloc(u32 size, i32* idOut)
{
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0)
        return nullptr;
    // IPC_SET writes owner, group and mode together, so the current values are read first and just
    // the uid is replaced. If either call fails, the block keeps its creator as owner and is used
    // all the same.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == 0) {
        ds.shm_perm.uid = getuid();
        shmctl(id, IPC_SET, &ds);
    }
    void* addr = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not null. errno is saved because logging and removing the block
    // may change it.
    if (addr == (void*)-1) {
        int err = errno;
        trLogPrintf(TR_POS, TR_TRUSTED, "Unable to attach shared memory block, errno = %d.\n", err);
        shmctl(id, IPC_RMID, nullptr);
        errno = err;
        return nullptr;
    }
    if (Trace[TR_TRUSTED] || Trace[TR_GENERAL])
        trPrintf(TR_POS, "Value of shrMemP (sys-client): %lx\n", (unsigned long)addr);
    if (idOut)
        *idOut = id;
    return addr;
}

void pkReleaseShrMem(i32 id, void* address)
{
    if (id == -1)
        return;
    if (address)
        shmdt(address);
    // Removal takes effect once the last process has detached, so others still attached keep their
    // memory.
    shmctl(id, IPC_RMID, nullptr);
}

void pkDeleteSemaphores(const void* record)
{
    if (!record)
        return;
    i32 semId;
    // Word 4 starts at byte 4 * 4 = 16; memcpy copes with a record of any alignment.
    std::memcpy(&semId, (const u8*)record + PK_SEMID_WORD * sizeof(u32), sizeof semId);
    if (semId != -1)
        semctl(semId, 0, IPC_RMID);
}
