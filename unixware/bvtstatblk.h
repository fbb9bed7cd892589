// The shared block through which the stat helper client and the helper
// program bvtstat talk: 1,236 bytes of private System V shared memory in host
// byte order, and a set of two semaphores whose id the block holds.
//
// Protocol. The client creates block and set (mode 0600), sets semaphore 0 to
// 1 and semaphore 1 to 0, and starts the helper with the block's id in
// decimal as its only argument. The helper attaches the block, writes 0 to
// the result word and sets semaphore 0 to 0: it is ready. For each request
// the client fills in operation, argument and path and sets semaphore 0 to 1
// (and semaphore 1 to 0); the helper performs the operation, stores the
// record, errno and the call's result, and sets semaphore 0 to 0. The client
// waits for semaphore 0 to be 0 (the operation at waitDoneOp), at most its
// time-out, and stops the helper with SIGTERM. A helper that cannot serve
// writes -1 to the result word and sets semaphore 0 to 0.
// Semaphore 1 is reset with every request; this helper does not use it.
#pragma once

#include <cstddef>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "runtime/bvttypes.h"

// Operations.
constexpr i32 BVT_OP_STATVFS64 = 0;
constexpr i32 BVT_OP_STATVFS = 1;
constexpr i32 BVT_OP_STAT = 2;
constexpr i32 BVT_OP_LSTAT = 3;
constexpr i32 BVT_OP_FULLSTAT = 4; // has a name in the trace; never performed

constexpr size_t BVT_STAT_RECORD_SIZE = 180;  // room for the largest result record
constexpr size_t BVT_STAT_PATH_SIZE = 1024;   // path with its terminator
constexpr size_t BVT_STAT_BLOCK_SIZE = 1236;
constexpr int BVT_STAT_SEMAPHORES = 2;
constexpr int BVT_SEM_BUSY = 0; // 1 while a request is pending, 0 when answered
constexpr int BVT_SEM_SPARE = 1;

struct BvtStatBlock {
    i32 semId;            // id of the semaphore set
    i32 operation;        // BVT_OP_*
    i32 argument;         // statvfs64: the size of the caller's record, else 0
    i32 errnoValue;       // errno of the operation (helper)
    i32 result;           // 0 or -1 (helper); -1 when the helper could not be started
    struct sembuf waitDoneOp;  // {BVT_SEM_BUSY, 0, 0}: wait until semaphore 0 is 0
    struct sembuf waitSpareOp; // {BVT_SEM_SPARE, 0, 0}
    u8 record[BVT_STAT_RECORD_SIZE]; // the operation's result record
    char path[BVT_STAT_PATH_SIZE];   // zero-terminated
};
static_assert(sizeof(struct sembuf) == 6, "a semaphore operation is three 16-bit words");
static_assert(offsetof(BvtStatBlock, semId) == 0 && offsetof(BvtStatBlock, operation) == 4 &&
                  offsetof(BvtStatBlock, argument) == 8 && offsetof(BvtStatBlock, errnoValue) == 12 &&
                  offsetof(BvtStatBlock, result) == 16 && offsetof(BvtStatBlock, waitDoneOp) == 20 &&
                  offsetof(BvtStatBlock, waitSpareOp) == 26 && offsetof(BvtStatBlock, record) == 32 &&
                  offsetof(BvtStatBlock, path) == 212,
              "the helper program reads this layout");
static_assert(sizeof(BvtStatBlock) == BVT_STAT_BLOCK_SIZE, "the shared block is 1,236 bytes");
static_assert(sizeof(struct statvfs64) <= BVT_STAT_RECORD_SIZE && sizeof(struct statvfs) <= BVT_STAT_RECORD_SIZE &&
                  sizeof(struct stat) <= BVT_STAT_RECORD_SIZE,
              "every result record fits the block");

// Bytes of the result record of an operation; 0 for an unknown one.
constexpr size_t bvtStatRecordSize(i32 operation)
{
    return operation == BVT_OP_STATVFS64 ? sizeof(struct statvfs64)
           : operation == BVT_OP_STATVFS ? sizeof(struct statvfs)
           : (operation == BVT_OP_STAT || operation == BVT_OP_LSTAT) ? sizeof(struct stat)
                                                                     : 0;
}

// The argument of semctl (the caller defines it on this platform).
union bvtSemun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};
