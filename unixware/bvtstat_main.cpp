// bvtstat: the stat helper program. The stat helper client starts it with the
// id of its shared block; it performs statvfs64, statvfs, stat and lstat on
// request, so that a call that hangs on a dead network file system hangs
// here and not in the client, which gives up after its time-out and stops
// this program. The protocol is described in unixware/bvtstatblk.h.
//
// It reads no environment and no file besides the paths it is asked about.
// When its parent is gone it removes the block and the semaphore set, which
// nobody else uses, and ends.
//
// Built with BVTSTAT_TEST_SWITCHES (the tests' copy only), the environment
// variable BVTSTAT_TEST_HANG names a path on which the program never answers.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "unixware/bvtstatblk.h"

namespace {

// How often the program looks whether its parent still lives.
constexpr time_t kParentCheckSeconds = 60;

enum ExitStatus : int { EXIT_SERVED = 0, EXIT_BAD_ARGUMENT = 255 };

bool parseId(const char* text, int* id)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > INT32_MAX)
        return false;
    *id = (int)v;
    return true;
}

int setBusy(int semId, int value)
{
    bvtSemun arg;
    arg.val = value;
    return semctl(semId, BVT_SEM_BUSY, SETVAL, arg);
}

void removeShared(int shmId, int semId)
{
    semctl(semId, 0, IPC_RMID);
    shmctl(shmId, IPC_RMID, nullptr);
}

// Performs the request in the block and stores its answer there.
void serve(BvtStatBlock* block)
{
    char path[BVT_STAT_PATH_SIZE];
    std::memcpy(path, block->path, sizeof path);
    path[sizeof path - 1] = '\0'; // the block is another process's memory
#ifdef BVTSTAT_TEST_SWITCHES
    const char* hang = std::getenv("BVTSTAT_TEST_HANG");
    if (hang && std::strcmp(hang, path) == 0)
        for (;;)
            pause();
#endif
    u8 record[BVT_STAT_RECORD_SIZE] = {};
    int rc;
    errno = 0;
    switch (block->operation) {
    case BVT_OP_STATVFS64: rc = statvfs64(path, reinterpret_cast<struct statvfs64*>(record)); break;
    case BVT_OP_STATVFS: rc = statvfs(path, reinterpret_cast<struct statvfs*>(record)); break;
    case BVT_OP_STAT: rc = stat(path, reinterpret_cast<struct stat*>(record)); break;
    case BVT_OP_LSTAT: rc = lstat(path, reinterpret_cast<struct stat*>(record)); break;
    default:
        rc = -1;
        errno = EINVAL;
        break;
    }
    int err = errno;
    std::memcpy(block->record, record, sizeof record);
    block->errnoValue = err;
    block->result = rc;
}

} // namespace

int main(int argc, char** argv)
{
    int shmId;
    if (argc != 2 || !parseId(argv[1], &shmId))
        return EXIT_BAD_ARGUMENT;
    void* addr = shmat(shmId, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1))
        return EXIT_BAD_ARGUMENT;
    BvtStatBlock* block = static_cast<BvtStatBlock*>(addr);
    int semId = block->semId;
    pid_t parent = getppid();
    signal(SIGTERM, SIG_DFL); // the client stops this program with SIGTERM

    block->result = 0;
    if (setBusy(semId, 0) != 0)
        return EXIT_BAD_ARGUMENT;

    for (;;) {
        // Wait until semaphore 0 is 1 without changing it: take one and give
        // it back in the same atomic step.
        struct sembuf waitRequest[2] = {{BVT_SEM_BUSY, -1, 0}, {BVT_SEM_BUSY, 1, 0}};
        struct timespec slice = {kParentCheckSeconds, 0};
        if (semtimedop(semId, waitRequest, 2, &slice) != 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                if (getppid() != parent) {
                    removeShared(shmId, semId);
                    break;
                }
                continue;
            }
            break; // the client removed the set: it is done with us
        }
        serve(block);
        if (setBusy(semId, 0) != 0)
            break;
    }
    shmdt(block);
    return EXIT_SERVED;
}
