// Private System V shared-memory blocks and semaphore-set removal, for the
// shared memory pools and the trusted agent's control block.
#pragma once

#include "runtime/bvttypes.h"

// Creates a private block of size bytes (mode 0600, owned by the real user, so
// that a privileged helper and this process may both use it) and attaches it.
// Returns the address with *idOut set to the block's id, or null (nothing is
// left behind: a block that cannot be attached is removed again).
void* pkShmMalloc(u32 size, i32* idOut);

// Detaches address and removes block id; an id of -1 means "no block".
void pkReleaseShrMem(i32 id, void* address);

// Word (u32 index) of the record that holds its semaphore-set id.
constexpr int PK_SEMID_WORD = 4;
// Removes the semaphore set whose id is the record's fifth u32 word
// (byte offset 16); an id of -1 means "no set".
void pkDeleteSemaphores(const void* record);
